/*
 * Names the key store errors and keeps a key in memory behind a mutex, for stores that share one
 * box.
 */
#include "SyncKeyStoring.h"

QString syncKeyStoreErrorName(SyncKeyStoreError error)
{
    switch (error) {
    case SyncKeyStoreError::invalidKey: return QStringLiteral("invalidKey");
    case SyncKeyStoreError::keychainFailed: return QStringLiteral("keychainFailed");
    }
    Q_UNREACHABLE();
}

InMemorySyncKeyStore::InMemorySyncKeyStore()
    : m_box(std::make_shared<LockBox>())
{
}

QCoro::Task<StoredKey> InMemorySyncKeyStore::load()
{
    // No co_await may follow while the guard is held: the coroutine could resume on another
    // thread, which must not unlock the mutex.
    const std::lock_guard guard(m_box->lock);
    if (!m_box->stored) co_return StoredKey(std::nullopt);
    co_return StoredKey(m_box->stored->copy());
}

QCoro::Task<StoreResult> InMemorySyncKeyStore::save(QByteArrayView key)
{
    // Checked before anything is touched, so a rejected key leaves the earlier one in place.
    if (key.size() != 32) co_return SyncKeyStoreError::invalidKey;
    const std::lock_guard guard(m_box->lock);
    m_box->stored = SecretBytes(key);
    co_return StoreResult();
}

QCoro::Task<StoreResult> InMemorySyncKeyStore::remove()
{
    const std::lock_guard guard(m_box->lock);
    m_box->stored.reset();
    co_return StoreResult();
}
