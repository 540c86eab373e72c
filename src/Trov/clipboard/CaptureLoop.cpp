/*
 * Turns clipboard changes into history entries and outgoing items. poll() compares the change
 * counter and starts runPass(), which awaits checkClipboard() and then polls again.
 * checkClipboard() reads the content and settles on one kind, trying image, then file, then text,
 * and records it locally before handing it to Outgoing. m_passRunning keeps poll() from starting a
 * pass while another pass or the initial read is suspended. Each coroutine holds a QPointer to the
 * loop, because the loop can be destroyed during an await.
 */
#include "CaptureLoop.h"

#include "settings/Config.h"
#include "diag/DiagLog.h"
#include "diag/Log.h"
#include "history/HistoryStore.h"
#include "clipboard/ImageData.h"
#include "sync/Outgoing.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"

#include <QFileInfo>
#include <QImageReader>
#include <QBuffer>
#include <QMimeData>
#include <QPointer>

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds pollInterval{500};

QString kindField(HistoryItemKind kind) { return historyItemKindName(kind); }

void recordSkipped(const QUuid& capture, HistoryItemKind kind)
{
    DiagLog::engine().submit(
        QStringLiteral("clip.capture.skipped"), DiagLevel::info, capture,
        {{QStringLiteral("kind"), kindField(kind)}, {QStringLiteral("reason"), QStringLiteral("capture_settings")}});
}

// Asks the image reader for the size instead of decoding into a QImage. An unknown size becomes 0
// x 0, because a default QSize would put -1 x -1 into the history and the diagnostics.
QSize imageSize(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    return size.isValid() ? size : QSize(0, 0);
}

} // namespace

CaptureLoop::CaptureLoop(const Config& config, HistoryStore& history, Clipboard& clipboard,
                         const ActiveWindow& activeWindow, Outgoing& outgoing, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_history(history)
    , m_clipboard(clipboard)
    , m_activeWindow(activeWindow)
    , m_outgoing(outgoing)
{
    // Whatever the clipboard holds at creation is never captured.
    m_lastClipboardChangeCount = m_clipboard.changeCount();
    // An announced change is taken as soon as control returns to the event loop. The poll is
    // only for clipboards that do not announce their changes (an X server without XFixes).
    m_poll.setInterval(pollInterval);
    connect(&m_poll, &QTimer::timeout, this, &CaptureLoop::poll);
    connect(&m_clipboard, &Clipboard::changed, this, &CaptureLoop::poll, Qt::QueuedConnection);
    readInitialContent();
}

QCoro::Task<> CaptureLoop::readInitialContent()
{
    // Its text is what the first copy must differ from. The read counts as a pass, so that a change
    // meanwhile waits for it and is then taken as a change.
    QPointer<CaptureLoop> self(this);
    m_passRunning = true;
    const ClipboardContent content = co_await m_clipboard.read(ClipboardPurpose::capture);
    if (!self) co_return;
    m_passRunning = false;
    if (content.data && content.data->hasText()) m_lastClipboardContent = content.data->text();
    // If monitoring was started during the read, its own poll returned early because of
    // m_passRunning; this call makes up for it. Before monitoring starts it does nothing.
    poll();
}

CaptureSettings CaptureLoop::currentCaptureSettings() const
{
    return CaptureSettings{.text = m_config.captureText(),
                           .images = m_config.captureImages(),
                           .files = m_config.captureFiles(),
                           .excludedBundleIDs = m_config.excludedBundleIDs()};
}

void CaptureLoop::startClipboardMonitoring()
{
    m_running = true;
    if (m_clipboard.announcesChanges())
        m_poll.stop();
    else
        m_poll.start();
    // The counter is not followed while stopped, so a change made in that time still differs here
    // and its content is taken now.
    poll();
}

// Does not cancel a pass that is already under way: that pass still records and sends its content,
// and only the poll after it returns early.
void CaptureLoop::stop()
{
    m_running = false;
    m_poll.stop();
}

void CaptureLoop::poll()
{
    if (!m_running || m_passRunning) return;
    const quint64 count = m_clipboard.changeCount();
    if (count == m_lastClipboardChangeCount) return;
    // Stored before the read, so a change during the pass differs again and gets its own pass.
    // With 7 stored and the counter at 9, one pass takes the current content and stores 9. A
    // failed read is not retried until the counter moves again.
    m_lastClipboardChangeCount = count;
    runPass();
}

QCoro::Task<> CaptureLoop::runPass()
{
    QPointer<CaptureLoop> self(this);
    m_passRunning = true;
    co_await checkClipboard();
    if (!self) co_return;
    // Must be cleared before the poll below, which would otherwise return at once. passFinished()
    // was emitted earlier, inside checkClipboard(), so a directly connected slot still sees
    // isPassRunning() as true.
    m_passRunning = false;
    // Changes made while the pass ran are taken together now.
    poll();
}

QCoro::Task<> CaptureLoop::checkClipboard()
{
    QPointer<CaptureLoop> self(this);
    // The active application, settings and device name are taken before the read suspends, so the
    // content is judged by the state at the start of the pass, not by whatever is in front when a
    // slow read ends.
    const std::optional<QString> frontmost = m_activeWindow.applicationId();
    const CaptureSettings settings = currentCaptureSettings();
    // One id for the whole pass: it links the capture records with those Outgoing writes for the
    // same item.
    const QUuid capture = QUuid::createUuid();
    const QString device = m_config.deviceName();
    // Also called after uploads, when the loop may be gone; the check on self then leaves out the
    // signal.
    const auto finished = [&] {
        if (self) Q_EMIT passFinished();
    };

    const ClipboardContent content = co_await m_clipboard.read(ClipboardPurpose::capture);
    if (!self) co_return;
    if (content.outcome == ClipboardContent::Outcome::failed) {
        Trov::log(QStringLiteral("Clipboard not captured: ") + content.failure);
        DiagLog::engine().submit(QStringLiteral("clip.capture.failed"), DiagLevel::warning, capture,
                                 {{QStringLiteral("stage"), QStringLiteral("read")}});
        co_return finished();
    }
    // Superseded reads leave no data: the newer change gets a pass of its own.
    const QMimeData* data = content.data.get();
    // An offer over its limit was not read: it is skipped, and said to be too large unless this
    // kind of content would have been skipped anyway.
    const auto refusedAsOversized = [&](const QString& formatPrefix, HistoryItemKind kind, const QString& what,
                                        qsizetype limit) {
        const bool over = std::any_of(content.oversized.begin(), content.oversized.end(),
                                      [&](const QString& format) { return format.startsWith(formatPrefix); });
        if (!over) return false;
        if (!shouldCaptureClipboard(kind, frontmost, settings)) {
            recordSkipped(capture, kind);
            return true;
        }
        // The limit is in bytes and is shown in whole MiB: 5242880 / 1048576 gives 5.
        Trov::log(QStringLiteral("Clipboard %1 larger than %2 MiB not captured").arg(what).arg(limit / (1024 * 1024)));
        DiagLog::engine().submit(
            QStringLiteral("clip.capture.skipped"), DiagLevel::info, capture,
            {{QStringLiteral("kind"), kindField(kind)}, {QStringLiteral("reason"), QStringLiteral("too_large")}});
        return true;
    };

    const QStringList formats = data ? data->formats() : QStringList();
    // This comes before the kinds are tried, so ignored content leaves no history entry, no
    // diagnostic record and no message about its size.
    if (!data || HistoryStore::shouldIgnorePasteboard(data, formats)) co_return finished();

    // Image goes first, so a picture offered together with text or a URL is captured as a picture
    // only. If its kind is switched off the pass ends and does not fall back to the other formats.
    // A picture that cannot be converted gives nothing here and the later kinds are tried.
    if (auto image = getImageData(data, formats)) {
        if (!shouldCaptureClipboard(HistoryItemKind::image, frontmost, settings)) {
            recordSkipped(capture, HistoryItemKind::image);
            co_return finished();
        }
        const QSize size = imageSize(image->png);
        DiagLog::engine().submit(QStringLiteral("clip.capture"), DiagLevel::info, capture,
                                 {{QStringLiteral("kind"), QStringLiteral("image")},
                                  {QStringLiteral("bytes"), image->png.size()},
                                  {QStringLiteral("mime"), image->mimeType},
                                  {QStringLiteral("w"), size.width()},
                                  {QStringLiteral("h"), size.height()}});
        // Recorded before the upload is awaited, so the local entry does not depend on whether the
        // item can be sent.
        m_history.recordImage(image->png, QSizeF(size), device);
        co_await m_outgoing.uploadImage(image->png, image->mimeType, image->ext, capture);
        co_return finished();
    }
    // Checked only once no image was obtained: an oversized image/tiff beside a readable image/png
    // does not stop the PNG from being captured.
    if (refusedAsOversized(QStringLiteral("image/"), HistoryItemKind::image, QStringLiteral("picture"),
                           ClipboardLimits::image))
        co_return finished();

    if (refusedAsOversized(ClipboardFormats::uriList, HistoryItemKind::file, QStringLiteral("file list"),
                           ClipboardLimits::text))
        co_return finished();
    const QList<QUrl> urls = formats.contains(ClipboardFormats::uriList) ? data->urls() : QList<QUrl>();
    // The first URL alone decides and is the one recorded. If it is not a local file, the content
    // is treated as text below.
    if (!urls.isEmpty() && urls.first().isLocalFile()) {
        if (!shouldCaptureClipboard(HistoryItemKind::file, frontmost, settings)) {
            recordSkipped(capture, HistoryItemKind::file);
            co_return finished();
        }
        const QUrl url = urls.first();
        DiagLog::engine().submit(QStringLiteral("clip.capture"), DiagLevel::info, capture,
                                 {{QStringLiteral("kind"), QStringLiteral("file")},
                                  {QStringLiteral("ext"), fileExtension(QFileInfo(url.toLocalFile()).fileName())}});
        m_history.recordFile(url.toLocalFile(), device);
        co_await m_outgoing.uploadFile(url, capture);
        co_return finished();
    }

    if (refusedAsOversized(ClipboardFormats::text, HistoryItemKind::text, QStringLiteral("text"),
                           ClipboardLimits::text))
        co_return finished();
    const QString text = formats.contains(ClipboardFormats::text) ? data->text() : QString();
    // Text of nothing but white space is dropped, but other text is kept with its surrounding
    // spaces.
    if (text.trimmed().isEmpty()) co_return finished();
    if (!shouldCaptureClipboard(HistoryItemKind::text, frontmost, settings)) {
        // Remembered although skipped, so the same text copied again counts as a repeat even if
        // the settings allow text by then.
        m_lastClipboardContent = text;
        recordSkipped(capture, HistoryItemKind::text);
        co_return finished();
    }
    // Images and files leave the remembered text alone: after "a", a picture and "a" again, the
    // second "a" is still a repeat.
    if (text == m_lastClipboardContent) co_return finished();
    DiagLog::engine().submit(
        QStringLiteral("clip.capture"), DiagLevel::info, capture,
        {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("bytes"), text.toUtf8().size()}});
    m_history.recordText(text, device);
    // Set before the push suspends; afterwards the loop may be gone, or a newer value set in the
    // meantime would be overwritten.
    m_lastClipboardContent = text;
    co_await m_outgoing.pushToServer(text, capture);
    finished();
}
