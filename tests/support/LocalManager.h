#pragma once

#include "LocalSync.h"
#include "TestHome.h"
#include "clipboard/CaptureLoop.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "settings/Config.h"

#include <QSignalSpy>
#include <QTest>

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

    // Whether, within 10 s, a capture pass has finished after the first `before` ones and none runs.
    bool passFinishedSince(qsizetype before)
    {
        return QTest::qWaitFor([&] { return passes.count() > before && !manager.capture().isPassRunning(); }, 10000);
    }
    // Whether, within 5 s, no capture pass runs and the desktop reports `applicationId` active.
    bool idleWith(const QString& applicationId)
    {
        return QTest::qWaitFor(
            [&] {
                return !manager.capture().isPassRunning()
                    && this->activeWindow.applicationId().value_or(QString()) == applicationId;
            },
            5000);
    }

    TestHome home;
    Config config;
    HistoryStore history;
    LocalSync sync;
    ClipboardManager manager;
    QSignalSpy passes{&manager.capture(), &CaptureLoop::passFinished};
};
