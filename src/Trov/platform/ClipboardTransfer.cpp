/*
 * Plans which formats to fetch from an offer, drains each one's pipe within a size limit and a
 * time limit, and gathers the pieces in a Result that becomes a ClipboardContent. For the other
 * direction it turns a QMimeData into an Offer, which ClipboardChannel holds back until the end of
 * the event loop turn. Plan and take() share the step names: a hint of "secret" ends the read, so
 * its step has to come before the content.
 */
#include "ClipboardTransfer.h"

#include <QMimeData>

#include <algorithm>

#include <unistd.h>

#include <cerrno>

namespace ClipboardTransfer {

namespace {

// Text formats in the order they are taken; the last one is Latin-1.
const QList<QByteArray> textTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

} // namespace

ClipboardContent Result::toContent() const
{
    ClipboardContent content;
    content.outcome = outcome;
    content.failure = failure;
    // An empty clipboard is a successful read with null data, so `owned` is checked as well as the
    // outcome.
    if (outcome != ClipboardContent::Outcome::read || !owned) return content;
    auto mimeData = std::make_shared<QMimeData>();
    for (const QString& marker : markers) mimeData->setData(marker, QByteArray());
    for (const auto& [format, bytes] : data) mimeData->setData(format, bytes);
    content.data = std::move(mimeData);
    content.oversized = oversized;
    return content;
}

Plan Plan::make(const QList<QByteArray>& offered, ClipboardPurpose purpose, const QStringList& imageTypes)
{
    Plan plan;
    for (const QString& marker : ClipboardFormats::markers)
        if (offered.contains(marker.toUtf8())) plan.markers.append(marker);
    // At most one text step is planned, for the first type in textTypes on offer, and it is stored
    // as "text/plain" whichever type that was.
    const auto addText = [&] {
        for (const QByteArray& type : textTypes) {
            if (!offered.contains(type)) continue;
            plan.steps.append({ClipboardFormats::text, type, ClipboardLimits::text});
            return;
        }
    };
    if (purpose == ClipboardPurpose::plainText) {
        addText();
        return plan;
    }
    // Concealed content is not read at all; the hint is read first, and "secret" ends the read.
    if (!plan.markers.isEmpty()) return plan;
    const QByteArray hint = ClipboardFormats::hint.toUtf8();
    if (offered.contains(hint)) plan.steps.append({ClipboardFormats::hint, hint, ClipboardLimits::hint});
    QByteArray image = offered.contains(ClipboardFormats::png.toUtf8()) ? ClipboardFormats::png.toUtf8() : QByteArray();
    // Without PNG the owner's order decides, not that of imageTypes: with BMP offered before JPEG
    // and both listed, BMP is fetched.
    for (const QByteArray& type : offered) {
        if (!image.isEmpty()) break;
        if (imageTypes.contains(QString::fromUtf8(type))) image = type;
    }
    if (!image.isEmpty()) plan.steps.append({QString::fromUtf8(image), image, ClipboardLimits::image});
    const QByteArray files = ClipboardFormats::uriList.toUtf8();
    if (offered.contains(files)) plan.steps.append({ClipboardFormats::uriList, files, ClipboardLimits::text});
    addText();
    return plan;
}

PipeReader::PipeReader(int fd, qsizetype limit, QObject* parent)
    : QObject(parent)
    , m_fd(fd)
    , m_limit(limit)
    , m_notifier(fd, QSocketNotifier::Read)
{
    m_answer.setSingleShot(true);
    m_answer.setInterval(answerTimeout);
    connect(&m_answer, &QTimer::timeout, this, [this] { end(Ending::timedOut); });
    connect(&m_notifier, &QSocketNotifier::activated, this, &PipeReader::drain);
    m_answer.start();
}

PipeReader::~PipeReader() { closeFd(); }

void PipeReader::closeFd()
{
    if (m_fd < 0) return;
    // The notifier is turned off before the close, so it never watches a descriptor number that is
    // closed or already reused.
    m_notifier.setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
}

// The single way out for every ending. Closing the pipe and stopping the timer before the signal
// means `ended` comes once, and partial bytes are dropped unless the content is complete.
void PipeReader::end(Ending ending)
{
    closeFd();
    m_answer.stop();
    if (ending != Ending::complete) bytes.clear();
    Q_EMIT ended(ending);
}

void PipeReader::drain()
{
    // As much as a pipe holds; a buffer sized for the limit would hold a megabyte for every
    // short text. One more byte than the limit tells a larger content apart.
    char piece[64 * 1024];
    // Never zero, because going over the limit ends the reader. With a limit of 64 and 60 bytes
    // held, up to 5 more are read, and the fifth proves the content too large.
    const qsizetype room = m_limit + 1 - bytes.size();
    const ssize_t got = ::read(m_fd, piece, size_t(std::min<qsizetype>(room, sizeof piece)));
    if (got < 0) {
        // Nothing to read yet or an interrupted call is no failure: the notifier fires again,
        // while the answer timer keeps running.
        if (errno != EAGAIN && errno != EINTR) end(Ending::broken);
        return;
    }
    if (got == 0) {
        bytes.squeeze();
        return end(Ending::complete);
    }
    bytes.append(piece, got);
    if (bytes.size() > m_limit) return end(Ending::oversized);
    // Restarted after each piece, so the timeout limits the silence between pieces and not the
    // whole transfer.
    m_answer.start();
}

StepOutcome take(Result& result, const Step& step, PipeReader::Ending ending, QByteArray bytes)
{
    switch (ending) {
    case PipeReader::Ending::timedOut: return StepOutcome::timedOut;
    case PipeReader::Ending::broken: return StepOutcome::next; // the owner refused this format
    case PipeReader::Ending::oversized: result.oversized.append(step.name); return StepOutcome::next;
    case PipeReader::Ending::complete: break;
    }
    // Latin-1 bytes above 127 take two bytes in UTF-8: 600000 of them become 1200000, past the
    // text limit though the pipe stayed within it. Hence the second size check.
    if (step.mimeType == textTypes.last()) bytes = QString::fromLatin1(bytes).toUtf8();
    if (bytes.size() > step.limit) {
        result.oversized.append(step.name);
        return StepOutcome::next;
    }
    // Worked out before the bytes are moved away. The hint is stored even when it is "secret", so
    // the receiver can see why nothing follows.
    const bool secret = step.name == ClipboardFormats::hint && bytes.trimmed() == "secret";
    result.data.append({step.name, std::move(bytes)});
    return secret ? StepOutcome::done : StepOutcome::next;
}

std::shared_ptr<const Offer> offerOf(const QMimeData& data)
{
    auto offer = std::make_shared<Offer>();
    const QStringList formats = data.formats();
    for (const QString& format : formats) {
        const QByteArray bytes = data.data(format);
        // Text is added below under all its names. Qt's internal formats, such as the decoded
        // image, mean nothing to other programs.
        if (format == ClipboardFormats::text || format.startsWith(QStringLiteral("application/x-qt"))) continue;
        // Empty formats are left out, except markers, which are empty by design.
        if (bytes.isEmpty() && !ClipboardFormats::markers.contains(format)) continue;
        offer->append({format.toUtf8(), bytes});
    }
    if (data.hasText()) {
        const QByteArray text = data.text().toUtf8();
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
            offer->append({QByteArray(type), text});
    }
    return offer;
}

} // namespace ClipboardTransfer

void ClipboardChannel::setSelection(std::shared_ptr<const ClipboardTransfer::Offer> content)
{
    m_pending = std::move(content);
    // A zero timer is already waiting and will pick up the newer content, so emptying and then
    // setting leads to one offer.
    if (m_isPending) return;
    m_isPending = true;
    QTimer::singleShot(0, this, &ClipboardChannel::offerPending);
}

void ClipboardChannel::offerPending()
{
    // The timer still fires after a direct call has made the offer and then finds nothing to do.
    // The flag is needed beside the pointer because a null pointer is a valid request to empty the
    // clipboard.
    if (!m_isPending) return;
    m_isPending = false;
    offer(std::exchange(m_pending, {}));
}
