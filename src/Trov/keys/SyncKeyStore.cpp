/*
 * Routes sync key calls to one process-wide backend, which is a KeychainSyncKeyStore made on first
 * use unless setBackend() came first. The shared pointer has no lock, so it must not be replaced
 * while another thread uses it.
 */
#include "SyncKeyStore.h"

#include "KeychainSyncKeyStore.h"

namespace {

std::shared_ptr<SyncKeyStoring>& current()
{
    static std::shared_ptr<SyncKeyStoring> store;
    return store;
}

} // namespace

namespace SyncKeyStore {

std::shared_ptr<SyncKeyStoring> backend()
{
    auto& store = current();
    if (!store) store = std::make_shared<KeychainSyncKeyStore>(KeychainSyncKeyStore::account);
    return store;
}

// Passing null brings the default store back at the next use.
void setBackend(std::shared_ptr<SyncKeyStoring> store) { current() = std::move(store); }

// Each call keeps its store alive until it has finished, even if the backend is replaced meanwhile.
QCoro::Task<StoredKey> load()
{
    const auto store = backend();
    co_return co_await store->load();
}

QCoro::Task<StoreResult> save(QByteArrayView key)
{
    const auto store = backend();
    co_return co_await store->save(key);
}

QCoro::Task<StoreResult> remove()
{
    const auto store = backend();
    co_return co_await store->remove();
}

// A failed load also gives false, so false does not prove that no key is stored.
QCoro::Task<bool> hasKey()
{
    const auto store = backend();
    const auto stored = co_await store->load();
    co_return stored && stored->has_value();
}

} // namespace SyncKeyStore
