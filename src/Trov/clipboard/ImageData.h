#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QMimeData;

struct CapturedImage {
    QByteArray png;
    QString mimeType; // always "image/png"
    QString ext;      // always "png"
};

// PNG bytes of the image on the clipboard: PNG as offered, any other decodable image type
// converted to PNG. A failed conversion records "clip.capture.failed" and gives nothing.
std::optional<CapturedImage> getImageData(const QMimeData* data);
// The same with the content's format list already at hand.
std::optional<CapturedImage> getImageData(const QMimeData* data, const QStringList& formats);

// The lower-case extension of a file name when it is 1 to 10 letters or digits; else "".
QString fileExtension(const std::optional<QString>& name);
