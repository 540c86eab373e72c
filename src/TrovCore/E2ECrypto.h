#pragma once

#include "TrovCore/Identifiers.h"
#include "Expected.h"
#include "SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

enum class E2ECryptoError { invalidKey, invalidCiphertext, decryptFailed, invalidPairingURL };

QString e2eCryptoErrorName(E2ECryptoError error);

// Sealing with the shared sync key (AES-256-GCM, no associated data).
// Sealed form: 12-byte nonce, ciphertext, 16-byte tag. Text payload: "ENC2:" + Base64 of the
// sealed UTF-8 bytes. Every operation that takes a key accepts exactly 32 bytes.
// Stateless; safe to call from any thread.
namespace E2ECrypto {

inline constexpr QStringView payloadPrefix = u"ENC2:";
inline constexpr QStringView pairingScheme = Identifiers::urlScheme;
inline constexpr QStringView pairingHost = u"pair";
inline constexpr qsizetype keyByteCount = 32;
inline constexpr qsizetype nonceByteCount = 12;
inline constexpr qsizetype tagByteCount = 16;

SyncKey generateSyncKey();

// base64url without padding, 43 characters.
Expected<QString, E2ECryptoError> encodeSyncKey(QByteArrayView key);
// Also reads standard Base64, with or without padding. Does not trim.
Expected<SyncKey, E2ECryptoError> decodeSyncKey(QStringView text);

Expected<QByteArray, E2ECryptoError> encryptBytes(QByteArrayView data, QByteArrayView key);
// The same sealed form written behind `prefix`, in one buffer (for large attachments).
Expected<QByteArray, E2ECryptoError> encryptBytes(QByteArrayView data, QByteArrayView key, QByteArrayView prefix);
Expected<QByteArray, E2ECryptoError> decryptBytes(QByteArrayView data, QByteArrayView key);

Expected<QString, E2ECryptoError> encrypt(const QString& text, QByteArrayView key);
Expected<QString, E2ECryptoError> decrypt(QStringView payload, QByteArrayView key);

// quorrel://pair?v=2&k=<key text>
Expected<QUrl, E2ECryptoError> pairingURL(QByteArrayView syncKey);
// Takes the link as text: scheme and host are compared exactly as written, which QUrl's
// lower-casing would hide.
Expected<SyncKey, E2ECryptoError> parsePairingURL(const QString& link);

} // namespace E2ECrypto
