/*
 * Gets PNG bytes out of clipboard content and derives a cleaned-up file extension from a name.
 * Offered PNG data is passed through undecoded; other image types are decoded and written again as
 * PNG.
 */
#include "ImageData.h"

#include "diag/DiagLog.h"
#include "platform/Clipboard.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>

std::optional<CapturedImage> getImageData(const QMimeData* data)
{
    if (!data) return std::nullopt;
    return getImageData(data, data->formats());
}

std::optional<CapturedImage> getImageData(const QMimeData* data, const QStringList& formats)
{
    if (!data) return std::nullopt;
    // An empty PNG entry does not end the search; the other image types are tried next.
    if (formats.contains(ClipboardFormats::png)) {
        const QByteArray png = data->data(ClipboardFormats::png);
        if (!png.isEmpty()) return CapturedImage{png, ClipboardFormats::png, QStringLiteral("png")};
    }
    for (const QString& format : formats) {
        if (!format.startsWith(QStringLiteral("image/")) || format == ClipboardFormats::png) continue;
        const QByteArray bytes = data->data(format);
        // The first other image type with data decides. If it cannot be converted, the function
        // records that and stops without trying later ones.
        if (bytes.isEmpty()) continue;
        QImage image;
        QByteArray png;
        QBuffer buffer(&png);
        const bool converted =
            image.loadFromData(bytes) && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG");
        if (converted) return CapturedImage{png, ClipboardFormats::png, QStringLiteral("png")};
        const QString stage =
            format == u"image/tiff" ? QStringLiteral("tiff_convert") : QStringLiteral("image_convert");
        DiagLog::engine().submit(QStringLiteral("clip.capture.failed"), DiagLevel::warning, std::nullopt,
                                 {{QStringLiteral("stage"), stage}, {QStringLiteral("bytes"), bytes.size()}});
        return std::nullopt;
    }
    return std::nullopt;
}

QString fileExtension(const std::optional<QString>& name)
{
    // Only the part after the last dot counts: "Backup.tar.GZ" gives "gz", while "notes" or
    // "a.b-c" gives an empty string.
    const QString ext = name ? QFileInfo(*name).suffix().toLower() : QString();
    if (ext.isEmpty() || ext.size() > 10) return {};
    for (const QChar c : ext) {
        if (!c.isLetterOrNumber()) return {};
    }
    return ext;
}
