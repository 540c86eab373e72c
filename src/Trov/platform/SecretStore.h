#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/Identifiers.h"
#include "TrovCore/SecretBytes.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// Secrets of this user in the desktop Secret Service (gnome-keyring, KWallet), one item per
// account under the service "com.quorrel.mac". Never falls back to a plain file: without a
// Secret Service every operation fails.
namespace SecretStore {

inline constexpr QStringView service = Identifiers::secretService;

struct Failure {
    int code = 0;      // QKeychain::Error
    QString message;   // the store's own description; holds no secret
};

// The stored bytes, or nothing when the account has no item.
QCoro::Task<Expected<std::optional<SecretBytes>, Failure>> read(QString account);
// Replaces the item in one step; when it fails, the earlier value stays. `secret` is copied
// before the first suspension.
QCoro::Task<Expected<void, Failure>> write(QString account, QByteArrayView secret);
// Removing an absent item is no error.
QCoro::Task<Expected<void, Failure>> remove(QString account);

} // namespace SecretStore
