#pragma once

#include "TrovCore/Identifiers.h"
#include "QuorrelCore/SyncKeyStoring.h"

#include <QString>

#include <memory>

class SecretStoreWatcher;

// A key kept in the Secret Service under the service "com.quorrel.mac" and one account.
// What the Secret Service answered is kept until it announces a change, so sending and
// receiving do not wait for a keyring round trip each time.
class KeychainSyncKeyStore : public SyncKeyStoring {
public:
    static inline const QString service = QStringLiteral("com.quorrel.mac");
    static inline const QString account = Identifiers::syncKeyItem;
    static inline const QString linkAccount = Identifiers::linkKeyItem;

    explicit KeychainSyncKeyStore(QString accountName = account);
    ~KeychainSyncKeyStore() override;

    QString accountName() const { return m_accountName; }

    QCoro::Task<StoredKey> load() override;
    QCoro::Task<StoreResult> save(QByteArrayView key) override;
    QCoro::Task<StoreResult> remove() override;

private:
    // Shared with loads still waiting for the Secret Service, which may outlive the store.
    struct Cache {
        std::optional<std::optional<SecretBytes>> value; // empty: unknown
        quint64 generation = 0;                          // raised on every change
        void forget()
        {
            value.reset();
            ++generation;
        }
    };

    QString m_accountName;
    std::shared_ptr<Cache> m_cache = std::make_shared<Cache>();
    std::unique_ptr<SecretStoreWatcher> m_watcher;
};
