#pragma once

#include "platform/Clipboard.h"

#include <QCoroTask>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>

// Reading the clipboard from an owner that hands each format over through a pipe, and offering
// Trov's own content, as the Wayland compositor and GNOME Shell both do it.
namespace ClipboardTransfer {

// How long the owner may take for each piece of its answer, and for the whole read.
inline constexpr std::chrono::milliseconds answerTimeout{3000};
inline constexpr std::chrono::milliseconds readTimeout{10000};
// The most written to a reader's pipe at once.
inline constexpr qsizetype pieceSize = 1024 * 1024;

// One read of the clipboard as plain values (the main thread makes the QMimeData).
struct Result {
    ClipboardContent::Outcome outcome = ClipboardContent::Outcome::read;
    QString failure;
    bool owned = false; // the clipboard holds something
    QStringList markers;
    QList<QPair<QString, QByteArray>> data;
    QStringList oversized;

    ClipboardContent toContent() const;
};

// One format to fetch: the name it is stored under, the MIME type asked for, and its limit.
struct Step {
    QString name;
    QByteArray mimeType;
    qsizetype limit;
};

// What a read fetches of an offer, with the same selection and limits as on X11: the markers of
// concealed content (and nothing else then), the hint, one picture (PNG, else the first of
// `imageTypes` in the owner's order), the file list and the text; for plain paste the text only.
struct Plan {
    QStringList markers;
    QList<Step> steps;
    static Plan make(const QList<QByteArray>& offered, ClipboardPurpose purpose, const QStringList& imageTypes);
};

// A pipe's read end, drained on the event loop of the thread it lives on; owns the descriptor.
class PipeReader : public QObject {
    Q_OBJECT
public:
    PipeReader(int fd, qsizetype limit, QObject* parent = nullptr);
    ~PipeReader() override;

    enum class Ending { complete, oversized, broken, timedOut };
    QByteArray bytes;

Q_SIGNALS:
    void ended(ClipboardTransfer::PipeReader::Ending ending);

private:
    void closeFd();
    void end(Ending ending);
    void drain();

    int m_fd;
    const qsizetype m_limit;
    QSocketNotifier m_notifier;
    QTimer m_answer;
};

// How a step's pipe ended, taken into `result`: `next` goes on with the following step.
enum class StepOutcome { next, done, timedOut };
StepOutcome take(Result& result, const Step& step, PipeReader::Ending ending, QByteArray bytes);

// Trov's content as an owner offers it: every format with its bytes, text also under the names X11
// and GTK programs ask for.
using Offer = QList<QPair<QByteArray, QByteArray>>;
std::shared_ptr<const Offer> offerOf(const QMimeData& data);

} // namespace ClipboardTransfer

// The party that owns the clipboard for Trov and tells it of every change: the compositor's
// data-control device, or GNOME Shell through Trov's extension.
class ClipboardChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Reads the current offer as ClipboardTransfer::Plan chooses; `imageTypes` are the picture
    // formats the program decodes.
    virtual QCoro::Task<ClipboardTransfer::Result> read(ClipboardPurpose purpose, QStringList imageTypes) = 0;
    // Makes Trov the clipboard's owner with this content, served until another owner replaces it;
    // null empties the clipboard. Of several calls in one turn of the event loop (empty, then set,
    // as a pick does) only the last is offered.
    void setSelection(std::shared_ptr<const ClipboardTransfer::Offer> content);

Q_SIGNALS:
    // The clipboard changed; `own` when the new content is Trov's own offer.
    void selectionChanged(bool own);
    // The channel went away; nothing more is seen (the log says why).
    void ended(const QString& why);

protected:
    // Offers this content (null: empties the clipboard) now.
    virtual void offer(std::shared_ptr<const ClipboardTransfer::Offer> content) = 0;
    // Offers what setSelection() left for the end of this turn now: a paste must find it there.
    void offerPending();

private:
    std::shared_ptr<const ClipboardTransfer::Offer> m_pending;
    bool m_isPending = false;
};
