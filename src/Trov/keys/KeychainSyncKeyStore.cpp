/*
 * Reads, writes and deletes one account's key through SecretStore and keeps the last answer in a
 * cache shared with running coroutines. An answer is cached only if the watcher was active before
 * the request, since outside changes would otherwise go unnoticed. Each forget() raises the
 * generation, which lets load() recognise an answer that went stale while it waited.
 */
#include "KeychainSyncKeyStore.h"

#include "diag/Log.h"
#include "platform/SecretStore.h"

#include <QObject>

namespace {

SyncKeyStoreError keychainFailed(const QString& operation, const QString& account, const SecretStore::Failure& failure)
{
    Trov::log(QStringLiteral("Keychain %1 of %2 failed (%3): %4")
                  .arg(operation, account)
                  .arg(failure.code)
                  .arg(failure.message));
    return SyncKeyStoreError::keychainFailed;
}

std::optional<SecretBytes> copyOf(const std::optional<SecretBytes>& stored)
{
    return stored ? std::optional<SecretBytes>(stored->copy()) : std::nullopt;
}

} // namespace

KeychainSyncKeyStore::KeychainSyncKeyStore(QString accountName)
    : m_accountName(std::move(accountName))
    , m_watcher(std::make_unique<SecretStoreWatcher>())
{
    // Captures the shared cache instead of `this`, so the handler holds no pointer to the store.
    QObject::connect(m_watcher.get(), &SecretStoreWatcher::changed, m_watcher.get(),
                     [cache = m_cache] { cache->forget(); });
}

KeychainSyncKeyStore::~KeychainSyncKeyStore() = default;

QCoro::Task<StoredKey> KeychainSyncKeyStore::load()
{
    // After the co_await below only locals are used, because the store may be gone by then.
    const std::shared_ptr<Cache> cache = m_cache;
    // An outer value with an empty inner one means the key is known to be absent, which is also
    // answered without a request.
    if (cache->value) co_return copyOf(*cache->value);
    const bool keep = m_watcher->isWatching();
    const quint64 generation = cache->generation;
    const QString name = m_accountName;
    auto stored = co_await SecretStore::read(name);
    if (!stored) co_return keychainFailed(QStringLiteral("read"), name, stored.error());
    // If the generation was 4 at the start and is 5 now, the answer is still returned but not
    // cached.
    if (keep && cache->generation == generation) cache->value = copyOf(*stored);
    co_return std::move(*stored);
}

QCoro::Task<StoreResult> KeychainSyncKeyStore::save(QByteArrayView key)
{
    if (key.size() != 32) co_return SyncKeyStoreError::invalidKey;
    const std::shared_ptr<Cache> cache = m_cache;
    const bool keep = m_watcher->isWatching();
    const QString name = m_accountName;
    // Copied before the first suspension, because the caller's bytes may not last until the write
    // ends.
    SecretBytes saved(key);
    cache->forget();
    const auto written = co_await SecretStore::write(name, saved.view());
    // Needed a second time: a load() that ran during the write may have cached the old key.
    cache->forget();
    if (!written) co_return keychainFailed(QStringLiteral("write"), name, written.error());
    if (keep) cache->value = std::optional<SecretBytes>(std::move(saved));
    co_return StoreResult();
}

QCoro::Task<StoreResult> KeychainSyncKeyStore::remove()
{
    const std::shared_ptr<Cache> cache = m_cache;
    const bool keep = m_watcher->isWatching();
    const QString name = m_accountName;
    cache->forget();
    const auto removed = co_await SecretStore::remove(name);
    cache->forget();
    if (!removed) co_return keychainFailed(QStringLiteral("delete"), name, removed.error());
    // Caches the known absence of a key, which differs from an empty cache.
    if (keep) cache->value = std::optional<SecretBytes>();
    co_return StoreResult();
}
