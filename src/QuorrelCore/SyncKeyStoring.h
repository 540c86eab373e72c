#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/SecretBytes.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// invalidKey: a key to be saved is not 32 bytes. keychainFailed: the secret store failed or is missing.
enum class SyncKeyStoreError { invalidKey, keychainFailed };

QString syncKeyStoreErrorName(SyncKeyStoreError error);

using StoredKey = Expected<std::optional<SecretBytes>, SyncKeyStoreError>;
using StoreResult = Expected<void, SyncKeyStoreError>;

// Where the sync key is kept. The operations are coroutines because the desktop secret store
// answers over D-Bus; `save` copies the key before its first suspension, so the caller's
// buffer only has to live until the call returns.
class SyncKeyStoring {
public:
    virtual ~SyncKeyStoring() = default;
    // The stored bytes as they are (their length is checked by whoever uses them), or nothing.
    virtual QCoro::Task<StoredKey> load() = 0;
    // Replaces any earlier key; a key that is not 32 bytes fails with invalidKey and changes nothing.
    virtual QCoro::Task<StoreResult> save(QByteArrayView key) = 0;
    // Removing an absent key is no error.
    virtual QCoro::Task<StoreResult> remove() = 0;
};

// Keeps the key in memory. Copies share one box; every constructed store has its own.
class InMemorySyncKeyStore : public SyncKeyStoring {
public:
    InMemorySyncKeyStore();

    QCoro::Task<StoredKey> load() override;
    QCoro::Task<StoreResult> save(QByteArrayView key) override;
    QCoro::Task<StoreResult> remove() override;

private:
    struct LockBox {
        std::mutex lock;
        std::optional<SecretBytes> stored;
    };
    std::shared_ptr<LockBox> m_box;
};
