/*
 * Fetches the link key through a short-lived KeychainSyncKeyStore, or creates and saves one.
 */
#include "LinkKeyStore.h"

#include "KeychainSyncKeyStore.h"

namespace LinkKeyStore {

QCoro::Task<Expected<LinkKey, SyncKeyStoreError>> loadOrCreate()
{
    KeychainSyncKeyStore store(KeychainSyncKeyStore::linkAccount);
    auto stored = co_await store.load();
    if (!stored) co_return stored.error();
    if (stored->has_value()) {
        // Bytes that fromBytes() refuses fall through, and the save below replaces them.
        if (auto key = LinkKey::fromBytes((*stored)->view())) co_return std::move(*key);
    }
    LinkKey created = DeviceLink::generatePrivateKey();
    const auto saved = co_await store.save(created.view());
    if (!saved) co_return saved.error();
    co_return std::move(created);
}

} // namespace LinkKeyStore
