#pragma once

#include "LocalSync.h"
#include "TestHome.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "settings/Config.h"

#include <utility>

// A clipboard manager on a desktop's real clipboard, in a throw-away home, not syncing; it watches
// the clipboard from the start. `Desktop` holds `clipboard` and `activeWindow`, built first from
// the arguments and gone last; the other members go in the order they are built.
template <typename Desktop>
struct LocalManager : Desktop {
    template <typename... Arguments>
    explicit LocalManager(Arguments&&... arguments)
        : Desktop(std::forward<Arguments>(arguments)...)
        , config(home.configFile())
        , history(config)
        , sync(config, history, this->clipboard, home.dataDirectory() + QStringLiteral("/defaults.json"))
        , manager(sync.services(), this->activeWindow)
    {
        manager.startClipboardMonitoring();
    }

    TestHome home;
    Config config;
    HistoryStore history;
    LocalSync sync;
    ClipboardManager manager;
};
