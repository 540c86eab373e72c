#pragma once

#include "account/AuthService.h"
#include "settings/UserDefaults.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/SyncKeyStoring.h"

// What a clipboard manager needs for its sync side when a test does not sync: an account
// service without a backend (never signed in), in-memory key stores and its own defaults file.
struct LocalSync {
    LocalSync(Config& config, HistoryStore& history, Clipboard& clipboard, const QString& defaultsFile)
        : defaults(defaultsFile)
        , m_config(config)
        , m_history(history)
        , m_clipboard(clipboard)
    {
    }

    SyncServices services()
    {
        return SyncServices{m_config, auth, syncKeys, linkKeys, defaults, m_history, m_clipboard};
    }

    AuthService auth{QString(), QString(), QString()};
    InMemorySyncKeyStore syncKeys;
    InMemorySyncKeyStore linkKeys;
    UserDefaults defaults;

private:
    Config& m_config;
    HistoryStore& m_history;
    Clipboard& m_clipboard;
};
