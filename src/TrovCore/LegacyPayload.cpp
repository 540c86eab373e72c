/*
 * Opens old text payloads in four steps: strip the prefix, decode the Base64, decrypt with a key
 * hashed from the installation id, and read the result as UTF-8. A step that fails returns the
 * input unchanged, so the result alone does not tell a caller whether anything was opened.
 */
#include "LegacyPayload.h"

#include "Base64.h"
#include "SecretBytes.h"

#include <QCryptographicHash>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr QStringView legacyPrefix = u"ENC:";
constexpr qsizetype ivSize = 16;

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<QByteArray> openCbc(QByteArrayView key, QByteArrayView iv, QByteArrayView ciphertext)
{
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    // One block of spare room, since the final length is known only after the last step. 32 bytes
    // of ciphertext get a 48-byte buffer, later cut to the 16 to 31 bytes left without padding.
    QByteArray plain(ciphertext.size() + ivSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int finalWritten = 0;
    // The chain stops at the first failure, so a null context is not used.
    const bool ok = context
        && EVP_DecryptInit_ex2(context.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data()), nullptr)
            == 1
        && EVP_DecryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                             int(ciphertext.size()))
            == 1
        && EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) == 1;
    if (!ok) return std::nullopt;
    plain.truncate(written + finalWritten);
    return plain;
}

} // namespace

namespace LegacyPayload {

QString decrypt(const QString& text, const QString& installationID)
{
    if (!text.startsWith(legacyPrefix)) return text;
    const auto decoded = Base64::decodeStrict(QStringView(text).sliced(legacyPrefix.size()));
    if (!decoded || decoded->size() < ivSize + 1) return text;
    // SHA-256 gives 32 bytes, so fromBytes holds a key here and can be dereferenced.
    const auto key =
        *FixedKey<32>::fromBytes(QCryptographicHash::hash(installationID.toUtf8(), QCryptographicHash::Sha256));
    const auto plain =
        openCbc(key.view(), QByteArrayView(*decoded).first(ivSize), QByteArrayView(*decoded).sliced(ivSize));
    if (!plain) return text;
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString opened = decoder(*plain);
    return decoder.hasError() ? text : opened;
}

} // namespace LegacyPayload
