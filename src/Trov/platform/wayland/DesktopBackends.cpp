/*
 * Chooses at start which clipboard, active-window, key-injection and shortcut implementations run
 * in the current session. choosePlatform() works first, through environment variables that Qt
 * reads when the application object is created. choose() then tries the compositor's data-control,
 * GNOME Shell and X11 in that order, and the first that works supplies the parts. Each outcome
 * also records log lines and a DesktopSupport value, kept in a global that the rest of the program
 * reads through current().
 */
#include "DesktopBackends.h"

#include "platform/gnome/GnomeShell.h"
#include "platform/portal/PortalGlobalShortcuts.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandDesktop.h"
#include "platform/wayland/WaylandSession.h"
#include "platform/x11/QtClipboard.h"
#include "platform/x11/X11ActiveWindow.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11GlobalShortcuts.h"
#include "platform/x11/XTestKeyInjector.h"

#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>

namespace {

// Holds the struct's default values until choose() sets it, which it does on each of its three
// ways out.
DesktopSupport g_support;

const QString portalShortcutsPath =
    QStringLiteral("Shortcuts: handed to the desktop through its portal (org.freedesktop.portal.GlobalShortcuts)");
const QString desktopBoundShortcutsPath =
    QStringLiteral("Shortcuts: none taken by Trov; bind trov --paste-menu, --toggle-panel, --paste-plain and "
                   "--clear-history in the desktop's settings");

QByteArray waylandDisplay() { return qgetenv("WAYLAND_DISPLAY"); }

// In a Wayland session no client may grab keys: the desktop's portal takes them where it offers to,
// else the actions are bound in the desktop's settings. Whether the portal takes them.
bool chooseWaylandShortcuts(DesktopBackends& backends, QObject* owner)
{
    // Asking the portal can start it and can block for some seconds, so the answer is kept and
    // used for the object, the log line and the return value.
    const bool portal = PortalGlobalShortcuts::isOffered(QDBusConnection::sessionBus());
    if (portal)
        backends.shortcuts = new PortalGlobalShortcuts(QDBusConnection::sessionBus(), owner);
    else
        backends.shortcuts = new X11GlobalShortcuts(owner);
    backends.shortcutsPath = portal ? portalShortcutsPath : desktopBoundShortcutsPath;
    return portal;
}

bool gnomeDesktop()
{
    // The variable is a colon-separated list, so "ubuntu:GNOME" counts; the name is compared whole
    // and with regard to case.
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':')).contains(QStringLiteral("GNOME"));
}

} // namespace

const DesktopSupport& DesktopSupport::current() { return g_support; }

void DesktopSupport::set(const DesktopSupport& support) { g_support = support; }

void DesktopBackends::choosePlatform()
{
    if (waylandDisplay().isEmpty()) return;
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    // A user's choice of another platform, such as xcb, ends it here. A choice beginning with
    // wayland goes on, but only for the window-frame setting at the end.
    if (!chosen.isEmpty() && !chosen.startsWith("wayland")) return;
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    // Without the plugin Qt could not start on the platform forced below, so the variable is left
    // alone.
    if (!platforms.exists(QStringLiteral("libqwayland-generic.so"))) return;
    // Asks the compositor over Wayland directly, as no Qt application exists yet to ask.
    const auto globals = WaylandGlobals::probe(waylandDisplay());
    if (!globals) return;
    if (chosen.isEmpty()) {
        // Without data-control the X11 backends through Xwayland see more than Qt's wayland
        // platform does; without an X server there is no choice.
        if (!globals->hasDataControl() && !qEnvironmentVariableIsEmpty("DISPLAY")) return;
        qputenv("QT_QPA_PLATFORM", "wayland");
    }
    // Trov draws with the CPU only. Where the compositor draws the window frames Qt's own are not
    // needed, and Qt asking whether it could draw them loads the GPU driver (llvmpipe where there is
    // none): some 15 MiB held for nothing.
    if (globals->serverDecorations && !qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION"))
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
}

QString DesktopBackends::gnomeExtensionMissing()
{
    return QStringLiteral("GNOME lets Trov see only copies made in X windows: run gnome-extensions enable %1 (log "
                          "out and in first if Trov was just installed), then restart Trov.")
        .arg(GnomeShellNames::extensionUuid);
}

DesktopBackends DesktopBackends::choose(QObject* owner)
{
    DesktopBackends backends;
    // The reason follows the choice down to the X11 part, where it ends up in the clipboard's log
    // line. This first text stays when WAYLAND_DISPLAY is empty.
    QString whyNotWayland = QStringLiteral("no Wayland session");
    std::unique_ptr<WaylandSession> wayland;
    if (!waylandDisplay().isEmpty()) {
        wayland = WaylandSession::connectTo(waylandDisplay());
        if (!wayland)
            whyNotWayland = QStringLiteral("the Wayland compositor cannot be reached");
        else if (!wayland->globals().hasDataControl())
            whyNotWayland = QStringLiteral("the Wayland compositor offers no data-control protocol");
    }
    // A session without data-control is not used even though it is connected, because the
    // clipboard depends on that protocol.
    if (wayland && wayland->globals().hasDataControl()) {
        WaylandSession& session = *wayland;
        backends.clipboard = new WaylandClipboard(session, owner);
        backends.activeWindow = std::make_unique<WaylandActiveWindow>(session);
        backends.injector = new WaylandKeyInjector(session, owner);
        const bool portal = chooseWaylandShortcuts(backends, owner);
        backends.clipboardPath = QStringLiteral("Clipboard: Wayland data-control (%1), offered by the compositor")
                                     .arg(session.globals().dataControl);
        // The compositor may offer data-control and yet not report its windows, so the active
        // window is known only where it has the toplevels protocol. Both shortcut fields follow
        // the portal's answer.
        DesktopSupport::set({.knowsActiveWindow = session.globals().toplevels,
                             .grabsShortcuts = portal,
                             .shortcutsThroughPortal = portal});
        // Moving the pointer hands over ownership but leaves the session where it is in memory, so
        // the references given to the backends above stay valid. The channel has to live as long
        // as they use it.
        backends.channel = std::move(wayland);
        return backends;
    }
    // Gives up a session that has no data-control before the other ways are tried.
    wayland.reset();
    if (!waylandDisplay().isEmpty()) {
        if (auto shell = GnomeShell::connectTo(QDBusConnection::sessionBus())) {
            backends.clipboard = new WaylandClipboard(*shell, owner);
            backends.activeWindow = std::make_unique<GnomeActiveWindow>(*shell);
            backends.injector = new GnomeKeyInjector(*shell, owner);
            backends.shortcuts = new GnomeShortcuts(*shell, owner);
            backends.clipboardPath = QStringLiteral("Clipboard: GNOME Shell, through Trov's extension %1")
                                         .arg(GnomeShellNames::extensionUuid);
            backends.shortcutsPath = QStringLiteral("Shortcuts: bound by GNOME Shell through Trov's extension");
            // Fields not named here keep their defaults: shortcuts do not go through the portal,
            // and no clipboard message is shown.
            DesktopSupport::set({.knowsActiveWindow = true, .grabsShortcuts = true});
            backends.channel = std::move(shell);
            return backends;
        }
        // Reached only when the shell could not be connected to; on GNOME the log then names the
        // extension instead of the general reason found above.
        if (gnomeDesktop())
            whyNotWayland =
                QStringLiteral("GNOME offers no data-control and Trov's GNOME Shell extension is not enabled");
    }
    backends.clipboard = new QtClipboard(owner);
    backends.activeWindow = std::make_unique<X11ActiveWindow>();
    backends.injector = new XTestKeyInjector(owner);
    // On Wayland this tells whether Xwayland is there; both it and the portal's answer decide what
    // the lines below report.
    const bool x11 = X11Connection::connection() != nullptr;
    // Xwayland hands an X program keys only while one of its windows has focus.
    const bool portal = !waylandDisplay().isEmpty() && chooseWaylandShortcuts(backends, owner);
    // The Wayland case already has its shortcuts object from the call above, portal or not, so
    // just one object is created either way.
    if (waylandDisplay().isEmpty()) {
        backends.shortcuts = new X11GlobalShortcuts(owner);
        backends.shortcutsPath = x11 ? QStringLiteral("Shortcuts: grabbed on the X server") : desktopBoundShortcutsPath;
    }
    if (x11 && waylandDisplay().isEmpty())
        backends.clipboardPath = QStringLiteral("Clipboard: X11 (%1)").arg(whyNotWayland);
    else if (x11)
        backends.clipboardPath =
            QStringLiteral("Clipboard: X11 through Xwayland (%1): copies in Wayland windows are seen only while an "
                           "X window has focus")
                .arg(whyNotWayland);
    else
        backends.clipboardPath =
            QStringLiteral("Clipboard: none (%1, and no X server): the history holds only what Trov copies itself")
                .arg(whyNotWayland);
    // Keys count as grabbed through the portal or on a plain X server: under Xwayland without the
    // portal the field is false, although an X server exists. The message about the extension is
    // set only in a GNOME Wayland session.
    DesktopSupport::set(
        {.knowsActiveWindow = x11,
         .grabsShortcuts = portal || (x11 && waylandDisplay().isEmpty()),
         .shortcutsThroughPortal = portal,
         .clipboardMissing = !waylandDisplay().isEmpty() && gnomeDesktop() ? gnomeExtensionMissing() : QString()});
    return backends;
}
