/*
 * Checks the command line in three stages: how arguments are parsed into a LaunchRequest, what the
 * program answers in a terminal, and what a second start makes the running instance do. For the
 * last stage this process plays the running instance: SingleInstance receives what the started
 * program forwards and passes it to AppDelegate through a signal. Waiting for the child does not
 * run the event loop here, so effects are polled after the child has exited. The tests share one
 * delegate and its history, except the final one, which starts a program of its own in a separate
 * home.
 */
#include "TestHome.h"
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "paste/HistoryMenuController.h"
#include "platform/SingleInstance.h"
#include "settings/Config.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

// Lets the type be a column of the data table and be read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<LaunchRequest>)

// The real trov program against a running instance on the test session's X server: the running
// one is this process (wired as main() wires it), so each action's effect can be watched; the
// last test starts trov itself when none runs.
class CommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // These two pairs need neither delegate nor instance, but Qt still runs initTestCase before
    // them, wherever it is declared.
    void parse_data();
    void parse();
    void terminalAnswers_data();
    void terminalAnswers();

    void initTestCase();
    void cleanupTestCase();
    void pasteMenuOpensMenu();
    void togglePanelShowsAndCloses();
    void clearHistoryKeepsPinned();
    void pastePlainPastesText();
    void secondStartExitsAtOnce();
    void startsWhenNoneRuns();

private:
    // Starts the program as a second instance and requires it to exit with code 0. The default
    // environment is read anew at each call, so it includes the XDG_RUNTIME_DIR that initTestCase
    // sets, which leads the child to this process.
    static void runTrov(const QStringList& arguments,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    static void focus(QLineEdit& target);

    // Declared in the order they are built; destruction runs backwards, so the delegate goes
    // before the instance and the home.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<AppDelegate> m_delegate;
};

void CommandLineTest::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<std::optional<LaunchRequest>>("expected");
    // The link is kept although its key has only three letters: parsing does not judge the key.
    const QUrl pair(QStringLiteral("quorrel://pair?v=2&k=abc"));
    // No arguments still give a request, one that asks for nothing. An empty optional means
    // something else: the command line holds no request to carry out, as in the last three rows.
    QTest::newRow("nothing") << QStringList() << std::optional(LaunchRequest{});
    QTest::newRow("every action") << QStringList{"--paste-menu", "--toggle-panel", "--clear-history", "--paste-plain"}
                                  << std::optional(LaunchRequest{{HotKeyAction::pasteMenu, HotKeyAction::showMain,
                                                                  HotKeyAction::clearHistory, HotKeyAction::plainPaste},
                                                                 {}});
    QTest::newRow("order kept") << QStringList{"--paste-plain", "--paste-menu"}
                                << std::optional(
                                       LaunchRequest{{HotKeyAction::plainPaste, HotKeyAction::pasteMenu}, {}});
    QTest::newRow("link") << QStringList{pair.toString()} << std::optional(LaunchRequest{{}, {pair}});
    // Arguments that are neither options nor links of the program's own scheme are dropped without
    // an error.
    QTest::newRow("other scheme ignored")
        << QStringList{"https://example.org/", "notes.txt"} << std::optional(LaunchRequest{});
    // The token contains a space and must come through in one piece.
    QTest::newRow("activation token") << QStringList{"--toggle-panel", "--activation-token=sway-1 token"}
                                      << std::optional(LaunchRequest{
                                             {HotKeyAction::showMain}, {}, QStringLiteral("sway-1 token")});
    // "--paste" begins like two real options, but it must be refused and not completed to one of
    // them.
    QTest::newRow("unknown option") << QStringList{"--paste"} << std::optional<LaunchRequest>();
    // Asking for help wins over the action next to it, so the panel is not toggled.
    QTest::newRow("help") << QStringList{"--toggle-panel", "--help"} << std::optional<LaunchRequest>();
    QTest::newRow("version") << QStringList{"-v"} << std::optional<LaunchRequest>();
}

void CommandLineTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(std::optional<LaunchRequest>, expected);
    // The first entry stands for the program name, as in argv, and is not parsed as an argument.
    const auto request = CommandLine::parse(QStringList{QStringLiteral("trov")} + arguments);
    QCOMPARE(request, expected);
    // What a second start forwards means the same to the running one.
    if (request) QCOMPARE(CommandLine::parse(QStringList{QStringLiteral("trov")} + request->arguments()), request);
}

void CommandLineTest::terminalAnswers_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("version") << "--version" << 0 << QStringList{"Trov " TROV_VERSION "\n"} << QString();
    QTest::newRow("help") << "--help" << 0
                          << QStringList{"Usage: ",       "--paste-menu", "--toggle-panel", "--clear-history",
                                         "--paste-plain", "--version",    "[url...]"}
                          << QString();
    // An unknown option ends with code 1 and a message on stderr, whereas version and help write
    // to stdout and end with 0.
    QTest::newRow("unknown option") << "--paste" << 1 << QStringList() << "Unknown option 'paste'.";
}

// Answered without a display and without looking for a running instance.
void CommandLineTest::terminalAnswers()
{
    QFETCH(QString, argument);
    QFETCH(int, exitCode);
    QFETCH(QStringList, stdoutHas);
    QFETCH(QString, stderrHas);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    // The instance this process listens with lives below its own XDG_RUNTIME_DIR, so the child is
    // pointed to a directory that does not exist.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/nonexistent"));
    QProcess trov;
    trov.setProcessEnvironment(environment);
    trov.start(QStringLiteral(TROV_EXECUTABLE), {argument});
    QVERIFY(trov.waitForFinished(10000));
    QCOMPARE(trov.exitStatus(), QProcess::NormalExit);
    QCOMPARE(trov.exitCode(), exitCode);
    const QString out = QString::fromUtf8(trov.readAllStandardOutput());
    for (const QString& part : stdoutHas) QVERIFY2(out.contains(part), qPrintable(out));
    QVERIFY(QString::fromUtf8(trov.readAllStandardError()).contains(stderrHas));
}

void CommandLineTest::runTrov(const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess trov;
    trov.setProcessEnvironment(environment);
    trov.start(QStringLiteral(TROV_EXECUTABLE), arguments);
    // A start that found no running instance would stay; it is killed when `trov` goes.
    QVERIFY2(trov.waitForFinished(10000), "the second start did not exit");
    QCOMPARE(trov.exitStatus(), QProcess::NormalExit);
    QCOMPARE(trov.exitCode(), 0);
}

void CommandLineTest::focus(QLineEdit& target)
{
    target.resize(300, 40);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    target.activateWindow();
    QTRY_VERIFY(target.hasFocus());
}

void CommandLineTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    m_home = std::make_unique<TestHome>();
    const QString runtime = m_home->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    // The directory is for its owner alone, as the XDG rules demand of a runtime directory.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Set before listen, so that the socket lies in the test's home, and inherited by the
    // children, which look for it there.
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    m_instance = std::make_unique<SingleInstance>();
    QVERIFY(m_instance->listen());
    m_delegate = std::make_unique<AppDelegate>();
    // Connected before start, as arguments that arrived without a receiver would be lost.
    connect(m_instance.get(), &SingleInstance::argumentsReceived, m_delegate.get(),
            &AppDelegate::handleForwardedArguments);
    m_delegate->start();
}

void CommandLineTest::cleanupTestCase()
{
    // Taken down in reverse order: the receiver of the forwarded arguments first, then the sender,
    // then the home that holds their files.
    m_delegate.reset();
    m_instance.reset();
    m_home.reset();
}

void CommandLineTest::pasteMenuOpensMenu()
{
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("alpha"), m_delegate->config()->deviceName());
    history->recordText(QStringLiteral("beta"), m_delegate->config()->deviceName());
    QLineEdit target;
    // The target has to hold the focus before the program is started, because the pick is pasted
    // into the window that was in use.
    focus(target);

    QSignalSpy shown(m_delegate->historyMenu(), &HistoryMenuController::menuShown);
    runTrov({QStringLiteral("--paste-menu")});
    QTRY_COMPARE(shown.count(), 1);
    QTRY_VERIFY(QApplication::activePopupWidget());
    // "beta" was recorded last and is entry 1, so 2 picks "alpha".
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("2")}), 0);
    QTRY_COMPARE(target.text(), QStringLiteral("alpha"));
}

void CommandLineTest::togglePanelShowsAndCloses()
{
    // The option toggles, so the test is only meaningful from a closed panel: the first start
    // opens it and the second closes it.
    QVERIFY(!m_delegate->isPanelShown());
    runTrov({QStringLiteral("--toggle-panel")});
    QTRY_VERIFY(m_delegate->isPanelShown());
    runTrov({QStringLiteral("--toggle-panel")});
    QTRY_VERIFY(!m_delegate->isPanelShown());
}

void CommandLineTest::clearHistoryKeepsPinned()
{
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("keep me"), m_delegate->config()->deviceName());
    // togglingPinned only returns a changed list; setting and persisting it makes the pin take
    // effect in the store.
    history->setItems(togglingPinned(history->items().first().id, history->items()));
    history->persist();
    history->recordText(QStringLiteral("drop me"), m_delegate->config()->deviceName());
    QVERIFY(history->items().size() >= 2);

    runTrov({QStringLiteral("--clear-history")});
    // Both the unpinned entry from this test and those left by earlier ones must go, leaving only
    // "keep me".
    QTRY_COMPARE(history->items().size(), 1);
    QCOMPARE(history->items().first().text, QStringLiteral("keep me"));
    QCOMPARE(m_delegate->clipboardManager()->statusMessage(), QStringLiteral("History cleared"));
}

void CommandLineTest::pastePlainPastesText()
{
    QProcess offer;
    offer.start(QStringLiteral(CLIPBOARD_OFFER),
                {QStringLiteral("text/plain=styled words"), QStringLiteral("text/html=<b>styled</b> words")});
    QVERIFY(offer.waitForStarted());
    QVERIFY(offer.waitForReadyRead(10000));
    // "keep me" is still pinned from the previous test, so the offered text is looked for among
    // the recent entries. value(0) yields a default item while there are none.
    QTRY_COMPARE(pinnedPartition(m_delegate->historyStore()->items()).recent.value(0).text,
                 QStringLiteral("styled words"));
    QLineEdit target;
    focus(target);

    runTrov({QStringLiteral("--paste-plain")});
    QTRY_COMPARE(target.text(), QStringLiteral("styled words"));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QVERIFY(!data->formats().contains(QStringLiteral("text/html")));
    // The helper ends when its input is closed. Until then it has to run, because it provides the
    // clipboard data.
    offer.closeWriteChannel();
    QVERIFY(offer.waitForFinished());
}

void CommandLineTest::secondStartExitsAtOnce()
{
    QSignalSpy received(m_instance.get(), &SingleInstance::argumentsReceived);
    // A start without arguments must not raise the signal. If it did, its empty list would be
    // received first and the comparison below would fail.
    runTrov({});
    runTrov({QStringLiteral("quorrel://settings")});
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toStringList(), QStringList{QStringLiteral("quorrel://settings")});
    QVERIFY(!m_delegate->isPanelShown());
}

// No trov runs for this user: --toggle-panel starts one with its panel open, and later starts
// are handed to it.
void CommandLineTest::startsWhenNoneRuns()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/runtime")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With a home and runtime directory of its own, this program finds neither the instance in
    // this process nor its settings and history. Only the X server is shared.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));

    QProcess first;
    first.setProcessEnvironment(environment);
    // The program's messages go straight to the test's own output, where they help if it does not
    // come up.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(TROV_EXECUTABLE), {QStringLiteral("--toggle-panel")});
    QVERIFY(first.waitForStarted());
    // The tray icon is a window of the same name; the panel is the one of the panel's size.
    const auto panelShown = [&first] {
        QProcess search;
        search.start(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                      QString::number(first.processId()), QStringLiteral("--name"), QStringLiteral("^Trov$"),
                      QStringLiteral("getwindowgeometry"), QStringLiteral("%@")});
        // xdotool searches the visible windows of that process and prints the geometry of each one
        // found. With no match there is no geometry line, so the result is false, which also
        // serves the later check that the panel has closed.
        return search.waitForFinished(10000) && search.readAllStandardOutput().contains("Geometry: 380x720");
    };
    QTRY_VERIFY_WITH_TIMEOUT(panelShown(), 20000);

    // The same environment is needed here: with the default one the option would reach the
    // instance in this process and toggle the wrong panel.
    runTrov({QStringLiteral("--toggle-panel")}, environment);
    QTRY_VERIFY(!panelShown());
    runTrov({}, environment);
    // A start without arguments finds the running program and exits, and the running one must
    // carry on.
    QCOMPARE(first.state(), QProcess::Running);

    // On Unix, terminate sends SIGTERM. The program has to react to it by ending with code 0
    // within ten seconds.
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);
}

QTEST_MAIN(CommandLineTest)
#include "tst_commandline.moc"
