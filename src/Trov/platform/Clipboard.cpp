#include "Clipboard.h"

#include <QMimeData>

namespace {

const QString pngType = QStringLiteral("image/png");
const QString textType = QStringLiteral("text/plain");
const QString uriListType = QStringLiteral("text/uri-list");
const QString hintType = QStringLiteral("x-kde-passwordManagerHint");
const QStringList markerTypes = {QStringLiteral("org.nspasteboard.ConcealedType"),
                                 QStringLiteral("org.nspasteboard.TransientType")};

} // namespace

ClipboardContent ClipboardContent::fromMimeData(const QMimeData* source, ClipboardPurpose purpose)
{
    ClipboardContent content;
    if (!source) return content;
    const QStringList formats = source->formats();
    auto data = std::make_shared<QMimeData>();
    content.data = data;
    const auto take = [&](const QString& format, const QByteArray& bytes, qsizetype limit) {
        if (bytes.size() > limit)
            content.oversized.append(format);
        else
            data->setData(format, bytes);
    };
    bool concealed = false;
    for (const QString& marker : markerTypes) {
        if (!formats.contains(marker)) continue;
        data->setData(marker, QByteArray());
        concealed = true;
    }
    if (purpose == ClipboardPurpose::plainText) {
        if (source->hasText()) take(textType, source->text().toUtf8(), ClipboardLimits::text);
        return content;
    }
    if (concealed) return content;
    if (formats.contains(hintType)) {
        take(hintType, source->data(hintType), ClipboardLimits::hint);
        if (data->data(hintType).trimmed() == "secret") return content;
    }
    const QString image = formats.contains(pngType) ? pngType : [&] {
        for (const QString& format : formats)
            if (format.startsWith(QStringLiteral("image/")) && !source->data(format).isEmpty()) return format;
        return QString();
    }();
    if (!image.isEmpty()) take(image, source->data(image), ClipboardLimits::image);
    if (formats.contains(uriListType)) take(uriListType, source->data(uriListType), ClipboardLimits::text);
    if (source->hasText()) take(textType, source->text().toUtf8(), ClipboardLimits::text);
    return content;
}
