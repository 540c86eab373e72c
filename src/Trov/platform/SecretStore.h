#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/Identifiers.h"
#include "TrovCore/SecretBytes.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

// Secrets of this user in the desktop Secret Service (gnome-keyring, KWallet), one item per
// account under the service "com.quorrel.mac". Never falls back to a plain file: without a
// Secret Service every operation fails.
namespace SecretStore {

inline constexpr QStringView service = Identifiers::secretService;

struct Failure {
    int code = 0;    // QKeychain::Error
    QString message; // the store's own description; holds no secret
};

// The stored bytes, or nothing when the account has no item.
QCoro::Task<Expected<std::optional<SecretBytes>, Failure>> read(QString account);
// Replaces the item in one step; when it fails, the earlier value stays. `secret` is copied
// before the first suspension.
QCoro::Task<Expected<void, Failure>> write(QString account, QByteArrayView secret);
// Removing an absent item is no error.
QCoro::Task<Expected<void, Failure>> remove(QString account);

} // namespace SecretStore

class QDBusMessage;

// Announces that an item or collection of the Secret Service was created, changed, deleted,
// locked or unlocked, by this process or another (trov-cli keeps the same sync-key item), or
// that the Secret Service itself was replaced. Without a session bus isWatching() is false, and
// whoever reads items must not keep what it read.
class SecretStoreWatcher : public QObject {
    Q_OBJECT
public:
    explicit SecretStoreWatcher(QObject* parent = nullptr);
    bool isWatching() const { return m_watching; }

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void onSignal(const QDBusMessage& message);

private:
    bool m_watching = false;
};
