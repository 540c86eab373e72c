/*
 * Keeps Trov's own content at hand and reads other programs' content through the channel.
 * setMimeData() counts Trov's changes at once, so the selectionChanged handler counts just the
 * changes others make.
 */
#include "WaylandClipboard.h"

#include "platform/ClipboardTransfer.h"

#include <QImageReader>
#include <QMimeData>

WaylandClipboard::WaylandClipboard(ClipboardChannel& channel, QObject* parent)
    : Clipboard(parent)
    , m_channel(channel)
{
    for (const QByteArray& type : QImageReader::supportedMimeTypes()) m_imageTypes.append(QString::fromLatin1(type));
    connect(&m_channel, &ClipboardChannel::selectionChanged, this, [this](bool own) {
        // Trov's own offers and emptyings were counted when they were made.
        if (own) {
            m_clearing = false;
            return;
        }
        // An emptied clipboard carries no sign of who emptied it, so Trov's own emptying is
        // reported as foreign; setMimeData() has counted it already.
        if (m_clearing) {
            m_clearing = false;
            if (!m_own) return;
        }
        m_own.reset();
        announce();
    });
}

void WaylandClipboard::announce()
{
    ++m_changeCount;
    Q_EMIT changed();
}

QCoro::Task<ClipboardContent> WaylandClipboard::read(ClipboardPurpose purpose)
{
    if (m_own) co_return ClipboardContent::fromMimeData(m_own.get(), purpose);
    const ClipboardTransfer::Result result = co_await m_channel.read(purpose, m_imageTypes);
    co_return result.toContent();
}

void WaylandClipboard::setMimeData(QMimeData* data)
{
    m_own.reset(data);
    m_clearing = !data;
    announce();
    m_channel.setSelection(data ? ClipboardTransfer::offerOf(*data) : nullptr);
}
