/*
 * Tests a key by trial decryption of the sealed payloads.
 */
#include "SyncKeyMatch.h"

#include "TrovCore/E2ECrypto.h"

namespace SyncKeyMatch {

bool keyDoesNotMatch(const QStringList& remotePayloads, QByteArrayView key)
{
    bool sawSealed = false;
    for (const QString& payload : remotePayloads) {
        if (!payload.startsWith(E2ECrypto::payloadPrefix)) continue;
        sawSealed = true;
        // One success settles it, even if other payloads were sealed with a different key.
        if (E2ECrypto::decrypt(payload, key)) return false;
    }
    return sawSealed;
}

} // namespace SyncKeyMatch
