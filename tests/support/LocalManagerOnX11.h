#pragma once

#include "LocalSync.h"
#include "TestHome.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/x11/QtClipboard.h"
#include "platform/x11/X11ActiveWindow.h"
#include "settings/Config.h"

// A clipboard manager on the real X clipboard of the test session, in a throw-away home, not
// syncing; it watches the clipboard from the start. Members go in the order they are built.
struct LocalManagerOnX11 {
    LocalManagerOnX11()
        : config(home.configFile())
        , history(config)
        , sync(config, history, clipboard, home.dataDirectory() + QStringLiteral("/defaults.json"))
        , manager(sync.services(), activeWindow)
    {
        manager.startClipboardMonitoring();
    }

    TestHome home;
    Config config;
    QtClipboard clipboard;
    X11ActiveWindow activeWindow;
    HistoryStore history;
    LocalSync sync;
    ClipboardManager manager;
};
