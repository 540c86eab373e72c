#include "WaylandClipboard.h"

#include "platform/wayland/WaylandSession.h"

#include <QCoroFuture>
#include <QMimeData>
#include <QPointer>

namespace {

// Every format of `data` with its bytes, text also under the names X11 and GTK programs ask for.
std::shared_ptr<const WaylandSourceContent> contentOf(const QMimeData& data)
{
    auto content = std::make_shared<WaylandSourceContent>();
    const QStringList formats = data.formats();
    for (const QString& format : formats) {
        const QByteArray bytes = data.data(format);
        if (format == ClipboardFormats::text || format.startsWith(QStringLiteral("application/x-qt"))) continue;
        if (bytes.isEmpty() && !ClipboardFormats::markers.contains(format)) continue;
        content->append({format.toUtf8(), bytes});
    }
    if (data.hasText()) {
        const QByteArray text = data.text().toUtf8();
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
            content->append({QByteArray(type), text});
    }
    return content;
}

} // namespace

WaylandClipboard::WaylandClipboard(WaylandSession& session, QObject* parent)
    : Clipboard(parent)
    , m_session(session)
{
    connect(&m_session, &WaylandSession::selectionChanged, this, [this](bool own) {
        // Trov's own offers and emptyings were counted when they were made.
        if (own) return;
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
    const WaylandReadResult result = co_await m_session.read(purpose);
    ClipboardContent content;
    content.outcome = result.outcome;
    content.failure = result.failure;
    if (result.outcome != ClipboardContent::Outcome::read || !result.owned) co_return content;
    auto data = std::make_shared<QMimeData>();
    for (const QString& marker : result.markers) data->setData(marker, QByteArray());
    for (const auto& [format, bytes] : result.data) data->setData(format, bytes);
    content.data = std::move(data);
    content.oversized = result.oversized;
    co_return content;
}

void WaylandClipboard::setMimeData(QMimeData* data)
{
    m_own.reset(data);
    m_clearing = !data;
    announce();
    m_session.setSelection(data ? contentOf(*data) : nullptr);
}
