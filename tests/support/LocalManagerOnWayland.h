#pragma once

#include "LocalManager.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandDesktop.h"
#include "platform/wayland/WaylandSession.h"

#include <QFile>

// The data-control clipboard of the Wayland compositor at `display`, through a connection of its
// own. The compositor must offer data-control.
struct WaylandDesktopAt {
    explicit WaylandDesktopAt(const QString& display)
        : session(WaylandSession::connectTo(QFile::encodeName(display)))
        , clipboard(*session)
        , activeWindow(*session)
    {
    }

    std::unique_ptr<WaylandSession> session;
    WaylandClipboard clipboard;
    WaylandActiveWindow activeWindow;
};

using LocalManagerOnWayland = LocalManager<WaylandDesktopAt>;
