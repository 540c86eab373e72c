// Trov's global shortcuts through the desktop portal, against the real xdg-desktop-portal with
// KDE's backend and global-shortcut daemon on a private bus.
#include "platform/portal/PortalGlobalShortcuts.h"

#include "QuorrelCore/HotKeyAction.h"
#include "PortalSession.h"

#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(PortalSession::Desktop)

namespace {

constexpr quint32 keyCodeV = 9;
constexpr quint32 keyCodeB = 11;

const quint32 pasteMenu = carbonEventID(HotKeyAction::pasteMenu);
const quint32 togglePanel = carbonEventID(HotKeyAction::showMain);

// Has KDE's shortcut daemon fire `shortcutId`, as when its keys are pressed, and tells which of
// Trov's shortcuts reached Trov: each one that did, once per press.
QList<quint32> fire(PortalSession& session, PortalGlobalShortcuts& shortcuts, const QString& shortcutId)
{
    QSignalSpy pressed(&shortcuts, &GlobalShortcuts::pressed);
    session.invokeShortcut(shortcutId);
    // Every press the portal passes on arrives within this time here.
    pressed.wait(1500);
    QTest::qWait(200);
    QList<quint32> ids;
    for (const QList<QVariant>& press : std::as_const(pressed)) ids << press.constFirst().value<quint32>();
    return ids;
}

} // namespace

class TestPortalShortcuts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PortalSession::available()) QFAIL("xdg-desktop-portal, its KDE backend or kglobalaccel5 is missing");
        if (qEnvironmentVariableIsEmpty("DISPLAY")) QFAIL("KDE's shortcut daemon needs the test session's X server");
    }

    void preferredTrigger_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("shift super v") << keyCodeV << (carbonShiftModifier | carbonCommandModifier)
                                       << QStringLiteral("SHIFT+LOGO+v");
        QTest::newRow("all four, in order")
            << keyCodeV << (carbonCommandModifier | carbonShiftModifier | carbonOptionModifier | carbonControlModifier)
            << QStringLiteral("CTRL+ALT+SHIFT+LOGO+v");
        QTest::newRow("function key") << quint32(96) << carbonControlModifier << QStringLiteral("CTRL+F5");
        QTest::newRow("key without a name") << quint32(0xffff) << carbonControlModifier << QString();
    }

    void preferredTrigger()
    {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, trigger);
        QCOMPARE(PortalGlobalShortcuts::preferredTrigger({keyCode, modifiers}), trigger);
    }

    void offeredOnlyWhereTheDesktopImplementsIt_data()
    {
        QTest::addColumn<PortalSession::Desktop>("desktop");
        QTest::addColumn<QStringList>("sessionDesktops");
        QTest::addColumn<bool>("offered");
        const QStringList kde{QStringLiteral("KDE")};
        QTest::newRow("KDE's backend") << PortalSession::Desktop::kde << kde << true;
        // The portal would hand sway's requests to KDE's backend, whose daemon takes no keys there.
        QTest::newRow("KDE's backend, in a sway session")
            << PortalSession::Desktop::kde << QStringList{QStringLiteral("sway")} << false;
        QTest::newRow("a portal without a backend for it")
            << PortalSession::Desktop::portalWithoutBackend << kde << false;
        QTest::newRow("no portal") << PortalSession::Desktop::noPortal << kde << false;
    }

    void offeredOnlyWhereTheDesktopImplementsIt()
    {
        QFETCH(PortalSession::Desktop, desktop);
        QFETCH(QStringList, sessionDesktops);
        QFETCH(bool, offered);
        PortalSession session;
        const QString failure = session.start(desktop);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(PortalGlobalShortcuts::isOffered(session.bus(), sessionDesktops), offered);
    }

    // Bound, rebound to other keys, bound again after the portal restarts, and let go.
    void desktopShortcutsReachTrov()
    {
        PortalSession session;
        const QString failure = session.start(PortalSession::Desktop::kde);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        PortalGlobalShortcuts shortcuts(session.bus());
        QSignalSpy settled(&shortcuts, &PortalGlobalShortcuts::bindingsSettled);

        QVERIFY(!shortcuts.isPressHandlerInstalled());
        QVERIFY(shortcuts.registerShortcut(pasteMenu, {keyCodeV, carbonControlModifier | carbonShiftModifier}));
        QVERIFY(shortcuts.registerShortcut(togglePanel, {keyCodeB, carbonControlModifier | carbonShiftModifier}));
        QVERIFY(shortcuts.isPressHandlerInstalled());
        QVERIFY2(settled.wait(20000), qPrintable(session.log()));
        QTest::qWait(100);
        QCOMPARE(settled.count(), 1); // both in one hand-over
        const QMap<QString, QString> bound{{QStringLiteral("paste-menu"), QStringLiteral("Ctrl+Shift+V")},
                                           {QStringLiteral("toggle-panel"), QStringLiteral("Ctrl+Shift+B")}};
        QCOMPARE(shortcuts.boundTriggers(), bound);
        QCOMPARE(fire(session, shortcuts, QStringLiteral("paste-menu")), QList<quint32>{pasteMenu});
        QCOMPARE(fire(session, shortcuts, QStringLiteral("toggle-panel")), QList<quint32>{togglePanel});

        // Other keys for the paste menu: the desktop holds the new ones, and a press reaches Trov once.
        settled.clear();
        shortcuts.unregisterShortcut(pasteMenu);
        QVERIFY(shortcuts.registerShortcut(pasteMenu, {keyCodeV, carbonControlModifier | carbonOptionModifier}));
        QVERIFY(settled.wait(20000));
        QCOMPARE(shortcuts.boundTriggers().value(QStringLiteral("paste-menu")), QStringLiteral("Ctrl+Alt+V"));
        QCOMPARE(fire(session, shortcuts, QStringLiteral("paste-menu")), QList<quint32>{pasteMenu});
        QCOMPARE(fire(session, shortcuts, QStringLiteral("toggle-panel")), QList<quint32>{togglePanel});

        // A portal that went away and came back gets the shortcuts again.
        settled.clear();
        QVERIFY(session.restartPortal());
        QVERIFY2(settled.wait(20000), qPrintable(session.log()));
        QCOMPARE(shortcuts.boundTriggers().value(QStringLiteral("paste-menu")), QStringLiteral("Ctrl+Alt+V"));
        QCOMPARE(fire(session, shortcuts, QStringLiteral("paste-menu")), QList<quint32>{pasteMenu});

        // Let go: nothing reaches Trov any more.
        settled.clear();
        shortcuts.unregisterShortcut(pasteMenu);
        shortcuts.unregisterShortcut(togglePanel);
        QVERIFY(!shortcuts.isPressHandlerInstalled());
        QVERIFY(settled.wait(20000));
        QVERIFY(shortcuts.boundTriggers().isEmpty());
        QCOMPARE(fire(session, shortcuts, QStringLiteral("paste-menu")), QList<quint32>{});
        QCOMPARE(fire(session, shortcuts, QStringLiteral("toggle-panel")), QList<quint32>{});
    }
};

QTEST_GUILESS_MAIN(TestPortalShortcuts)
#include "tst_portalshortcuts.moc"
