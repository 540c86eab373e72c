#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>

class QMimeData;

// How much of each format a read of the clipboard takes at most. A larger offer is not read on
// (the owner may stream without end) and is reported as oversized instead.
namespace ClipboardLimits {
// Text and file lists: a text of this size, sealed and base64-encoded (a third more), still fits
// the 2 MiB content of a synced row and one realtime frame, and the history file stays small
// enough to be rewritten on every change.
inline constexpr qsizetype text = 1024 * 1024;
// Pictures, in the format offered: the uncompressed picture of a 5K screen still fits.
inline constexpr qsizetype image = 64 * 1024 * 1024;
// The password managers' hint is one short word.
inline constexpr qsizetype hint = 64;
} // namespace ClipboardLimits

// The formats a read looks for, as both ways of reading name them.
namespace ClipboardFormats {
inline const QString png = QStringLiteral("image/png");
inline const QString text = QStringLiteral("text/plain");
inline const QString uriList = QStringLiteral("text/uri-list");
// The password managers' hint ("secret" keeps content out of clipboard histories).
inline const QString hint = QStringLiteral("x-kde-passwordManagerHint");
// Markers of concealed or transient content, which is not captured.
inline const QStringList markers = {QStringLiteral("org.nspasteboard.ConcealedType"),
                                    QStringLiteral("org.nspasteboard.TransientType")};
} // namespace ClipboardFormats

// What a read of the clipboard fetches. For capture: the markers of concealed content, the password
// managers' hint, one picture (PNG when offered), the file list and the text (as UTF-8
// "text/plain"), and nothing but the markers of content marked concealed. For plain paste: the
// markers and the text, concealed or not.
enum class ClipboardPurpose { capture, plainText };

// The clipboard's content as one read found it.
struct ClipboardContent {
    enum class Outcome {
        read,       // `data` is what was on offer (null when the clipboard is empty)
        superseded, // the clipboard changed while it was read; `data` is null
        failed,     // the owner did not answer in time or the read broke off; `data` is null
    };

    std::shared_ptr<const QMimeData> data;
    // Formats on offer that are larger than their limit; they are not in `data`.
    QStringList oversized;
    Outcome outcome = Outcome::read;
    QString failure; // why, when failed

    // What a read of this content would have found, with the same selection and limits.
    static ClipboardContent fromMimeData(const QMimeData* source, ClipboardPurpose purpose);
};

// The system clipboard with a change counter that rises on every change of owner or
// content, our own writes included (each counts once).
class Clipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual quint64 changeCount() const = 0;
    // True when every change is announced through changed(), so nobody needs to poll.
    virtual bool announcesChanges() const = 0;
    // Reads the current content without blocking the calling thread, however its owner behaves.
    virtual QCoro::Task<ClipboardContent> read(ClipboardPurpose purpose) = 0;
    // Replaces the content (takes ownership); null empties the clipboard.
    virtual void setMimeData(QMimeData* data) = 0;

Q_SIGNALS:
    // Emitted after the counter has risen.
    void changed();
};
