/*
 * Seals and opens buffers with a cipher object shared by the whole process, and hands out nonces
 * from a pool kept per thread. Both cipher functions create a context per call and chain the
 * OpenSSL steps with &&, so the first failure skips the rest and yields false. A nonce from
 * freshNonce is used up once copied out, and the fork handler empties the pool in a child process.
 */
#include "AesGcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

const EVP_CIPHER* cipher()
{
    // Fetched once: the implicit fetch behind EVP_aes_256_gcm() costs more than sealing a short text.
    static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // A failed fetch stays null for the life of the process, which is why seal and open test it on
    // each call.
    return fetched;
}

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Nonces are drawn from the generator a few hundred at a time: one RAND_bytes call costs
// more than sealing a short text, and nonces are public anyway. A forked child forgets its
// pool so it never repeats its parent's nonces.
struct NoncePool {
    // A multiple of the nonce size, so `used` lands exactly on `size` after 341 nonces and no copy
    // runs past the end.
    static constexpr std::size_t size = 341 * AesGcm::nonceSize;
    unsigned char bytes[size];
    std::size_t used = size;
};
thread_local NoncePool noncePool;

// Marks the pool as used up, so the next freshNonce refills it. It runs in the child on the thread
// that called fork, the only thread there, so it reaches the right thread_local pool.
void forgetNoncePool() { noncePool.used = NoncePool::size; }

const unsigned char* bytes(QByteArrayView view) { return reinterpret_cast<const unsigned char*>(view.data()); }

} // namespace

namespace AesGcm {

bool seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView data, char* out)
{
    // The EVP calls take int lengths, so larger input is refused before the cast. For 5 bytes of
    // data, `out` needs 5 + 16 = 21 bytes.
    if (!cipher() || data.size() > INT_MAX) return false;
    Context context(EVP_CIPHER_CTX_new());
    auto* output = reinterpret_cast<unsigned char*>(out);
    int written = 0;
    int finalWritten = 0;
    return context && EVP_EncryptInit_ex2(context.get(), cipher(), bytes(key), bytes(nonce), nullptr) == 1
        && EVP_EncryptUpdate(context.get(), output, &written, bytes(data), int(data.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), output + written, &finalWritten) == 1
        && written + finalWritten == data.size()
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, int(tagSize), output + data.size()) == 1;
}

bool open(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag, char* out)
{
    if (!cipher() || ciphertext.size() > INT_MAX || tag.size() != tagSize) return false;
    Context context(EVP_CIPHER_CTX_new());
    auto* output = reinterpret_cast<unsigned char*>(out);
    int written = 0;
    int finalWritten = 0;
    // Plain bytes reach `out` before the tag is checked. The expected tag must be set before the
    // final step, because that step does the comparison.
    return context && EVP_DecryptInit_ex2(context.get(), cipher(), bytes(key), bytes(nonce), nullptr) == 1
        && EVP_DecryptUpdate(context.get(), output, &written, bytes(ciphertext), int(ciphertext.size())) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, int(tagSize),
                               const_cast<unsigned char*>(bytes(tag)))
        == 1
        && EVP_DecryptFinal_ex(context.get(), output + written, &finalWritten) == 1
        && written + finalWritten == ciphertext.size();
}

bool freshNonce(char* out)
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetNoncePool); });
    if (noncePool.used == NoncePool::size) {
        // On failure `used` stays at `size`, so no old bytes are handed out and the next call
        // tries again.
        if (RAND_bytes(noncePool.bytes, int(NoncePool::size)) != 1) return false;
        noncePool.used = 0;
    }
    std::memcpy(out, noncePool.bytes + noncePool.used, nonceSize);
    noncePool.used += nonceSize;
    return true;
}

} // namespace AesGcm
