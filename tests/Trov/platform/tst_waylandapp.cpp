#include "PortalSession.h"
#include "SwaySession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

// The newest texts of a history file, newest first.
QStringList historyTexts(const QString& home)
{
    QFile file(home + QStringLiteral("/.local/share/Quorrel/history.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList texts;
    for (const QJsonValue& item : QJsonDocument::fromJson(file.readAll()).array())
        texts.append(item.toObject().value(QStringLiteral("text")).toString());
    return texts;
}

// Whether sway's tree (swaymsg -t get_tree) has a focused window of that title or application id.
bool hasFocusedWindow(const QByteArray& tree, const QString& title)
{
    QList<QJsonObject> nodes{QJsonDocument::fromJson(tree).object()};
    while (!nodes.isEmpty()) {
        const QJsonObject node = nodes.takeLast();
        const bool named = node.value(QStringLiteral("name")).toString() == title
            || node.value(QStringLiteral("app_id")).toString() == title;
        if (named && node.value(QStringLiteral("focused")).toBool()) return true;
        for (const QString& key : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")})
            for (const QJsonValue& child : node.value(key).toArray()) nodes.append(child.toObject());
    }
    return false;
}

// Waits up to 10 s for sway to focus a window of that title or application id.
bool waitForFocus(const SwaySession& sway, const QString& title)
{
    QDeadlineTimer deadline(10000);
    do {
        if (hasFocusedWindow(sway.swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).value_or(QByteArray()),
                             title))
            return true;
        QTest::qWait(50);
    } while (!deadline.hasExpired());
    return false;
}

} // namespace

// The real trov program in a Wayland session: against a headless sway (data-control offered) it
// logs the path it took, captures a copy made in another program, and its paste menu, opened by
// `trov --paste-menu`, takes the digit 2 and pastes into the native test window; against a
// headless Weston (no data-control, no X server) it logs why nothing is captured and keeps running;
// where the desktop's portal offers global shortcuts, its paste-menu shortcut opens the menu; and
// `trov --toggle-panel` brings the panel in front of another program's window; with waybar's tray
// the icon is a StatusNotifierItem that opens the panel.
class WaylandAppTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sessionWithDataControl();
    void compositorWithoutDataControl();
    void shortcutThroughTheDesktopPortal();
    void togglePanelBringsItForward();
    void trayIconThroughStatusNotifierHost();

private:
    // trov with its own home, on the compositor at `display` and no X server.
    std::unique_ptr<QProcess> startTrov(const QString& display, const QString& runtime, const QStringList& arguments);
    QProcessEnvironment trovEnvironment(const QString& display, const QString& runtime) const;

    QTemporaryDir m_home;
};

void WaylandAppTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("runtime"))));
    QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A user who has seen the diagnostics notice: shown 2 s after a first start, it takes the focus
    // on sway, from the paste menu or from the window pasted into, whenever a slow run is that far.
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral(".local/share/Quorrel"))));
    QFile::setPermissions(m_home.filePath(QStringLiteral(".local/share/Quorrel")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile defaults(m_home.filePath(QStringLiteral(".local/share/Quorrel/defaults.json")));
    QVERIFY(defaults.open(QIODevice::WriteOnly));
    defaults.write(R"({"diag.notice_shown_v1": true})");
}

void WaylandAppTest::cleanupTestCase() { }

QProcessEnvironment WaylandAppTest::trovEnvironment(const QString& display, const QString& runtime) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quorrel.paste.debug=true"));
    return environment;
}

std::unique_ptr<QProcess> WaylandAppTest::startTrov(const QString& display, const QString& runtime,
                                                    const QStringList& arguments)
{
    auto trov = std::make_unique<QProcess>();
    trov->setProcessEnvironment(trovEnvironment(display, runtime));
    trov->setProcessChannelMode(QProcess::MergedChannels);
    trov->start(QStringLiteral(TROV_EXECUTABLE), arguments);
    if (!trov->waitForStarted()) return nullptr;
    return trov;
}

void WaylandAppTest::sessionWithDataControl()
{
    if (!SwaySession::available()) QSKIP("sway is not installed (scripts/deps.txt lists it)");
    SwaySession sway;
    const QString failure = sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString runtime = m_home.filePath(QStringLiteral("runtime"));

    QProcess window;
    window.setProcessEnvironment(sway.clientEnvironment());
    window.start(QStringLiteral(WAYLAND_WINDOW), {QStringLiteral("org.trov.TestWindow")});
    QVERIFY(window.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(window.canReadLine(), 10000);
    QCOMPARE(window.readLine().trimmed(), QByteArray("active"));

    auto trov = startTrov(sway.display(), runtime, {});
    QVERIFY(trov);
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += trov->readAll()).contains("Clipboard: "), 15000);
    QVERIFY2(output.contains("Clipboard: Wayland data-control (zwlr_data_control_manager_v1 v2)"), output.constData());
    // Capture starts with "app.start"; what is on the clipboard before then is not a new copy.
    QTRY_VERIFY_WITH_TIMEOUT((output += trov->readAll()).contains("] app.start "), 15000);

    // Two copies in another program, while the test window has the focus.
    QProcessEnvironment clients = sway.clientEnvironment();
    for (const QString& text : {QStringLiteral("alpha"), QStringLiteral("beta")}) {
        QProcess copy;
        copy.setProcessEnvironment(clients);
        copy.start(QStringLiteral("wl-copy"), {text});
        QVERIFY(copy.waitForFinished(10000));
        QTRY_COMPARE_WITH_TIMEOUT(historyTexts(m_home.path()).value(0), text, 10000);
    }

    // The paste menu opens as a small floating window with the keyboard; 2 picks "alpha", which
    // lands in the test window once the focus is back there. Without a tray host trov showed its
    // panel, which took the focus.
    QVERIFY(sway.swaymsg({QStringLiteral("[app_id=\"org.trov.TestWindow\"] focus")}));
    window.readAll();
    QProcess pasteMenu;
    pasteMenu.setProcessEnvironment(trovEnvironment(sway.display(), runtime));
    pasteMenu.start(QStringLiteral(TROV_EXECUTABLE), {QStringLiteral("--paste-menu")});
    QVERIFY(pasteMenu.waitForFinished(10000));
    // Keys typed before the menu has the keyboard would go to the test window.
    QVERIFY(waitForFocus(sway, QStringLiteral("Trov paste menu")));
    const QByteArray tree = sway.swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).value_or(QByteArray());
    QVERIFY2(tree.contains("\"floating_nodes\": [\n") && tree.contains("Trov paste menu"),
             tree.right(3000).constData());
    QProcess key;
    key.setProcessEnvironment(clients);
    key.start(QStringLiteral("wtype"), {QStringLiteral("2")});
    QVERIFY(key.waitForFinished(10000));
    QByteArray typed;
    // QtTest cuts long messages: what trov and sway said goes to the log.
    const auto pasteFailure = [&] {
        output += trov->readAll();
        qInfo().noquote() << "trov said:\n" + output + "\nsway's tree:\n"
                + sway.swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).value_or(QByteArray());
        return QByteArray("the window said: " + typed);
    };
    QTRY_VERIFY2_WITH_TIMEOUT((typed += window.readAll()).contains("text: "), pasteFailure().constData(), 10000);
    QVERIFY2(typed.contains("text: alpha\n"), typed.constData());

    trov->terminate(); // by PID
    QVERIFY(trov->waitForFinished(10000));
    window.kill();
    window.waitForFinished();
}

void WaylandAppTest::compositorWithoutDataControl()
{
    if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty())
        QSKIP("weston is not installed (scripts/deps.txt lists it)");
    QTemporaryDir westonRuntime;
    QVERIFY(westonRuntime.isValid());
    QFile::setPermissions(westonRuntime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess weston;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), westonRuntime.path());
    weston.setProcessEnvironment(environment);
    weston.setStandardOutputFile(QProcess::nullDevice());
    weston.setStandardErrorFile(QProcess::nullDevice());
    weston.start(QStringLiteral("weston"),
                 {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=wayland-trov"),
                  QStringLiteral("--idle-time=0")});
    QVERIFY(weston.waitForStarted());
    const QString display = westonRuntime.filePath(QStringLiteral("wayland-trov"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(display), 10000);

    auto trov = startTrov(display, m_home.filePath(QStringLiteral("runtime")), {});
    QVERIFY(trov);
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += trov->readAll()).contains("Clipboard: "), 15000);
    QVERIFY2(output.contains("Clipboard: none (the Wayland compositor offers no data-control protocol, and no X "
                             "server): the history holds only what Trov copies itself"),
             output.constData());
    QTest::qWait(1000);
    QCOMPARE(trov->state(), QProcess::Running);
    ::kill(pid_t(trov->processId()), SIGTERM);
    QVERIFY(trov->waitForFinished(10000));
    QCOMPARE(trov->exitStatus(), QProcess::NormalExit);

    weston.terminate();
    if (!weston.waitForFinished(5000)) {
        weston.kill();
        weston.waitForFinished();
    }
}

void WaylandAppTest::shortcutThroughTheDesktopPortal()
{
    if (!SwaySession::available()) QSKIP("sway is not installed (scripts/deps.txt lists it)");
    if (!PortalSession::available()) QFAIL("xdg-desktop-portal, its KDE backend or kglobalaccel5 is missing");
    SwaySession sway;
    const QString failure = sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    PortalSession portal;
    const QString portalFailure = portal.start(PortalSession::Desktop::kde);
    QVERIFY2(portalFailure.isEmpty(), qPrintable(portalFailure));

    auto trov = std::make_unique<QProcess>();
    QProcessEnvironment environment = trovEnvironment(sway.display(), m_home.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), portal.busAddress());
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    trov->setProcessEnvironment(environment);
    trov->setProcessChannelMode(QProcess::MergedChannels);
    trov->start(QStringLiteral(TROV_EXECUTABLE), {});
    QVERIFY(trov->waitForStarted());
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += trov->readAll()).contains("Shortcuts: "), 15000);
    QVERIFY2(output.contains("Shortcuts: handed to the desktop through its portal"), output.constData());

    // The default paste-menu shortcut, once the desktop holds it, opens the menu with the keyboard.
    QTRY_VERIFY_WITH_TIMEOUT((output += trov->readAll()).contains("Global shortcuts portal bound"), 15000);
    QCOMPARE(portal.invokeShortcut(QStringLiteral("paste-menu")), 1);
    QVERIFY(waitForFocus(sway, QStringLiteral("Trov paste menu")));

    trov->terminate(); // by PID
    QVERIFY(trov->waitForFinished(10000));
}

void WaylandAppTest::togglePanelBringsItForward()
{
    if (!SwaySession::available()) QSKIP("sway is not installed (scripts/deps.txt lists it)");
    SwaySession sway;
    const QString failure = sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString runtime = m_home.filePath(QStringLiteral("runtime"));
    auto trov = startTrov(sway.display(), runtime, {});
    QVERIFY(trov);
    // Without a tray host the panel opens as a window at start.
    QVERIFY(waitForFocus(sway, QStringLiteral("Trov")));

    QProcess window;
    window.setProcessEnvironment(sway.clientEnvironment());
    window.start(QStringLiteral(WAYLAND_WINDOW), {QStringLiteral("org.trov.TestWindow")});
    QVERIFY(window.waitForStarted());
    QVERIFY(waitForFocus(sway, QStringLiteral("org.trov.TestWindow")));

    for (int round = 0; round < 2; ++round) {
        QProcess toggle;
        toggle.setProcessEnvironment(trovEnvironment(sway.display(), runtime));
        toggle.start(QStringLiteral(TROV_EXECUTABLE), {QStringLiteral("--toggle-panel")});
        QVERIFY(toggle.waitForFinished(10000));
        QVERIFY(waitForFocus(sway, QStringLiteral("Trov")));
        QVERIFY(sway.swaymsg({QStringLiteral("[app_id=\"org.trov.TestWindow\"] focus")}));
        QVERIFY(waitForFocus(sway, QStringLiteral("org.trov.TestWindow")));
    }

    trov->terminate(); // by PID
    QVERIFY(trov->waitForFinished(10000));
    window.kill();
    window.waitForFinished();
}

void WaylandAppTest::trayIconThroughStatusNotifierHost()
{
    if (!SwaySession::available()) QSKIP("sway is not installed (scripts/deps.txt lists it)");
    if (QStandardPaths::findExecutable(QStringLiteral("waybar")).isEmpty())
        QFAIL("waybar is missing (scripts/deps.txt lists it)");
    SwaySession sway;
    const QString failure = sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTemporaryDir barHome;
    QVERIFY(barHome.isValid());
    QFile barConfig(barHome.filePath(QStringLiteral("config")));
    QVERIFY(barConfig.open(QIODevice::WriteOnly));
    barConfig.write(R"({"layer": "top", "position": "top", "height": 24, "modules-right": ["tray"]})");
    barConfig.close();
    QFile barStyle(barHome.filePath(QStringLiteral("style.css")));
    QVERIFY(barStyle.open(QIODevice::WriteOnly));
    barStyle.close();
    QProcess bar;
    QProcessEnvironment barEnvironment = sway.clientEnvironment();
    barEnvironment.insert(QStringLiteral("HOME"), barHome.path());
    bar.setProcessEnvironment(barEnvironment);
    bar.setProcessChannelMode(QProcess::MergedChannels);
    bar.start(QStringLiteral("waybar"),
              {QStringLiteral("-c"), barConfig.fileName(), QStringLiteral("-s"), barStyle.fileName()});
    QVERIFY(bar.waitForStarted());
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QTRY_VERIFY2_WITH_TIMEOUT(bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value(),
                              bar.readAll().constData(), 15000);

    auto trov = startTrov(sway.display(), m_home.filePath(QStringLiteral("runtime")), {});
    QVERIFY(trov);
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"));
    QStringList items;
    QTRY_VERIFY_WITH_TIMEOUT(!(items = watcher.property("RegisteredStatusNotifierItems").toStringList()).isEmpty(),
                             15000);
    QByteArray output = trov->readAll();
    QVERIFY2(!output.contains("No system tray"), output.constData());

    // With a tray the panel waits for the icon.
    QVERIFY(!hasFocusedWindow(sway.swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).value_or(QByteArray()),
                              QStringLiteral("Trov")));
    // A click on the icon in the bar: the host asks the item to activate.
    const QString item = items.constFirst();
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    QDBusInterface icon(item.left(slash), slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash),
                        QStringLiteral("org.kde.StatusNotifierItem"));
    QCOMPARE(icon.property("Id").toString(), QStringLiteral("Trov"));
    QVERIFY(icon.call(QStringLiteral("Activate"), 1200, 12).type() == QDBusMessage::ReplyMessage);
    QVERIFY(waitForFocus(sway, QStringLiteral("Trov")));

    trov->terminate(); // by PID
    QVERIFY(trov->waitForFinished(10000));
    bar.terminate(); // by PID
    QVERIFY(bar.waitForFinished(10000));
}

QTEST_MAIN(WaylandAppTest)
#include "tst_waylandapp.moc"
