/*
 * Derives the linking state from the flags, picks out the devices that ask to be linked and
 * computes the short code for comparing keys. The functions keep no state, so equal input gives
 * equal results.
 */
#include "Pairing.h"

#include <QCryptographicHash>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

QString linkingStateName(LinkingState state)
{
    switch (state) {
    case LinkingState::signedOut: return QStringLiteral("signedOut");
    case LinkingState::notLinked: return QStringLiteral("notLinked");
    case LinkingState::waitingForAllow: return QStringLiteral("waitingForAllow");
    case LinkingState::linked: return QStringLiteral("linked");
    case LinkingState::rejected: return QStringLiteral("rejected");
    }
    return {};
}

LinkingState Pairing::linkingState(const LinkingFlags& flags)
{
    if (!flags.signedIn) return LinkingState::signedOut;
    // Tested before the missing key, or a waiting device without one would show as notLinked. Once
    // a key is stored and not rejected, a waiting flag that is still set has no effect.
    if (flags.waitingForAllow && needsKey(flags.keyStored, flags.keyRejected)) return LinkingState::waitingForAllow;
    if (!flags.keyStored) return LinkingState::notLinked;
    return flags.keyRejected ? LinkingState::rejected : LinkingState::linked;
}

QList<DeviceLinkRequest> Pairing::linkRequests(const QList<DeviceLinkRow>& rows, const QUuid& ownRowId)
{
    QList<DeviceLinkRequest> requests;
    for (const DeviceLinkRow& row : rows) {
        // The device's own row is skipped so that it doesn't offer to allow itself.
        if (row.id == ownRowId || row.pairPublic.isEmpty()) continue;
        requests.append({row.id, row.name, row.pairPublic});
    }
    return requests;
}

QString Pairing::wantsToSyncStatus(const QString& deviceName)
{
    return deviceName + QStringLiteral(" wants to sync — open Sync and tap Allow");
}

QString Pairing::verificationCode(const QString& publicKeyText)
{
    // The text is hashed, not the decoded key, so both sides need it character for character; one
    // extra space gives an unrelated code.
    const QByteArray digest = QCryptographicHash::hash(publicKeyText.toUtf8(), QCryptographicHash::Sha256);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.constData()), int(digest.size()), nullptr), BN_free);
    if (!number) return {};
    // OpenSSL allocates this string, so it has to be released with OPENSSL_free, after the digits
    // have been copied into the QString.
    char* decimal = BN_bn2dec(number.get());
    if (!decimal) return {};
    // A 256-bit number below 10^5 is practically impossible; pad anyway so the code always has six digits.
    const QString code = QString::fromLatin1(decimal).left(6).rightJustified(6, QLatin1Char('0'));
    OPENSSL_free(decimal);
    return code;
}

QString Pairing::displayVerificationCode(const QString& code)
{
    // Other lengths, such as the empty code left by a failed conversion, pass through unchanged.
    if (code.size() != 6) return code;
    return code.left(3) + QLatin1Char(' ') + code.mid(3);
}
