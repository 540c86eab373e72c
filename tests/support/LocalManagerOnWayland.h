#pragma once

#include "LocalSync.h"
#include "TestHome.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandDesktop.h"
#include "platform/wayland/WaylandSession.h"
#include "settings/Config.h"

// A clipboard manager on the data-control clipboard of a Wayland compositor, through a connection
// of its own, in a throw-away home, not syncing; it watches the clipboard from the start. Members
// go in the order they are built. The compositor must offer data-control.
struct LocalManagerOnWayland {
    explicit LocalManagerOnWayland(const QString& display)
        : config(home.configFile())
        , session(WaylandSession::connectTo(QFile::encodeName(display)))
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
    std::unique_ptr<WaylandSession> session;
    WaylandClipboard clipboard;
    WaylandActiveWindow activeWindow;
    HistoryStore history;
    LocalSync sync;
    ClipboardManager manager;
};
