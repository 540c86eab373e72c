#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/SecretBytes.h"

#include <QString>

// invalidKey, invalidWrappedKey and openFailed are this module's own errors. The other
// cases are the failures of the key-agreement and AES-GCM primitives themselves, which
// callers treat as passed on from below: a public key that is not 32 bytes, a shared
// secret that cannot be formed (a low-order point), a wrapped key that does not authenticate.
enum class DeviceLinkError {
    invalidKey,
    invalidWrappedKey,
    openFailed,
    incorrectKeySize,
    keyAgreementFailed,
    authenticationFailure
};

QString deviceLinkErrorName(DeviceLinkError error);

using LinkKey = FixedKey<32>;

// Hands the sync key to a waiting device: ephemeral-static X25519, HKDF-SHA256 (salt
// "qalm-wonster-fet-v7", info = the ephemeral public key) and AES-256-GCM.
// Wrapped form: Base64(ephemeral public key 32 | nonce 12 | ciphertext | tag 16).
namespace DeviceLink {

inline constexpr QByteArrayView salt = "qalm-wonster-fet-v7";

LinkKey generatePrivateKey();
// Standard Base64 of the raw public key: 44 characters.
Expected<QString, DeviceLinkError> publicKey(QByteArrayView privateKey);
Expected<QString, DeviceLinkError> seal(QByteArrayView syncKey, const QString& recipientPublicKey);
// The plain bytes; their length is the caller's to check.
Expected<SecretBytes, DeviceLinkError> open(const QString& wrapped, QByteArrayView privateKey);

} // namespace DeviceLink
