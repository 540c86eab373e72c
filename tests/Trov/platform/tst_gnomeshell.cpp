#include "GnomeShellSession.h"
#include "LocalManagerOnWayland.h"
#include "clipboard/CaptureLoop.h"
#include "platform/gnome/GnomeShell.h"
#include "platform/wayland/DesktopBackends.h"
#include "ui/SettingsTab.h"

#include <QDBusConnection>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QtTest>

namespace {

const QString testWindowId = QStringLiteral("org.trov.TestWindow");

using LocalManagerOnGnome = LocalManagerOnChannel<GnomeShell, GnomeActiveWindow>;

} // namespace

// Trov's GNOME Shell extension in a real GNOME Shell (headless, Wayland only, on a bus of its own,
// started once for all cases) and Trov's side of it: copies made in a native Wayland window
// (tests/support/wayland_window), which holds the focus, are captured while Trov has no window;
// an excluded window's are not; Trov's content is what the window reads; Trov's paste types into
// the window; Trov's shortcuts are bound by the shell; with the extension disabled, Trov says what
// is missing. The test itself runs on Qt's
// offscreen platform, with the shell's bus as its session bus.
class GnomeShellTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void capture_data();
    void capture();
    void excludedApplication();
    void panelPickReadByAnotherClient();
    void pasteReachesTheWindow();
    void shortcutsBoundByTheShell();
    void extensionDisabledAndEnabledAgain();
    void newerShellsModule();

private:
    std::unique_ptr<QProcess> startWindow(const QString& appId);
    // The next line a test window answers with.
    QByteArray answer(QProcess& window);
    // Sends one command to a test window and waits for its answer line.
    QByteArray tell(QProcess& window, const QByteArray& command);
    // The window copies these TYPE<TAB>VALUE pairs at a key chord, typed through the extension as the
    // user's Ctrl+C would be; whether it did.
    bool copyIn(QProcess& window, const QByteArray& formats);

    GnomeShellSession m_shell;
    std::unique_ptr<QProcess> m_window;
    std::unique_ptr<LocalManagerOnGnome> m_local;
};

void GnomeShellTest::initTestCase()
{
    if (!GnomeShellSession::available()) QSKIP("gnome-shell is not installed (scripts/deps.txt lists it)");
    const QString failure = m_shell.start(QStringLiteral(GNOME_SHELL_EXTENSIONS "/43/trov@quorrel.com"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Trov reaches the extension on its session bus: this process's is the shell's.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_shell.busAddress().toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(GnomeShell::isPresent(QDBusConnection::sessionBus()), 20000);
    // Taking Trov's name makes the extension follow the clipboard and make its virtual keyboard,
    // which gives the seat a keyboard: the window made afterwards gets the keyboard focus.
    QVERIFY(GnomeShell::connectTo(QDBusConnection::sessionBus()));
    m_window = startWindow(testWindowId);
    QVERIFY(m_window);
}

void GnomeShellTest::cleanupTestCase()
{
    if (m_window) {
        m_window->kill(); // by PID
        m_window->waitForFinished();
    }
    m_shell.stop();
}

std::unique_ptr<QProcess> GnomeShellTest::startWindow(const QString& appId)
{
    auto window = std::make_unique<QProcess>();
    window->setProcessEnvironment(m_shell.clientEnvironment());
    window->start(QStringLiteral(WAYLAND_WINDOW), {appId});
    if (!window->waitForStarted()) return nullptr;
    for (int i = 0; i < 100 && !window->canReadLine(); ++i) window->waitForReadyRead(100);
    if (window->readLine().trimmed() != "active") {
        qWarning("the test window %s did not get the focus: %s", qPrintable(appId), qPrintable(m_shell.log()));
        return nullptr;
    }
    return window;
}

QByteArray GnomeShellTest::answer(QProcess& window)
{
    // With the event loop running: the window may ask Trov's side for the clipboard's content. It
    // also says "active" whenever it gets the focus back, which answers nothing.
    QByteArray line;
    while (QTest::qWaitFor([&window] { return window.canReadLine(); }, 10000)) {
        line = window.readLine().trimmed();
        if (line != "active") return line;
    }
    return "(no answer)";
}

QByteArray GnomeShellTest::tell(QProcess& window, const QByteArray& command)
{
    window.readAll();
    window.write(command + '\n');
    return answer(window);
}

bool GnomeShellTest::copyIn(QProcess& window, const QByteArray& formats)
{
    window.readAll();
    window.write("copy\t" + formats + '\n');
    if (!QTest::qWaitFor([&window] { return window.bytesToWrite() == 0; }, 5000)) return false;
    m_local->session->paste();
    return answer(window) == "copied";
}

void GnomeShellTest::init()
{
    if (!m_shell.isRunning()) QSKIP("no shell");
    m_local = std::make_unique<LocalManagerOnGnome>(GnomeShell::connectTo(QDBusConnection::sessionBus()));
    QVERIFY(m_local->session);
    QVERIFY2(m_local->idleWith(testWindowId), "the test window is not active, or a capture pass runs");
}

void GnomeShellTest::cleanup()
{
    m_local.reset();
}

void GnomeShellTest::capture_data()
{
    QTest::addColumn<QByteArray>("formats"); // TYPE<TAB>VALUE pairs the window copies
    QTest::addColumn<int>("kind");           // of the stored item, -1 for none
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QByteArray("text/plain\tcopied in a Wayland window") << int(HistoryItemKind::text)
                          << QStringLiteral("copied in a Wayland window");
    QTest::newRow("file list") << QByteArray("text/uri-list\tfile:///etc/hostname\r") << int(HistoryItemKind::file)
                               << QStringLiteral("/etc/hostname");
    QTest::newRow("concealed") << QByteArray("org.nspasteboard.ConcealedType\t\ttext/plain\ta concealed password") << -1
                               << QString();
    QTest::newRow("password manager's hint")
        << QByteArray("x-kde-passwordManagerHint\tsecret\ttext/plain\ta hinted password") << -1 << QString();
}

void GnomeShellTest::capture()
{
    QFETCH(QByteArray, formats);
    QFETCH(int, kind);
    QFETCH(QString, text);
    const qsizetype passes = m_local->passes.count();
    QVERIFY(copyIn(*m_window, formats));
    QVERIFY2(m_local->passFinishedSince(passes), "no capture pass within 10 s");
    if (kind < 0) {
        QCOMPARE(m_local->history.items().size(), 0);
        return;
    }
    QCOMPARE(m_local->history.items().size(), 1);
    const HistoryItem item = m_local->history.items().first();
    QCOMPARE(int(item.kind), kind);
    QCOMPARE(item.text, text);
}

void GnomeShellTest::excludedApplication()
{
    const QString excluded = QStringLiteral("org.trov.ExcludedWindow");
    m_local->config.setExcludedBundleIDs({excluded});
    auto window = startWindow(excluded);
    QVERIFY(window);
    QTRY_COMPARE(m_local->activeWindow.applicationId().value_or(QString()), excluded);
    const qsizetype passes = m_local->passes.count();
    QVERIFY(copyIn(*window, "text/plain\tcopied in an excluded app"));
    QVERIFY2(m_local->passFinishedSince(passes), "no capture pass within 10 s");
    QCOMPARE(m_local->history.items().size(), 0);

    // Once the excluded window is gone, copies are taken again.
    window->kill();
    window->waitForFinished();
    QTRY_COMPARE(m_local->activeWindow.applicationId().value_or(QString()), testWindowId);
    QVERIFY(copyIn(*m_window, "text/plain\tcopied in the test window"));
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().value(0).text, QStringLiteral("copied in the test window"),
                              10000);
    // The shell puts the excluded window's text back on the clipboard when the window goes away; it
    // is the text seen last and is not taken either.
    QCOMPARE(m_local->history.items().size(), 1);
}

void GnomeShellTest::panelPickReadByAnotherClient()
{
    QVERIFY(copyIn(*m_window, "text/plain\tan earlier copy"));
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().size(), 1, 10000);
    m_local->checkPanelPick([this] {
        const QByteArray read = tell(*m_window, "read");
        return read.startsWith("clipboard: ") ? QString::fromUtf8(read.mid(11)) : QString();
    });
}

void GnomeShellTest::pasteReachesTheWindow()
{
    GnomeKeyInjector injector(*m_local->session);
    QVERIFY(injector.isTrusted());
    auto* data = new QMimeData;
    data->setText(QStringLiteral("pasted by Trov"));
    m_local->clipboard.setMimeData(data);
    m_window->readAll();
    injector.sendPaste();
    QCOMPARE(answer(*m_window), QByteArray("text: pasted by Trov"));
}

void GnomeShellTest::shortcutsBoundByTheShell()
{
    QCOMPARE(GnomeShortcuts::accelerator({carbonKeyCodeV, carbonShiftModifier | carbonCommandModifier}),
             QStringLiteral("<Shift><Super>v"));
    GnomeShortcuts shortcuts(*m_local->session);
    QSignalSpy pressed(&shortcuts, &GlobalShortcuts::pressed);
    // The shell's own (Super+A opens the application grid) is not taken from it.
    const quint32 macKeyCodeA = 0;
    QVERIFY(!shortcuts.registerShortcut(2, {macKeyCodeA, carbonCommandModifier}));
    QVERIFY(!shortcuts.isPressHandlerInstalled());

    // Trov's paste types Ctrl+V through the extension's keyboard: bound, the shell takes the chord
    // as Trov's shortcut, and the window gets no paste.
    QVERIFY(shortcuts.registerShortcut(3, {carbonKeyCodeV, carbonControlModifier}));
    QVERIFY(shortcuts.isPressHandlerInstalled());
    auto* data = new QMimeData;
    data->setText(QStringLiteral("held back by the shortcut"));
    m_local->clipboard.setMimeData(data);
    m_window->readAll();
    m_local->session->paste();
    QTRY_COMPARE_WITH_TIMEOUT(pressed.count(), 1, 10000);
    QCOMPARE(pressed.first().first().toUInt(), 3u);
    QTest::qWait(300);
    QVERIFY2(!m_window->canReadLine() || m_window->readAll().trimmed() == "active", "the window got the chord");

    // Let go, the chord is the window's again.
    shortcuts.unregisterShortcut(3);
    QVERIFY(!shortcuts.isPressHandlerInstalled());
    data = new QMimeData;
    data->setText(QStringLiteral("pasted after the shortcut went"));
    m_local->clipboard.setMimeData(data);
    m_window->readAll();
    m_local->session->paste();
    // The field still holds what the paste case before typed into it.
    const QByteArray text = answer(*m_window);
    QVERIFY2(text.startsWith("text: ") && text.endsWith("pasted after the shortcut went"), text.constData());
    QCOMPARE(pressed.count(), 1);
}

void GnomeShellTest::extensionDisabledAndEnabledAgain()
{
    qputenv("WAYLAND_DISPLAY", QFile::encodeName(m_shell.display()));
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    qunsetenv("DISPLAY");
    {
        QObject owner;
        const DesktopBackends backends = DesktopBackends::choose(&owner);
        QCOMPARE(backends.clipboardPath,
                 QStringLiteral("Clipboard: GNOME Shell, through Trov's extension trov@quorrel.com"));
        QVERIFY(DesktopSupport::current().knowsActiveWindow);
        QVERIFY(DesktopSupport::current().grabsShortcuts);
        QVERIFY(DesktopSupport::current().clipboardMissing.isEmpty());
    }
    GnomeShortcuts shortcuts(*m_local->session);
    QVERIFY(shortcuts.registerShortcut(4, {carbonKeyCodeV, carbonControlModifier}));

    QSignalSpy ended(m_local->session.get(), &ClipboardChannel::ended);
    QVERIFY(m_shell.extensions({QStringLiteral("disable"), GnomeShellNames::extensionUuid}));
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QVERIFY(!GnomeShell::isPresent(QDBusConnection::sessionBus()));
    {
        QObject owner;
        const DesktopBackends backends = DesktopBackends::choose(&owner);
        // Through Xwayland where the test session's X server is reachable, else none.
        QVERIFY2(backends.clipboardPath.contains(
                     QStringLiteral("(GNOME offers no data-control and Trov's GNOME Shell extension is not enabled")),
                 qPrintable(backends.clipboardPath));
        const QString missing = DesktopSupport::current().clipboardMissing;
        QCOMPARE(missing, DesktopBackends::gnomeExtensionMissing());
        QVERIFY(missing.contains(QStringLiteral("gnome-extensions enable trov@quorrel.com")));
        GnomeKeyInjector injector(*m_local->session);
        SettingsTab tab(m_local->manager, injector, {});
        const auto* label = tab.findChild<QLabel*>(QStringLiteral("clipboardMissing"));
        QVERIFY(label);
        QCOMPARE(label->text(), missing);
        QCOMPARE(label->accessibleName(), missing);
    }

    // Enabled again, the extension is followed again without a restart of Trov.
    QVERIFY(m_shell.extensions({QStringLiteral("enable"), GnomeShellNames::extensionUuid}));
    QTRY_VERIFY_WITH_TIMEOUT(m_local->session->isConnected(), 10000);
    QTRY_COMPARE(m_local->activeWindow.applicationId().value_or(QString()), testWindowId);
    // The shell let Trov's shortcut go with the extension; Trov binds it again.
    QSignalSpy pressed(&shortcuts, &GlobalShortcuts::pressed);
    m_local->session->paste();
    QTRY_COMPARE_WITH_TIMEOUT(pressed.count(), 1, 10000);
    shortcuts.unregisterShortcut(4);
    QVERIFY(copyIn(*m_window, "text/plain\tcopied after enabling again"));
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().value(0).text, QStringLiteral("copied after enabling again"),
                              10000);
}

void GnomeShellTest::newerShellsModule()
{
    // GNOME 45 and later load the other form as an ES module; node checks that it parses as one.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) QSKIP("node is not installed");
    QTemporaryDir folder;
    QVERIFY(QFile::copy(QStringLiteral(GNOME_SHELL_EXTENSIONS "/45/trov@quorrel.com/extension.js"),
                        folder.filePath(QStringLiteral("extension.mjs"))));
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(node, {QStringLiteral("--check"), folder.filePath(QStringLiteral("extension.mjs"))});
    QVERIFY(check.waitForFinished(20000));
    QVERIFY2(check.exitCode() == 0, check.readAll().constData());
}

QTEST_MAIN(GnomeShellTest)
#include "tst_gnomeshell.moc"
