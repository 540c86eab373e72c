/*
 * Copies a selection of a QMimeData into a new one, so the result does not depend on the source
 * afterwards. Markers come first and the hint second, since either can end a capture before
 * pictures, files or text are touched.
 */
#include "Clipboard.h"

#include <QMimeData>

ClipboardContent ClipboardContent::fromMimeData(const QMimeData* source, ClipboardPurpose purpose)
{
    ClipboardContent content;
    if (!source) return content;
    const QStringList formats = source->formats();
    auto data = std::make_shared<QMimeData>();
    // Shares the object filled below, so each early return hands back what was taken up to then.
    content.data = data;
    // The limit is inclusive and counts bytes: a text of exactly 1048576 bytes in UTF-8 is kept,
    // one more byte makes it oversized.
    const auto take = [&](const QString& format, const QByteArray& bytes, qsizetype limit) {
        if (bytes.size() > limit)
            content.oversized.append(format);
        else
            data->setData(format, bytes);
    };
    bool concealed = false;
    for (const QString& marker : ClipboardFormats::markers) {
        if (!formats.contains(marker)) continue;
        // Only the marker's presence counts, so its value is left empty.
        data->setData(marker, QByteArray());
        concealed = true;
    }
    if (purpose == ClipboardPurpose::plainText) {
        if (source->hasText()) take(ClipboardFormats::text, source->text().toUtf8(), ClipboardLimits::text);
        return content;
    }
    if (concealed) return content;
    if (formats.contains(ClipboardFormats::hint)) {
        take(ClipboardFormats::hint, source->data(ClipboardFormats::hint), ClipboardLimits::hint);
        if (data->data(ClipboardFormats::hint).trimmed() == "secret") return content;
    }
    // PNG wins wherever it stands in the list; otherwise the first image format that yields bytes.
    const QString image = formats.contains(ClipboardFormats::png) ? ClipboardFormats::png : [&] {
        for (const QString& format : formats)
            if (format.startsWith(QStringLiteral("image/")) && !source->data(format).isEmpty()) return format;
        return QString();
    }();
    if (!image.isEmpty()) take(image, source->data(image), ClipboardLimits::image);
    if (formats.contains(ClipboardFormats::uriList))
        take(ClipboardFormats::uriList, source->data(ClipboardFormats::uriList), ClipboardLimits::text);
    if (source->hasText()) take(ClipboardFormats::text, source->text().toUtf8(), ClipboardLimits::text);
    return content;
}
