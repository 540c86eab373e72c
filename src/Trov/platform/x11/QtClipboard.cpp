/*
 * Connects the clipboard interface to Qt and, on X11, to a separate reader. Qt's change signal
 * raises the count, cancels reads still running and is passed on. A read is served from Qt when
 * this process owns the content or no reader exists; otherwise it runs on a single worker thread
 * and the coroutine resumes with its result. Each such read shares an atomic flag with the object,
 * which is how a change or the destructor stops it.
 */
#include "QtClipboard.h"

#include "platform/x11/X11ClipboardReader.h"
#include "platform/x11/X11Connection.h"

#include <QClipboard>
#include <QCoroFuture>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

bool serverHasXFixes()
{
    xcb_connection_t* connection = X11Connection::connection();
    if (!connection) return false;
    static constexpr char name[] = "XFIXES";
    // The length leaves out the terminating NUL: the array has 7 bytes, the extension name 6.
    const auto cookie = xcb_query_extension(connection, sizeof(name) - 1, name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply && reply->present;
    free(reply);
    return present;
}

ClipboardContent contentOf(const X11ClipboardReader::Result& result)
{
    ClipboardContent content;
    switch (result.outcome) {
    case X11ClipboardReader::Result::Outcome::cancelled:
        content.outcome = ClipboardContent::Outcome::superseded;
        return content;
    case X11ClipboardReader::Result::Outcome::failed:
        content.outcome = ClipboardContent::Outcome::failed;
        content.failure = result.failure;
        return content;
    case X11ClipboardReader::Result::Outcome::read: break;
    }
    // With no owner, data stays unset; an owner offering nothing readable still yields an empty
    // QMimeData.
    if (!result.owned) return content;
    auto data = std::make_shared<QMimeData>();
    for (const QString& marker : result.markers) data->setData(marker, QByteArray());
    for (const auto& [format, bytes] : result.data) data->setData(format, bytes);
    content.data = std::move(data);
    content.oversized = result.oversized;
    return content;
}

} // namespace

QtClipboard::QtClipboard(QObject* parent)
    : Clipboard(parent)
    , m_announcesChanges(serverHasXFixes())
{
    for (const QByteArray& type : QImageReader::supportedMimeTypes()) m_imageTypes.append(QString::fromLatin1(type));
    m_worker.setMaxThreadCount(1);
    // Other platforms (offscreen) keep the clipboard in this process.
    if (X11Connection::connection()) m_reader = std::make_shared<X11ClipboardReader>(qgetenv("DISPLAY"));
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard) return;
        // Count and cancellation come before the signal, so a slot that starts a new read sees the
        // new count and does not get its own read cancelled.
        ++m_changeCount;
        cancelReads();
        Q_EMIT changed();
    });
}

QtClipboard::~QtClipboard()
{
    // Flags are set before the wait, so a read waiting for the owner gives up at its next look at
    // the flag instead of running to its timeout.
    cancelReads();
    m_worker.waitForDone();
}

void QtClipboard::cancelReads()
{
    for (const auto& cancelled : std::as_const(m_readsInFlight)) cancelled->store(true);
    m_readsInFlight.clear();
}

QCoro::Task<ClipboardContent> QtClipboard::read(ClipboardPurpose purpose)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Our own content is at hand; asking the X server for it would only come back to us.
    if (clipboard->ownsClipboard() || !m_reader)
        co_return ClipboardContent::fromMimeData(clipboard->mimeData(QClipboard::Clipboard), purpose);
    // The object may be destroyed while the coroutine is suspended, so members are touched
    // afterwards only through this pointer. The worker's lambda holds its own references to the
    // reader and the flag.
    QPointer<QtClipboard> self(this);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_readsInFlight.append(cancelled);
    QFuture<X11ClipboardReader::Result> reading =
        QtConcurrent::run(&m_worker, [reader = m_reader, purpose, imageTypes = m_imageTypes, cancelled] {
            return reader->read(purpose, imageTypes, *cancelled, X11ClipboardReader::Timeouts{});
        });
    const X11ClipboardReader::Result result = co_await reading;
    // Finds nothing to remove if a change has already emptied the list.
    if (self) m_readsInFlight.removeOne(cancelled);
    co_return contentOf(result);
}

void QtClipboard::setMimeData(QMimeData* data)
{
    if (data)
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    else
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}
