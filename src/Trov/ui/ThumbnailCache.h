#pragma once

#include <QCache>
#include <QObject>
#include <QPixmap>
#include <QSet>

// Small previews of history images for lists and menus. A screenshot takes tens of
// milliseconds to decode, so files are decoded off the main thread; the previews are kept
// within a bound of pixel memory.
class ThumbnailCache : public QObject {
    Q_OBJECT
public:
    // Previews fit in `side` × `side` device-independent pixels.
    explicit ThumbnailCache(int side, QObject* parent = nullptr);

    // The preview of the image file at `path`. Null while the file is being decoded (decoded()
    // follows) and for a file that cannot be read (remembered, so it is not read again).
    QPixmap thumbnail(const QString& path);

Q_SIGNALS:
    void decoded(const QString& path);

private:
    void store(const QString& path, QImage image, qreal ratio);

    const int m_side;
    QCache<QString, QPixmap> m_previews;
    QSet<QString> m_decoding;
};
