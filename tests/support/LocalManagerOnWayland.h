#pragma once

#include "LocalManager.h"
#include "clipboard/CaptureLoop.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandDesktop.h"
#include "platform/wayland/WaylandSession.h"
#include "paste/PasteService.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

// The clipboard of a channel that announces every change (the compositor's data-control, or GNOME
// Shell through Trov's extension), and the active window as the same channel tells it.
template <typename Channel, typename Window>
struct ChannelDesktop {
    explicit ChannelDesktop(std::unique_ptr<Channel> channel)
        : session(std::move(channel))
        , clipboard(*session)
        , activeWindow(*session)
    {
    }

    std::unique_ptr<Channel> session;
    WaylandClipboard clipboard;
    Window activeWindow;
};

// A clipboard manager on such a channel, in a throw-away home, not syncing.
template <typename Channel, typename Window>
struct LocalManagerOnChannel : LocalManager<ChannelDesktop<Channel, Window>> {
    using LocalManager<ChannelDesktop<Channel, Window>>::LocalManager;

    // A pick in the panel (an item from another device, put on the clipboard), with the history
    // holding one copy before: the channel announces Trov's own content as Trov's, `readByOther`
    // (another program's read of the clipboard) finds it, Trov counted its two writes (emptying,
    // then the item) when it made them and its own content coming back is no third change: one
    // pass, which finds the picked item on top of the history as it is, not twice.
    void checkPanelPick(const std::function<QString()>& readByOther)
    {
        auto& history = this->history;
        auto& clipboard = this->clipboard;
        QCOMPARE(history.items().size(), 1);
        history.recordText(QStringLiteral("picked in the panel"), QStringLiteral("another device"));
        const HistoryItem picked = history.items().first();
        const qsizetype passesBefore = this->passes.count();
        QSignalSpy selections(this->session.get(), &ClipboardChannel::selectionChanged);
        const quint64 countBefore = clipboard.changeCount();
        PasteService::applyToPasteboard(clipboard, picked, std::nullopt);
        QTRY_VERIFY(!selections.isEmpty());
        QCOMPARE(selections.last().first().toBool(), true);
        QCOMPARE(readByOther(), QStringLiteral("picked in the panel"));
        QCOMPARE(clipboard.changeCount(), countBefore + 2);
        QVERIFY2(this->passFinishedSince(passesBefore), "no capture pass within 10 s");
        QTest::qWait(200);
        QCOMPARE(clipboard.changeCount(), countBefore + 2);
        QCOMPARE(history.items().size(), 2);
        QCOMPARE(history.items().first().text, picked.text);
    }
};

// On a Wayland compositor's data-control clipboard, through a connection of its own. The compositor
// must offer data-control.
struct LocalManagerOnWayland : LocalManagerOnChannel<WaylandSession, WaylandActiveWindow> {
    explicit LocalManagerOnWayland(const QString& display)
        : LocalManagerOnChannel(WaylandSession::connectTo(QFile::encodeName(display)))
    {
    }
};
