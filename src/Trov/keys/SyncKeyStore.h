#pragma once

#include "QuorrelCore/SyncKeyStoring.h"

#include <memory>

// The process-wide way to the sync key. The backend is the Secret Service (account
// "sync-key") unless replaced, once, before the sync engine starts (tests use the in-memory store).
namespace SyncKeyStore {

std::shared_ptr<SyncKeyStoring> backend();
void setBackend(std::shared_ptr<SyncKeyStoring> store);

QCoro::Task<StoredKey> load();
QCoro::Task<StoreResult> save(QByteArrayView key);
QCoro::Task<StoreResult> remove();
// A key of any length is stored; failures count as no key.
QCoro::Task<bool> hasKey();

} // namespace SyncKeyStore
