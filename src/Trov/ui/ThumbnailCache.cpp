#include "ThumbnailCache.h"

#include <QGuiApplication>
#include <QFutureWatcher>
#include <QImageReader>
#include <QtConcurrent>

namespace {

// Previews kept at most, in bytes of pixels.
constexpr qsizetype previewCacheBytes = 2 * 1024 * 1024;

} // namespace

ThumbnailCache::ThumbnailCache(int side, QObject* parent)
    : QObject(parent)
    , m_side(side)
    , m_previews(previewCacheBytes)
{
}

QPixmap ThumbnailCache::thumbnail(const QString& path)
{
    if (const QPixmap* cached = m_previews.object(path)) return *cached;
    if (m_decoding.contains(path)) return {};
    m_decoding.insert(path);
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // The watcher announces the result through the event loop even when the decode is done
    // before it is watched, so callers that see the null preview can still connect to decoded().
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, path, ratio] {
        store(path, watcher->result(), ratio);
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run([path, side = qRound(m_side * ratio)] {
        QImageReader reader(path);
        if (const QSize size = reader.size(); size.isValid())
            reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        return reader.read();
    }));
    return {};
}

void ThumbnailCache::store(const QString& path, QImage image, qreal ratio)
{
    m_decoding.remove(path);
    auto* preview = new QPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(std::move(image)));
    preview->setDevicePixelRatio(ratio);
    m_previews.insert(path, preview, qMax<qsizetype>(1, qsizetype(preview->width()) * preview->height() * 4));
    Q_EMIT decoded(path);
}
