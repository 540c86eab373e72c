// Pairing links, sync key texts, wrapped link keys and the stored link key.
// First byte: 0 pairing link, 1 sync key text, 2 wrapped key opened with a known link key,
// 3 recipient public key text, 4 stored link key bytes, 5 verification code of a public key text.

#include "FuzzSupport.h"

#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/sync/Pairing.h"
#include "TrovCore/E2ECrypto.h"

namespace {

const QByteArray linkPrivateKey = QByteArray::fromBase64("cMpMzNWSbj5b7htQExgw/o7ADCSWgQTvU2AF7agD3UU=");
const QByteArray syncKey = QByteArray::fromBase64("wdgwP7cYcb64zfQHsKSX8G3NhMOYQrp9moWKhtIEcEE=");

void pairingLink(const QString& link)
{
    const auto key = E2ECrypto::parsePairingURL(link);
    if (!key) return;
    // A key taken from a link is shown again as a link (the QR code of this device).
    const auto url = E2ECrypto::pairingURL(key->view());
    FUZZ_CHECK(url.has_value());
    const auto again = E2ECrypto::parsePairingURL(url->toString(QUrl::FullyEncoded));
    FUZZ_CHECK(again && *again == *key);
}

void keyText(const QString& text)
{
    const auto key = E2ECrypto::decodeSyncKey(text);
    if (!key) return;
    const auto encoded = E2ECrypto::encodeSyncKey(key->view());
    FUZZ_CHECK(encoded && encoded->size() == 43);
    const auto again = E2ECrypto::decodeSyncKey(*encoded);
    FUZZ_CHECK(again && *again == *key);
}

void wrappedKey(const QString& wrapped)
{
    const auto opened = DeviceLink::open(wrapped, linkPrivateKey);
    if (opened) (void)SyncKey::fromBytes(opened->view());
}

void recipientKey(const QString& publicKey)
{
    const auto sealed = DeviceLink::seal(syncKey, publicKey);
    if (sealed) FUZZ_CHECK(sealed->size() == 4 * ((32 + 12 + 32 + 16 + 2) / 3));
}

// As LinkKeyStore takes the stored item: a key of any other length is replaced by a new one.
void storedLinkKey(const QByteArray& stored)
{
    const auto key = LinkKey::fromBytes(stored);
    FUZZ_CHECK(key.has_value() == (stored.size() == 32));
    if (!key) return;
    const auto publicKey = DeviceLink::publicKey(key->view());
    if (!publicKey) return;
    const auto sealed = DeviceLink::seal(syncKey, *publicKey);
    if (!sealed) {
        FUZZ_CHECK(sealed.error() == DeviceLinkError::keyAgreementFailed);
        return;
    }
    const auto opened = DeviceLink::open(*sealed, key->view());
    FUZZ_CHECK(opened && opened->view() == QByteArrayView(syncKey));
}

void verificationCode(const QString& publicKey)
{
    const QString code = Pairing::verificationCode(publicKey);
    FUZZ_CHECK(code.size() == 6);
    for (const QChar c : code) FUZZ_CHECK(c >= u'0' && c <= u'9');
    FUZZ_CHECK(Pairing::displayVerificationCode(code).size() == 7);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 6);
    const QString text = QString::fromUtf8(rest);
    switch (selector) {
    case 0: pairingLink(text); break;
    case 1: keyText(text); break;
    case 2: wrappedKey(text); break;
    case 3: recipientKey(text); break;
    case 4: storedLinkKey(rest); break;
    case 5: verificationCode(text); break;
    }
    return 0;
}
