#pragma once

#include "AccountTestSupport.h"
#include "AwaitTask.h"
#include "MemoryClipboard.h"
#include "TrovServerFixture.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/SyncKeyStoring.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// One device of a sync test, in process, on a trov-server: its own settings (sync on), defaults,
// history, clipboard, key stores and account service. start() builds its clipboard manager, as
// at program start; the device's clock is the real one unless a test sets `clock`.
struct SyncDevice {
    SyncDevice(const QString& deviceName, const TrovServerFixture& server)
        : name(deviceName)
        , config(home.path() + QStringLiteral("/config.json"))
        , auth(server.url(), server.anonKey(), server.serviceUrl())
        , defaults(home.path() + QStringLiteral("/defaults.json"))
        , history(config, home.path() + QStringLiteral("/history"), [this] { return clock(); })
    {
        config.setDeviceName(name);
        config.setSyncEnabled(true);
    }

    void start(const SyncTimings& timings)
    {
        manager.reset();
        SyncServices services{config, auth, syncKeys, linkKeys, defaults, history, clipboard};
        services.timings = timings;
        services.clock = [this] { return clock(); };
        manager = std::make_unique<ClipboardManager>(services, window);
        awaitTask(manager->start());
    }

    QString name;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    QTemporaryDir home;
    Config config;
    AuthService auth;
    InMemorySyncKeyStore syncKeys;
    InMemorySyncKeyStore linkKeys;
    UserDefaults defaults;
    HistoryStore history;
    MemoryClipboard clipboard;
    NoActiveWindow window;
    std::unique_ptr<ClipboardManager> manager;
};
