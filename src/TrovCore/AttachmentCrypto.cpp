/*
 * Wraps attachment bodies in a header plus encryption, and reduces untrusted names to a
 * displayable file name. Both body functions check the size before any cryptographic work and pass
 * E2ECrypto errors on inside the shared Error variant. The header decides on opening whether data
 * is decrypted or treated as plain.
 */
#include "AttachmentCrypto.h"

#include <QTextBoundaryFinder>

namespace {

constexpr qsizetype nameLimit = 180;

const QString fallbackName = QStringLiteral("attachment");

QString withoutControlCharacters(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    // Whole code points are tested, since half of a surrogate pair would not show the character's
    // real category.
    for (const char32_t codePoint : text.toUcs4()) {
        const auto category = QChar::category(codePoint);
        if (category != QChar::Other_Control && category != QChar::Other_Format)
            kept.append(QString::fromUcs4(&codePoint, 1));
    }
    return kept;
}

QString firstGraphemes(const QString& text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    while (taken < count && finder.toNextBoundary() >= 0) ++taken;
    // Too few boundaries means the text already fits. Otherwise the cut falls on a boundary, so a
    // letter and its combining accent stay together.
    return taken < count ? text : text.left(finder.position());
}

} // namespace

namespace AttachmentCrypto {

Expected<QByteArray, Error> seal(QByteArrayView data, QByteArrayView key)
{
    if (data.size() > maximumSize) return Error(TrovError::tooLarge());
    auto sealed = E2ECrypto::encryptBytes(data, key, header);
    if (!sealed) return Error(sealed.error());
    return std::move(*sealed);
}

Expected<QByteArray, Error> open(QByteArrayView data, QByteArrayView key, bool requireEncrypted)
{
    if (data.size() > maximumSealedSize) return Error(TrovError::tooLarge());
    // Once the header matches, a failed decryption is an error; the raw bytes are never returned
    // instead.
    if (data.startsWith(header)) {
        auto plain = E2ECrypto::decryptBytes(data.sliced(header.size()), key);
        if (!plain) return Error(plain.error());
        return std::move(*plain);
    }
    if (requireEncrypted) return Error(TrovError::invalidResponse());
    return data.toByteArray();
}

QString safeName(const std::optional<QString>& name)
{
    if (!name) return fallbackName;
    QString path = *name;
    path.replace(u'\\', u'/');
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return fallbackName;
    // Cleaning comes before the dot check, because removing an invisible character can leave "..".
    // With both slashes treated alike, "docs\photo.png" becomes "photo.png".
    const QString cleaned = withoutControlCharacters(pieces.last()).trimmed();
    if (cleaned.isEmpty() || cleaned == u"." || cleaned == u"..") return fallbackName;
    return firstGraphemes(cleaned, nameLimit);
}

} // namespace AttachmentCrypto
