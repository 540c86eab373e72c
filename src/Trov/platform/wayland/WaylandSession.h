#pragma once

#include "platform/Clipboard.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QThread;
struct wl_display;

// What the compositor offers beyond the core protocol, as a probe or a session found it.
struct WaylandGlobals {
    // "ext_data_control_manager_v1", "zwlr_data_control_manager_v1" (with its version) or empty.
    QString dataControl;
    bool toplevels = false;       // zwlr_foreign_toplevel_manager_v1
    bool virtualKeyboard = false; // zwp_virtual_keyboard_manager_v1
    bool serverDecorations = false; // zxdg_decoration_manager_v1: the compositor draws window frames
    bool seat = false;

    bool hasDataControl() const { return !dataControl.isEmpty() && seat; }
    // Connects to `display` (empty: $WAYLAND_DISPLAY), lists the globals and disconnects; absent
    // when no compositor answers.
    static std::optional<WaylandGlobals> probe(const QByteArray& display);
};

// One read of the clipboard through data-control, as plain values (the main thread makes the
// QMimeData).
struct WaylandReadResult {
    ClipboardContent::Outcome outcome = ClipboardContent::Outcome::read;
    QString failure;
    bool owned = false; // the clipboard holds something
    QStringList markers;
    QList<QPair<QString, QByteArray>> data;
    QStringList oversized;
};

// Content Trov serves as the clipboard's owner: every MIME type it offers with its bytes.
using WaylandSourceContent = QList<QPair<QByteArray, QByteArray>>;

// A connection of our own to the compositor, independent of Qt's platform plugin, with its events
// handled on a worker thread: the seat's clipboard through data-control, the toplevel windows and
// a virtual keyboard, as far as the compositor offers them. Created and used on the main thread;
// signals arrive there.
class WaylandSession : public QObject {
    Q_OBJECT
public:
    // Null when no compositor answers at `display` (empty: $WAYLAND_DISPLAY).
    static std::unique_ptr<WaylandSession> connectTo(const QByteArray& display);
    ~WaylandSession() override;

    const WaylandGlobals& globals() const { return m_globals; }
    bool isConnected() const;

    // Reads the clipboard with the same selection and limits as on X11; of pictures PNG, else the
    // first format offered that the program decodes. A capture read of another program's content
    // started when the compositor announced it, before anyone asked.
    QFuture<WaylandReadResult> read(ClipboardPurpose purpose);
    // Makes Trov the clipboard's owner with this content, served until another owner replaces it;
    // null empties the clipboard. Of several calls in one turn of the event loop (empty, then set,
    // as a pick does) only the last is offered.
    void setSelection(std::shared_ptr<const WaylandSourceContent> content);
    // The application id of the activated toplevel.
    std::optional<QString> activeApplication() const;
    // Creates the virtual keyboard now. On a seat without a keyboard the first one makes the
    // seat a keyboard seat, and clients take a while to listen to it: keys sent at once are lost.
    void prepareKeyboard();
    // Presses Ctrl+V on the virtual keyboard, after the clipboard content set before.
    void sendPaste();
    // The MIME type that marks Trov's own offers of this process.
    QByteArray ownMarker() const { return m_ownMarker; }

Q_SIGNALS:
    // The clipboard changed; `own` when the new content is an offer of this process.
    void selectionChanged(bool own);
    // The compositor went away or ended the clipboard device; nothing more is seen.
    void ended(const QString& why);

private:
    class Worker;
    friend class Worker;
    WaylandSession() = default;
    void offerSelection();

    WaylandGlobals m_globals;
    QByteArray m_ownMarker;
    QStringList m_imageTypes;
    wl_display* m_display = nullptr;
    QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
    std::shared_ptr<const WaylandSourceContent> m_pendingSelection;
    bool m_selectionPending = false;
    mutable QMutex m_activeMutex;
    std::optional<QString> m_activeApplication;
};
