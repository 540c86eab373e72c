/*
 * Wraps a 32-byte key for the holder of an X25519 private key and unwraps it again. Both
 * directions meet in wrappingKey: seal pairs a one-use private key with the recipient's public
 * key, while open pairs the recipient's private key with the public key at the front of the
 * package, and X25519 gives both the same secret. That holds only while both sides feed the same
 * salt and ephemeral key bytes into the derivation. No state is kept between calls. Failures come
 * back as DeviceLinkError, except in generatePrivateKey, which ends the process.
 */
#include "DeviceLink.h"

#include "TrovCore/AesGcm.h"
#include "TrovCore/Base64.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace {

// These sizes fix the offsets of the wrapped form. For a 32-byte sync key it is 32 + 12 + 32 + 16
// = 92 bytes, or 124 Base64 characters.
constexpr qsizetype keySize = 32;
constexpr qsizetype nonceSize = 12;

// The deleters let every early return below release its OpenSSL objects.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

const unsigned char* bytes(QByteArrayView view) { return reinterpret_cast<const unsigned char*>(view.data()); }

// A wrong length and a refusal by OpenSSL both give invalidKey; the public-key counterpart answers
// incorrectKeySize for both.
Expected<Key, DeviceLinkError> agreementPrivateKey(QByteArrayView raw)
{
    if (raw.size() != keySize) return DeviceLinkError::invalidKey;
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(raw), std::size_t(raw.size())));
    if (!key) return DeviceLinkError::invalidKey;
    return key;
}

Expected<Key, DeviceLinkError> agreementPublicKey(QByteArrayView raw)
{
    if (raw.size() != keySize) return DeviceLinkError::incorrectKeySize;
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), std::size_t(raw.size())));
    if (!key) return DeviceLinkError::incorrectKeySize;
    return key;
}

// An empty result means failure, so callers must test for it before using the bytes.
QByteArray rawPublicKey(EVP_PKEY* key)
{
    QByteArray raw(keySize, Qt::Uninitialized);
    std::size_t length = std::size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1
        || length != keySize)
        return {};
    return raw;
}

// X25519, then HKDF-SHA256 with the link salt and the ephemeral public key as info.
Expected<FixedKey<32>, DeviceLinkError> wrappingKey(EVP_PKEY* own, EVP_PKEY* peer, QByteArrayView ephemeralPublic)
{
    FixedKey<32> shared;
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> agreement(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    // In and out value: the buffer's capacity going in, the bytes written coming out, which is why
    // it is compared again after the derivation.
    std::size_t sharedLength = FixedKey<32>::byteCount;
    // OpenSSL refuses an all-zero shared secret, as the peer's primitive does.
    if (!agreement || EVP_PKEY_derive_init(agreement.get()) != 1 || EVP_PKEY_derive_set_peer(agreement.get(), peer) != 1
        || EVP_PKEY_derive(agreement.get(), shared.data(), &sharedLength) != 1
        || sharedLength != FixedKey<32>::byteCount)
        return DeviceLinkError::keyAgreementFailed;

    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A failed fetch leaves the context null as well, so the single check before the derivation
    // covers both steps.
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    // These entries hold pointers, not copies: digest, shared and the ephemeral key bytes must
    // stay alive and unchanged until EVP_KDF_derive returns. The const_casts only satisfy the
    // constructors' signatures.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), FixedKey<32>::byteCount),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(DeviceLink::salt.data()),
                                          std::size_t(DeviceLink::salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(ephemeralPublic.data()),
                                          std::size_t(ephemeralPublic.size())),
        OSSL_PARAM_construct_end(),
    };
    FixedKey<32> derived;
    if (!context || EVP_KDF_derive(context.get(), derived.data(), FixedKey<32>::byteCount, params) != 1)
        return DeviceLinkError::keyAgreementFailed;
    return derived;
}

} // namespace

QString deviceLinkErrorName(DeviceLinkError error)
{
    switch (error) {
    case DeviceLinkError::invalidKey: return QStringLiteral("invalidKey");
    case DeviceLinkError::invalidWrappedKey: return QStringLiteral("invalidWrappedKey");
    case DeviceLinkError::openFailed: return QStringLiteral("openFailed");
    case DeviceLinkError::incorrectKeySize: return QStringLiteral("incorrectKeySize");
    case DeviceLinkError::keyAgreementFailed: return QStringLiteral("keyAgreementFailed");
    case DeviceLinkError::authenticationFailure: return QStringLiteral("authenticationFailure");
    }
    // All enumerators return above. Any other value is undefined behaviour here in a release
    // build, so a new error needs its own case.
    Q_UNREACHABLE();
}

namespace DeviceLink {

// Stops the program on failure, so no caller can go on with a key that was never filled.
LinkKey generatePrivateKey()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    LinkKey raw;
    std::size_t length = LinkKey::byteCount;
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length) != 1 || length != LinkKey::byteCount)
        qFatal("X25519 key generation failed.");
    return raw;
}

Expected<QString, DeviceLinkError> publicKey(QByteArrayView privateKey)
{
    auto key = agreementPrivateKey(privateKey);
    if (!key) return key.error();
    const QByteArray raw = rawPublicKey(key->get());
    if (raw.isEmpty()) return DeviceLinkError::invalidKey;
    return Base64::encode(raw);
}

Expected<QString, DeviceLinkError> seal(QByteArrayView syncKey, const QString& recipientPublicKey)
{
    if (syncKey.size() != keySize) return DeviceLinkError::invalidKey;
    const auto recipientRaw = Base64::decodeStrict(recipientPublicKey);
    // Text that is not valid Base64 gives invalidKey, while text that decodes to the wrong length
    // gives incorrectKeySize from the next step.
    if (!recipientRaw) return DeviceLinkError::invalidKey;
    auto recipient = agreementPublicKey(*recipientRaw);
    if (!recipient) return recipient.error();

    // A new pair for each call means that sealing the same key twice gives different packages.
    // Only the public half is sent along.
    Key ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!ephemeral) return DeviceLinkError::keyAgreementFailed;
    const QByteArray ephemeralPublic = rawPublicKey(ephemeral.get());
    if (ephemeralPublic.isEmpty()) return DeviceLinkError::keyAgreementFailed;
    auto wrapping = wrappingKey(ephemeral.get(), recipient->get(), ephemeralPublic);
    if (!wrapping) return wrapping.error();

    // Filled in place: public key at 0, nonce at 32, ciphertext at 44 and, for a 32-byte key, tag
    // at 76.
    QByteArray wrapped(keySize + nonceSize + syncKey.size() + AesGcm::tagSize, Qt::Uninitialized);
    std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), wrapped.data());
    char* nonce = wrapped.data() + keySize;
    // The nonce must be written before sealing, which reads it from the same buffer; the || keeps
    // that order and skips sealing if no nonce was made.
    if (!AesGcm::freshNonce(nonce)
        || !AesGcm::seal(wrapping->view(), QByteArrayView(nonce, nonceSize), syncKey, nonce + nonceSize))
        return DeviceLinkError::openFailed;
    return Base64::encode(wrapped);
}

Expected<SecretBytes, DeviceLinkError> open(const QString& wrapped, QByteArrayView privateKey)
{
    const auto packed = Base64::decodeStrict(wrapped);
    // The smallest package is 32 + 12 + 1 + 16 = 61 bytes. This bound keeps the slices below in
    // range and rules out an empty ciphertext.
    if (!packed || packed->size() < keySize + nonceSize + 1 + AesGcm::tagSize)
        return DeviceLinkError::invalidWrappedKey;
    const QByteArrayView all(*packed);
    const auto ephemeralPublic = all.first(keySize);
    auto ephemeral = agreementPublicKey(ephemeralPublic);
    if (!ephemeral) return ephemeral.error();
    auto own = agreementPrivateKey(privateKey);
    if (!own) return own.error();
    auto wrapping = wrappingKey(own->get(), ephemeral->get(), ephemeralPublic);
    if (!wrapping) return wrapping.error();

    const auto nonce = all.sliced(keySize, nonceSize);
    // What remains between nonce and tag: 92 - 32 - 12 - 16 = 32 bytes for a wrapped sync key.
    const auto ciphertext = all.sliced(keySize + nonceSize, all.size() - keySize - nonceSize - AesGcm::tagSize);
    const auto tag = all.last(AesGcm::tagSize);
    QByteArray plain(ciphertext.size(), Qt::Uninitialized);
    const bool opened = AesGcm::open(wrapping->view(), nonce, ciphertext, tag, plain.data());
    // The result must be taken before plain is wiped, and the wipe comes before the check so that
    // it also runs when authentication fails. OPENSSL_cleanse is not optimised away as an ordinary
    // fill could be.
    SecretBytes result(plain);
    OPENSSL_cleanse(plain.data(), std::size_t(plain.size()));
    if (!opened) return DeviceLinkError::authenticationFailure;
    return result;
}

} // namespace DeviceLink
