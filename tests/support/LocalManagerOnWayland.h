#pragma once

#include "LocalSync.h"
#include "TestHome.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandDesktop.h"
#include "platform/wayland/WaylandSession.h"
#include "settings/Config.h"

// A clipboard manager on a clipboard channel that announces every change (the compositor's
// data-control, or GNOME Shell through Trov's extension), in a throw-away home, not syncing; it
// watches the clipboard from the start. Members go in the order they are built.
template <typename Channel, typename Window>
struct LocalManagerOnChannel {
    explicit LocalManagerOnChannel(std::unique_ptr<Channel> channel)
        : config(home.configFile())
        , session(std::move(channel))
        , clipboard(*session)
        , activeWindow(*session)
        , history(config)
        , sync(config, history, clipboard, home.dataDirectory() + QStringLiteral("/defaults.json"))
        , manager(sync.services(), activeWindow)
    {
        manager.startClipboardMonitoring();
    }

    TestHome home;
    Config config;
    std::unique_ptr<Channel> session;
    WaylandClipboard clipboard;
    Window activeWindow;
    HistoryStore history;
    LocalSync sync;
    ClipboardManager manager;
};

// On a Wayland compositor's data-control clipboard, through a connection of its own. The compositor
// must offer data-control.
struct LocalManagerOnWayland : LocalManagerOnChannel<WaylandSession, WaylandActiveWindow> {
    explicit LocalManagerOnWayland(const QString& display)
        : LocalManagerOnChannel(WaylandSession::connectTo(QFile::encodeName(display)))
    {
    }
};
