// Sealed texts and attachments. Input: a selector byte, a 32-byte key, then the data.
// Selector: 0 "ENC2:" text payload, 1 sealed bytes, 2 attachment body, 3 old "ENC:" payload
// ("installation id\n" + payload), 4 incoming text content, 5 seal then open, 6 attachment file name.

#include "FuzzSupport.h"

#include "QuorrelCore/IncomingText.h"
#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/LegacyPayload.h"

#include <QStringDecoder>

namespace {

// Fixes the input layout: the 32 bytes after the selector are the key, and whatever follows goes
// to the chosen check.
constexpr qsizetype keySize = 32;

// Stateless makes a sequence cut off at the end count as an error instead of being held for a next
// call, so a lone 0xC3 byte is invalid here.
bool isValidUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes); // decodes only when taken as a string
    return !decoder.hasError();
}

void textPayload(const QByteArray& key, const QByteArray& data)
{
    const auto opened = E2ECrypto::decrypt(QString::fromUtf8(data), key);
    // Input that does not open is an accepted result; the round trip is asserted only for text
    // that is not empty.
    if (!opened || opened->isEmpty()) return;
    const auto sealed = E2ECrypto::encrypt(*opened, key);
    FUZZ_CHECK(sealed.has_value());
    FUZZ_CHECK(E2ECrypto::decrypt(*sealed, key).value() == *opened);
}

void sealedBytes(const QByteArray& key, const QByteArray& data)
{
    const auto opened = E2ECrypto::decryptBytes(data, key);
    // Sealing adds a fixed 28 bytes, so 100 sealed bytes must open to exactly 72.
    if (opened) FUZZ_CHECK(opened->size() == data.size() - 28);
}

void attachment(const QByteArray& key, const QByteArray& data, bool requireEncrypted)
{
    const auto opened = AttachmentCrypto::open(data, key, requireEncrypted);
    // Without the header, a body that is let through must come back unchanged. With it, the opened
    // body must be exactly 36 bytes shorter, header included.
    if (opened && !data.startsWith(AttachmentCrypto::header)) FUZZ_CHECK(*opened == data);
    if (opened && data.startsWith(AttachmentCrypto::header)) FUZZ_CHECK(opened->size() == data.size() - 36);
}

void legacyPayload(const QByteArray& data)
{
    const qsizetype newline = data.indexOf('\n');
    // With no line break, newline is -1: the id becomes empty and mid(0) takes the whole input as
    // the payload.
    const QString installationID = QString::fromUtf8(data.left(newline < 0 ? 0 : newline));
    const QString text = QString::fromUtf8(data.mid(newline + 1));
    (void)LegacyPayload::decrypt(text, installationID);
}

void incomingText(const QByteArray& key, const QByteArray& data)
{
    const QString content = QString::fromUtf8(data);
    const auto withKey = IncomingText::open(content, QByteArrayView(key), QStringLiteral("installation"));
    const auto withoutKey = IncomingText::open(content, std::nullopt, QStringLiteral("installation"));
    // Text that starts with "ENC" but not "ENC2:", such as "ENCORE", is opened both ways without a
    // claim about its outcome.
    if (content.startsWith(u"ENC2:")) FUZZ_CHECK(withoutKey.outcome == IncomingText::Outcome::unreadable);
    if (!content.startsWith(u"ENC")) FUZZ_CHECK(withKey.outcome == IncomingText::Outcome::unsealed);
}

// What this device seals, the others open to the same bytes.
void sealAndOpen(const QByteArray& key, const QByteArray& data)
{
    if (data.isEmpty()) return;
    const auto sealed = E2ECrypto::encryptBytes(data, key);
    FUZZ_CHECK(sealed.has_value());
    FUZZ_CHECK(E2ECrypto::decryptBytes(*sealed, key).value() == data);

    const auto body = AttachmentCrypto::seal(data, key);
    FUZZ_CHECK(body.has_value());
    FUZZ_CHECK(AttachmentCrypto::open(*body, key, true).value() == data);

    // Sealed bytes that are not UTF-8 never open as text.
    const QString payload = E2ECrypto::payloadPrefix.toString() + QString::fromLatin1(sealed->toBase64());
    // The payload is put together by hand from sealed raw bytes, because encrypt() takes a QString
    // and could not carry invalid UTF-8. The next check works both ways: valid text must open and
    // invalid bytes must not.
    const auto text = E2ECrypto::decrypt(payload, key);
    FUZZ_CHECK(text.has_value() == isValidUtf8(data));
    if (text) FUZZ_CHECK(text->toUtf8() == data);
}

void fileName(const QByteArray& data)
{
    const QString name = AttachmentCrypto::safeName(QString::fromUtf8(data));
    FUZZ_CHECK(!name.isEmpty() && name != u"." && name != u"..");
    FUZZ_CHECK(!name.contains(u'/') && !name.contains(u'\\'));
    // Whole code points are needed: U+E0001 is a format character, but its two UTF-16 halves would
    // each be classed as surrogates and slip past the check.
    for (const char32_t c : name.toUcs4()) {
        const auto category = QChar::category(c);
        FUZZ_CHECK(category != QChar::Other_Control && category != QChar::Other_Format);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 7);
    // Modes 3 and 6 do not use the key but still need its 32 bytes, so one layout serves all
    // modes.
    if (rest.size() < keySize) return 0;
    const QByteArray key = rest.left(keySize);
    const QByteArray body = rest.mid(keySize);
    switch (selector) {
    case 0: textPayload(key, body); break;
    case 1: sealedBytes(key, body); break;
    // The lowest bit of the first key byte doubles as the requireEncrypted flag; the size check
    // above makes rest[0] valid.
    case 2: attachment(key, body, rest[0] & 1); break;
    case 3: legacyPayload(body); break;
    case 4: incomingText(key, body); break;
    case 5: sealAndOpen(key, body); break;
    case 6: fileName(body); break;
    }
    return 0;
}
