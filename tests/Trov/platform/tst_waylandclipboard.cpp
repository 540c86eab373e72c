/*
 * Drives the capture, exclusion and paste code against a live compositor and checks what ends up
 * in the history or in a window. A shared sway, keyboard session and test window serve the whole
 * run, while init builds a fresh LocalManagerOnWayland for each test and cleanup drops it before
 * the client processes are killed. Several tests note the count of capture passes, let a client
 * take the clipboard, wait for a later pass and only then look at the history. The count is taken
 * before the copy, as its pass could otherwise be missed.
 */
#include "AwaitTask.h"
#include "EventLoopProbe.h"
#include "LocalManagerOnWayland.h"
#include "SwaySession.h"
#include "TestPictures.h"
#include "clipboard/CaptureLoop.h"
#include "platform/wayland/DesktopBackends.h"

#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QString testWindowId = QStringLiteral("org.trov.TestWindow");

} // namespace

// The clipboard, the active window and the virtual keyboard of a real compositor (a headless sway
// the test starts), with wl-copy and wl-paste as the other programs and a native test window
// (tests/support/wayland_window) holding the focus. Trov's connection is its own: the test itself
// runs on Qt's offscreen platform.
class WaylandClipboardTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void capture_data();
    void capture();
    void twoCopies50msApart();
    void excludedApplication();
    void panelPickServedAndNotCapturedAgain();
    void hostileOwner_data();
    void hostileOwner();
    void pasteThroughVirtualKeyboard();
    void compositorGoingAway();

private:
    // Null when the program does not start; callers check before use.
    std::unique_ptr<QProcess> startClient(const QString& program, const QStringList& arguments);
    std::unique_ptr<QProcess> startWindow(const QString& appId);
    // Copies with wl-copy, which serves the copy until it is replaced.
    void wlCopy(const QByteArray& bytes, const QStringList& arguments = {});

    SwaySession m_sway;
    // The injector is built on this session, so it is made after it and must be reset before it.
    std::unique_ptr<WaylandSession> m_keyboardSession;
    std::unique_ptr<WaylandKeyInjector> m_injector;
    std::unique_ptr<QProcess> m_window;
    // Programs that own a copy must keep running to serve it; they are held here until cleanup.
    std::list<std::unique_ptr<QProcess>> m_clients;
    std::unique_ptr<LocalManagerOnWayland> m_local;
};

// A skip or failure here keeps QtTest from running the test functions, but cleanupTestCase still
// runs.
void WaylandClipboardTest::initTestCase()
{
    if (!SwaySession::available()) QSKIP("sway is not installed (scripts/deps.txt lists it)");
    // start() answers with the reason it failed; an empty string means sway is up.
    const QString failure = m_sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Checked up front, so that a compositor lacking a protocol fails here by name and not later
    // as a timeout in some test.
    const auto globals = WaylandGlobals::probe(QFile::encodeName(m_sway.display()));
    QVERIFY(globals);
    QVERIFY2(globals->hasDataControl(), "sway offers no data-control");
    QVERIFY(globals->toplevels);
    QVERIFY(globals->virtualKeyboard);
    // The seat has no keyboard but Trov's virtual one: made before the test window, as Trov makes
    // it at its start, the window listens to it from the beginning.
    m_keyboardSession = WaylandSession::connectTo(QFile::encodeName(m_sway.display()));
    QVERIFY(m_keyboardSession);
    m_injector = std::make_unique<WaylandKeyInjector>(*m_keyboardSession);
    m_window = startWindow(testWindowId);
}

void WaylandClipboardTest::cleanupTestCase()
{
    // Null when initTestCase skipped or failed before it made the window.
    if (m_window) {
        m_window->kill();
        m_window->waitForFinished();
    }
    m_window.reset();
    // The injector goes before its session, and both before the compositor they talk to.
    m_injector.reset();
    m_keyboardSession.reset();
    m_sway.stop();
}

std::unique_ptr<QProcess> WaylandClipboardTest::startClient(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_sway.clientEnvironment());
    process->start(program, arguments);
    if (!process->waitForStarted()) return nullptr;
    return process;
}

// Waits for the window's first line in up to 100 rounds of 100 ms, so about 10 s. A window that
// does not report the focus is still returned, with a warning only: init and excludedApplication
// check for themselves which application is active.
std::unique_ptr<QProcess> WaylandClipboardTest::startWindow(const QString& appId)
{
    auto window = startClient(QStringLiteral(WAYLAND_WINDOW), {appId});
    if (!window) return nullptr;
    // Focused when mapped, as sway gives new windows the focus.
    for (int i = 0; i < 100 && !window->canReadLine(); ++i) window->waitForReadyRead(100);
    if (window->readLine().trimmed() != "active")
        qWarning("the test window %s did not get the focus", qPrintable(appId));
    return window;
}

// A failed check here makes QtTest skip the test function and go on with the next one.
void WaylandClipboardTest::init()
{
    if (!m_sway.isRunning()) QSKIP("no compositor");
    m_local = std::make_unique<LocalManagerOnWayland>(m_sway.display());
    // A pass still running from before could be taken for the one a test causes, so each test
    // starts from an idle loop with the test window active.
    QVERIFY2(m_local->idleWith(testWindowId), "the test window is not active, or a capture pass runs");
}

void WaylandClipboardTest::cleanup()
{
    // Dropped while the clients still serve, so that killing the clipboard's owners cannot start a
    // capture pass in it.
    m_local.reset();
    // The clients stop by their PIDs.
    for (const auto& client : m_clients) {
        client->kill();
        client->waitForFinished();
    }
    m_clients.clear();
}

// With --foreground wl-copy does not fork into the background, so the process held here is the one
// that serves the copy and killing it ends the copy.
void WaylandClipboardTest::wlCopy(const QByteArray& bytes, const QStringList& arguments)
{
    auto copy = startClient(QStringLiteral("wl-copy"), QStringList{QStringLiteral("--foreground")} + arguments);
    QVERIFY(copy);
    copy->write(bytes);
    // wl-copy reads its input to the end before it offers anything; without this it would wait for
    // more.
    copy->closeWriteChannel();
    // Destroying a QProcess kills its program, so the copy would vanish on return if it were not
    // kept.
    m_clients.push_back(std::move(copy));
}

void WaylandClipboardTest::capture_data()
{
    QTest::addColumn<QString>("program"); // wl-copy (bytes on its input) or wayland_offer (TYPE VALUE pairs)
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind"); // of the stored item, -1 for none
    QTest::addColumn<QString>("text");
    const QString offer = QStringLiteral(WAYLAND_OFFER);
    const QString copy = QStringLiteral("wl-copy");
    QTest::newRow("text") << copy << QStringList() << QByteArray("copied in a Wayland window")
                          << int(HistoryItemKind::text) << QStringLiteral("copied in a Wayland window");
    QTest::newRow("PNG picture") << copy << QStringList{QStringLiteral("--type"), QStringLiteral("image/png")}
                                 << pngBytes(Qt::darkCyan) << int(HistoryItemKind::image) << QString();
    QTest::newRow("file list") << copy << QStringList{QStringLiteral("--type"), QStringLiteral("text/uri-list")}
                               << QByteArray("file:///etc/hostname\r\n") << int(HistoryItemKind::file)
                               << QStringLiteral("/etc/hostname");
    // The marker type is offered beside ordinary readable text, so nothing but the marker can be
    // the reason that no item is stored.
    QTest::newRow("concealed") << offer
                               << QStringList{QStringLiteral("serve"), QStringLiteral("org.nspasteboard.ConcealedType"),
                                              QString(), QStringLiteral("text/plain;charset=utf-8"),
                                              QStringLiteral("a concealed password")}
                               << QByteArray() << -1 << QString();
    QTest::newRow("password manager's hint")
        << offer
        << QStringList{QStringLiteral("serve"), QStringLiteral("x-kde-passwordManagerHint"), QStringLiteral("secret"),
                       QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("a hinted password")}
        << QByteArray() << -1 << QString();
}

void WaylandClipboardTest::capture()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(QString, text);
    const qsizetype passes = m_local->passes.count();
    if (program == QStringLiteral("wl-copy")) {
        wlCopy(bytes, arguments);
    } else {
        auto owner = startClient(program, arguments);
        QVERIFY(owner);
        QVERIFY(owner->waitForReadyRead(10000));
        // The owner prints this line once it is set up; the wait for the pass begins only after
        // it.
        QCOMPARE(owner->readLine().trimmed(), QByteArray("ready"));
        m_clients.push_back(std::move(owner));
    }
    QVERIFY2(m_local->passFinishedSince(passes), "no capture pass within 10 s");
    // An empty history proves something only after a pass has finished, which is why the wait
    // above comes first for these rows too.
    if (kind < 0) {
        QCOMPARE(m_local->history.items().size(), 0);
        return;
    }
    QCOMPARE(m_local->history.items().size(), 1);
    const HistoryItem item = m_local->history.items().first();
    QCOMPARE(int(item.kind), kind);
    // The picture row gives no text, so only its kind is compared.
    if (!text.isEmpty()) QCOMPARE(item.text, text);
}

// Both copies must become items of their own, the newer one at index 0, although the second
// replaces the first on the clipboard after 50 ms.
void WaylandClipboardTest::twoCopies50msApart()
{
    // One program copies twice, 50 ms apart: process starts would blur the gap.
    auto owner = startClient(QStringLiteral(WAYLAND_OFFER),
                             {QStringLiteral("series"), QStringLiteral("50"), QStringLiteral("the first of two"),
                              QStringLiteral("the second of two")});
    QVERIFY(owner);
    // Waited for with the event loop running, as Trov needs it to see the first copy in time.
    QTRY_VERIFY_WITH_TIMEOUT(owner->canReadLine(), 10000);
    QCOMPARE(owner->readLine().trimmed(), QByteArray("ready"));
    m_clients.push_back(std::move(owner));
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().size(), 2, 10000);
    QCOMPARE(m_local->history.items().value(0).text, QStringLiteral("the second of two"));
    QCOMPARE(m_local->history.items().value(1).text, QStringLiteral("the first of two"));
}

void WaylandClipboardTest::excludedApplication()
{
    const QString excluded = QStringLiteral("org.trov.ExcludedWindow");
    m_local->config.setExcludedBundleIDs({excluded});
    auto window = startWindow(excluded);
    QVERIFY(window);
    // The exclusion goes by the active application, so the copy must wait until the new window is
    // seen as active; earlier it would count as made in the test window.
    QTRY_COMPARE(m_local->activeWindow.applicationId().value_or(QString()), excluded);
    const qsizetype passes = m_local->passes.count();
    wlCopy("copied in an excluded app");
    QVERIFY2(m_local->passFinishedSince(passes), "no capture pass within 10 s");
    QCOMPARE(m_local->history.items().size(), 0);

    // Once the excluded window is gone, copies are taken again.
    window->kill();
    window->waitForFinished();
    // Sway hands the focus back to the test window; copying before that is noticed would still
    // meet the exclusion.
    QTRY_COMPARE(m_local->activeWindow.applicationId().value_or(QString()), testWindowId);
    wlCopy("copied in the test window");
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().value(0).text, QStringLiteral("copied in the test window"),
                              10000);
}

void WaylandClipboardTest::panelPickServedAndNotCapturedAgain()
{
    wlCopy("an earlier copy");
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().size(), 1, 10000);
    m_local->checkPanelPick([this] {
        // Reads the clipboard as another program would. --no-newline stops wl-paste from adding a
        // line end, and a failed run gives a null string.
        auto paste = startClient(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
        if (!paste || !paste->waitForFinished(10000)) return QString();
        return QString::fromUtf8(paste->readAllStandardOutput());
    });
}

void WaylandClipboardTest::hostileOwner_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("logged"); // a line of the local log it must cause
    QTest::newRow("never writes") << QStringLiteral(
        "silent") << QStringLiteral("^Clipboard not captured: the clipboard's owner did not answer in time$");
    QTest::newRow("streams 1 GiB and more")
        << QStringLiteral("endless") << QStringLiteral("^Clipboard text larger than 1 MiB not captured$");
}

void WaylandClipboardTest::hostileOwner()
{
    QFETCH(QString, mode);
    QFETCH(QString, logged);
    // This is a check as well: QtTest fails the test if the expected message never comes. It has
    // to be set before the owner starts.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(logged));
    const qsizetype passes = m_local->passes.count();
    // Made before the owner starts, so the event loop is watched during the whole capture pass.
    const EventLoopProbe probe;

    auto owner = startClient(QStringLiteral(WAYLAND_OFFER),
                             {mode, QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("never sent whole")});
    QVERIFY(owner);
    QVERIFY(owner->waitForReadyRead(10000));
    QCOMPARE(owner->readLine().trimmed(), QByteArray("ready"));
    QVERIFY2(m_local->passFinishedSince(passes), "no capture pass within 10 s");
    const QString problem = probe.problem(mode);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(m_local->history.items().size(), 0);

    // The next ordinary copy is captured, and the hostile owner learns that it lost the clipboard.
    const QString next = QStringLiteral("after %1").arg(mode);
    wlCopy(next.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().value(0).text, next, 10000);
    // The owner ends by itself after losing the clipboard, and its last output is then complete:
    // "sent " and a byte count, which mid(5) cuts out.
    QTRY_COMPARE_WITH_TIMEOUT(owner->state(), QProcess::NotRunning, 10000);
    const QByteArray sent = owner->readAll().trimmed();
    QVERIFY2(sent.startsWith("sent "), sent.constData());
    qInfo("%s: the owner sent %s bytes", qPrintable(mode), sent.mid(5).constData());
    // The bound lies well above the 1 MiB limit on text and well below the 1 GiB of the endless
    // row, so it shows that reading stopped early.
    QVERIFY2(sent.mid(5).toLongLong() < 64 * 1024 * 1024, sent.constData());
}

void WaylandClipboardTest::pasteThroughVirtualKeyboard()
{
    // Set up before the content is, so the change it causes cannot be missed.
    QSignalSpy selections(m_local->session.get(), &WaylandSession::selectionChanged);
    auto* data = new QMimeData;
    data->setText(QStringLiteral("pasted by Trov"));
    m_local->clipboard.setMimeData(data);
    // The keyboard is on a connection of its own here: the paste waits until the compositor has
    // the content, which one connection would keep in order by itself.
    QTRY_VERIFY(!selections.isEmpty() && selections.last().first().toBool());
    QVERIFY(m_injector->isTrusted());
    // Drops what the window printed earlier; the next line then comes from this paste.
    m_window->readAll();
    m_injector->sendPaste();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->canReadLine(), 10000);
    QCOMPARE(m_window->readLine().trimmed(), QByteArray("text: pasted by Trov"));
}

// Uses a sway of its own, as stopping the shared one would make init skip the tests after it.
void WaylandClipboardTest::compositorGoingAway()
{
    SwaySession sway;
    const QString failure = sway.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const auto session = WaylandSession::connectTo(QFile::encodeName(sway.display()));
    QVERIFY(session);
    WaylandClipboard clipboard(*session);
    QSignalSpy ended(session.get(), &WaylandSession::ended);
    sway.stop();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QVERIFY(!session->isConnected());
    // A read on an ended session must still finish, with the outcome failed, and not wait for an
    // answer that cannot come.
    const ClipboardContent content = awaitTask(clipboard.read(ClipboardPurpose::capture));
    QCOMPARE(content.outcome, ClipboardContent::Outcome::failed);
}

QTEST_MAIN(WaylandClipboardTest)
#include "tst_waylandclipboard.moc"
