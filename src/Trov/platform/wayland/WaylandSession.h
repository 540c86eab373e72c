#pragma once

#include "platform/ClipboardTransfer.h"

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

// A connection of our own to the compositor, independent of Qt's platform plugin, with its events
// handled on a worker thread: the seat's clipboard through data-control, the toplevel windows and
// a virtual keyboard, as far as the compositor offers them. Created and used on the main thread;
// signals arrive there.
class WaylandSession final : public ClipboardChannel {
    Q_OBJECT
public:
    // Null when no compositor answers at `display` (empty: $WAYLAND_DISPLAY).
    static std::unique_ptr<WaylandSession> connectTo(const QByteArray& display);
    ~WaylandSession() override;

    const WaylandGlobals& globals() const { return m_globals; }
    bool isConnected() const;

    // A capture read of another program's content is started when the compositor announces it,
    // before anyone asks, with the picture formats this program decodes.
    QCoro::Task<ClipboardTransfer::Result> read(ClipboardPurpose purpose, QStringList imageTypes) override;
    // The application id of the activated toplevel.
    std::optional<QString> activeApplication() const;
    // Creates the virtual keyboard now. On a seat without a keyboard the first one makes the
    // seat a keyboard seat, and clients take a while to listen to it: keys sent at once are lost.
    void prepareKeyboard();
    // Presses Ctrl+V on the virtual keyboard, after the clipboard content set before.
    void sendPaste();
    // The MIME type that marks Trov's own offers of this process.
    QByteArray ownMarker() const { return m_ownMarker; }

protected:
    void offer(std::shared_ptr<const ClipboardTransfer::Offer> content) override;

private:
    class Worker;
    friend class Worker;
    WaylandSession() = default;

    WaylandGlobals m_globals;
    QByteArray m_ownMarker;
    QStringList m_imageTypes;
    wl_display* m_display = nullptr;
    QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
    mutable QMutex m_activeMutex;
    std::optional<QString> m_activeApplication;
};
