#pragma once

#include <QByteArrayView>

#include <cstddef>

// AES-256-GCM without associated data over caller-provided buffers (OpenSSL EVP).
// The key is 32 bytes and the nonce 12 bytes; the caller checks both lengths.
namespace AesGcm {

inline constexpr qsizetype tagSize = 16;

// Writes data.size() bytes of ciphertext and then the 16-byte tag to `out`.
[[nodiscard]] bool seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView data, char* out);

// Writes ciphertext.size() plain bytes to `out`; false when the tag does not authenticate
// (the caller discards `out` then).
[[nodiscard]] bool open(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag,
                        char* out);

inline constexpr qsizetype nonceSize = 12;

// Writes a fresh random 12-byte nonce to `out`, from OpenSSL's random generator.
[[nodiscard]] bool freshNonce(char* out);

} // namespace AesGcm
