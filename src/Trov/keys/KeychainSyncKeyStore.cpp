#include "KeychainSyncKeyStore.h"

#include "diag/Log.h"
#include "platform/SecretStore.h"

namespace {

SyncKeyStoreError keychainFailed(const QString& operation, const QString& account, const SecretStore::Failure& failure)
{
    Trov::log(QStringLiteral("Keychain %1 of %2 failed (%3): %4").arg(operation, account).arg(failure.code).arg(failure.message));
    return SyncKeyStoreError::keychainFailed;
}

} // namespace

QCoro::Task<StoredKey> KeychainSyncKeyStore::load()
{
    const QString name = m_accountName;
    auto stored = co_await SecretStore::read(name);
    if (!stored) co_return keychainFailed(QStringLiteral("read"), name, stored.error());
    co_return std::move(*stored);
}

QCoro::Task<StoreResult> KeychainSyncKeyStore::save(QByteArrayView key)
{
    if (key.size() != 32) co_return SyncKeyStoreError::invalidKey;
    const QString name = m_accountName;
    const auto written = co_await SecretStore::write(name, key);
    if (!written) co_return keychainFailed(QStringLiteral("write"), name, written.error());
    co_return StoreResult();
}

QCoro::Task<StoreResult> KeychainSyncKeyStore::remove()
{
    const QString name = m_accountName;
    const auto removed = co_await SecretStore::remove(name);
    if (!removed) co_return keychainFailed(QStringLiteral("delete"), name, removed.error());
    co_return StoreResult();
}
