/*
 * Seals and opens data with the sync key, and turns that key into text or a pairing link and back.
 * encrypt takes text as UTF-8, has encryptBytes put nonce, ciphertext and tag into one buffer, and
 * makes the result text with Base64 and the prefix; decrypt undoes these steps in reverse order.
 * keyText and decodeSyncKey are the two directions of the key's text form, which pairingURL and
 * parsePairingURL wrap in a link. Failures come back as error values, except that a failing random
 * generator in generateSyncKey ends the program.
 */
#include "E2ECrypto.h"

#include "AesGcm.h"
#include "Base64.h"

#include <QStringDecoder>
#include <QUrlQuery>

#include <openssl/rand.h>

namespace {

// What a sealed form has beyond its plaintext: 12 + 16 = 28 bytes.
constexpr qsizetype sealedOverhead = E2ECrypto::nonceByteCount + E2ECrypto::tagByteCount;

bool keyIsValid(QByteArrayView key) { return key.size() == E2ECrypto::keyByteCount; }

// 32 key bytes make 44 Base64 characters, the last of them padding, so 43 remain. Both callers
// check the key length first.
QString keyText(QByteArrayView key)
{
    QString text = Base64::encode(key);
    text.replace(u'+', u'-').replace(u'/', u'_');
    while (text.endsWith(u'=')) text.chop(1);
    return text;
}

// Invalid bytes fail the whole text instead of turning into replacement characters.
std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    // Keep a leading byte-order mark: the opened text must be exactly what was sealed.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The host at the start of "authority/path?query" exactly as written (QUrl lower-cases hosts).
QStringView writtenHost(QStringView afterSlashes)
{
    // The user part ends at the last `@` and the port begins at the last `:`. From
    // "me@pair:80/x?v=2" this leaves "me@pair:80", then "pair:80", then "pair".
    QStringView authority = afterSlashes;
    for (qsizetype i = 0; i < authority.size(); ++i) {
        if (authority[i] == u'/' || authority[i] == u'?' || authority[i] == u'#') {
            authority = authority.left(i);
            break;
        }
    }
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) authority = authority.mid(at + 1);
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) authority = authority.left(colon);
    return authority;
}

} // namespace

QString e2eCryptoErrorName(E2ECryptoError error)
{
    switch (error) {
    case E2ECryptoError::invalidKey: return QStringLiteral("invalidKey");
    case E2ECryptoError::invalidCiphertext: return QStringLiteral("invalidCiphertext");
    case E2ECryptoError::decryptFailed: return QStringLiteral("decryptFailed");
    case E2ECryptoError::invalidPairingURL: return QStringLiteral("invalidPairingURL");
    }
    // Each enumerator returns above. A new one needs its own case, because reaching this point is
    // undefined behaviour.
    Q_UNREACHABLE();
}

namespace E2ECrypto {

SyncKey generateSyncKey()
{
    SyncKey key;
    // RAND_priv_bytes returns 1 on success. After any other result the bytes cannot serve as a
    // key, so the program ends rather than return them.
    if (RAND_priv_bytes(key.data(), int(SyncKey::byteCount)) != 1)
        qFatal("The random generator failed; no key can be made.");
    return key;
}

Expected<QString, E2ECryptoError> encodeSyncKey(QByteArrayView key)
{
    if (!keyIsValid(key)) return E2ECryptoError::invalidKey;
    return keyText(key);
}

Expected<SyncKey, E2ECryptoError> decodeSyncKey(QStringView text)
{
    QString standard = text.toString();
    standard.replace(u'-', u'+').replace(u'_', u'/');
    // Base64 comes in groups of four: 43 characters leave remainder 3 and get one `=`, while 44
    // with padding leave 0 and get none. No number of bytes encodes to remainder 1.
    const qsizetype remainder = standard.size() % 4;
    if (remainder == 1) return E2ECryptoError::invalidKey;
    if (remainder > 1) standard.append(QString(4 - remainder, u'='));
    const auto bytes = Base64::decodeStrict(standard);
    if (!bytes) return E2ECryptoError::invalidKey;
    // Valid Base64 of any length other than 32 bytes is refused here.
    auto key = SyncKey::fromBytes(*bytes);
    if (!key) return E2ECryptoError::invalidKey;
    return std::move(*key);
}

Expected<QByteArray, E2ECryptoError> encryptBytes(QByteArrayView data, QByteArrayView key, QByteArrayView prefix)
{
    if (data.isEmpty()) return E2ECryptoError::invalidCiphertext;
    if (!keyIsValid(key)) return E2ECryptoError::invalidKey;
    // With a 5-byte prefix and 100 bytes of data the buffer holds 5 + 12 + 100 + 16 = 133 bytes.
    // decryptBytes expects the nonce at the start, so a reader must strip the prefix first.
    QByteArray sealed(prefix.size() + nonceByteCount + data.size() + tagByteCount, Qt::Uninitialized);
    char* out = sealed.data();
    std::copy(prefix.begin(), prefix.end(), out);
    char* nonce = out + prefix.size();
    // GCM must not use a nonce twice under one key, hence a new one for each call.
    if (!AesGcm::freshNonce(nonce)) return E2ECryptoError::invalidCiphertext;
    if (!AesGcm::seal(key, QByteArrayView(nonce, nonceByteCount), data, nonce + nonceByteCount))
        return E2ECryptoError::invalidCiphertext;
    return sealed;
}

Expected<QByteArray, E2ECryptoError> encryptBytes(QByteArrayView data, QByteArrayView key)
{
    return encryptBytes(data, key, {});
}

Expected<QByteArray, E2ECryptoError> decryptBytes(QByteArrayView data, QByteArrayView key)
{
    if (!keyIsValid(key)) return E2ECryptoError::invalidKey;
    // Exactly 28 bytes pass, as nonce and tag around an empty ciphertext. The test also keeps the
    // slices below within bounds.
    if (data.size() < sealedOverhead) return E2ECryptoError::invalidCiphertext;
    const auto nonce = data.first(nonceByteCount);
    const auto ciphertext = data.sliced(nonceByteCount, data.size() - sealedOverhead);
    const auto tag = data.last(tagByteCount);
    QByteArray plain(ciphertext.size(), Qt::Uninitialized);
    if (!AesGcm::open(key, nonce, ciphertext, tag, plain.data())) return E2ECryptoError::decryptFailed;
    return plain;
}

Expected<QString, E2ECryptoError> encrypt(const QString& text, QByteArrayView key)
{
    if (text.isEmpty()) return E2ECryptoError::invalidCiphertext;
    auto sealed = encryptBytes(text.toUtf8(), key);
    if (!sealed) return sealed.error();
    return payloadPrefix.toString() + Base64::encode(*sealed);
}

Expected<QString, E2ECryptoError> decrypt(QStringView payload, QByteArrayView key)
{
    if (!keyIsValid(key)) return E2ECryptoError::invalidKey;
    if (!payload.startsWith(payloadPrefix)) return E2ECryptoError::invalidCiphertext;
    const auto sealed = Base64::decodeStrict(payload.sliced(payloadPrefix.size()));
    if (!sealed) return E2ECryptoError::invalidCiphertext;
    auto plain = decryptBytes(*sealed, key);
    if (!plain) return plain.error();
    auto text = strictUtf8(*plain);
    // The bytes were opened but are not UTF-8; this is reported as decryptFailed, not as a
    // malformed payload.
    if (!text) return E2ECryptoError::decryptFailed;
    return *text;
}

Expected<QUrl, E2ECryptoError> pairingURL(QByteArrayView syncKey)
{
    if (!keyIsValid(syncKey)) return E2ECryptoError::invalidKey;
    QUrl url;
    url.setScheme(pairingScheme.toString());
    url.setHost(pairingHost.toString());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("2"));
    query.addQueryItem(QStringLiteral("k"), keyText(syncKey));
    url.setQuery(query);
    if (!url.isValid()) return E2ECryptoError::invalidPairingURL;
    return url;
}

Expected<SyncKey, E2ECryptoError> parsePairingURL(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString start = pairingScheme.toString() + QStringLiteral("://");
    // The order matters: startsWith proves the link long enough for the slice after it.
    if (!url.isValid() || !link.startsWith(start) || url.host() != pairingHost
        || writtenHost(QStringView(link).sliced(start.size())) != pairingHost)
        return E2ECryptoError::invalidPairingURL;
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    if (items.isEmpty()) return E2ECryptoError::invalidPairingURL;
    std::optional<QString> version;
    std::optional<QString> keyValue;
    // The first of repeated items wins and unknown names are ignored, so "v=2&v=3" reads as
    // version 2. A missing version fails the comparison below, since an empty optional never
    // equals a value.
    for (const auto& [name, value] : items) {
        if (name == u"v" && !version) version = value;
        if (name == u"k" && !keyValue) keyValue = value;
    }
    if (version != QStringLiteral("2") || !keyValue || keyValue->isEmpty()) return E2ECryptoError::invalidPairingURL;
    return decodeSyncKey(*keyValue);
}

} // namespace E2ECrypto
