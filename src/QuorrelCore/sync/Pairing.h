#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

// How far this device is with getting the account's sync key, as the published flags show it.
enum class LinkingState { signedOut, notLinked, waitingForAllow, linked, rejected };

QString linkingStateName(LinkingState state);

struct LinkingFlags {
    bool signedIn = false;
    bool keyStored = false;
    bool keyRejected = false;
    bool waitingForAllow = false;
};

// A device row as the link poll reads it.
struct DeviceLinkRow {
    QUuid id;
    QString name;
    QString pairPublic;
    QString pairWrap;
};

// Another device that waits to be allowed by this one.
struct DeviceLinkRequest {
    QUuid id;
    QString name;
    QString publicKey;

    bool operator==(const DeviceLinkRequest&) const = default;
};

namespace Pairing {

LinkingState linkingState(const LinkingFlags& flags);

// A device needs the key when none is stored or the stored one does not open what the others send.
inline bool needsKey(bool keyStored, bool keyRejected) { return !keyStored || keyRejected; }

// The other rows (not `ownRowId`) that carry a public key, in row order.
QList<DeviceLinkRequest> linkRequests(const QList<DeviceLinkRow>& rows, const QUuid& ownRowId);

// The status shown when the list of waiting devices changes and is not empty.
QString wantsToSyncStatus(const QString& deviceName);

// The code both sides show before the user allows a request: the SHA-256 digest of the
// requester's public key text, read as one big-endian number; the first six digits of its
// decimal form.
QString verificationCode(const QString& publicKeyText);
// "123456" → "123 456".
QString displayVerificationCode(const QString& code);

} // namespace Pairing

Q_DECLARE_METATYPE(DeviceLinkRequest)
