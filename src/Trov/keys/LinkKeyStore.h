#pragma once

#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/SyncKeyStoring.h"

// This device's X25519 link key, always in the Secret Service (account "link-key").
namespace LinkKeyStore {

// The stored key when it is 32 bytes; otherwise a new one, stored before it is returned.
// Store failures pass through and no key is made then.
QCoro::Task<Expected<LinkKey, SyncKeyStoreError>> loadOrCreate();

} // namespace LinkKeyStore
