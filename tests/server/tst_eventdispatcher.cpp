// The server's epoll event loop, driven through Qt's own timers, notifiers, posted events and
// sockets, as the server uses them. The whole test runs on it (see main below).
#include "EpollEventDispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Both ends of a connected pair of local sockets, closed when it goes.
struct SocketPair {
    // With both at -1, a failed socketpair leaves the destructor closing invalid descriptors,
    // which the kernel refuses, and not descriptor 0.
    int fds[2] = {-1, -1};
    // Non-blocking, so a read with nothing waiting returns -1 at once and fails the check in
    // receive() instead of hanging the loop under test.
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The byte keeps fds[0] readable until receive() takes it out. A failed QCOMPARE returns from
    // this helper, not from the test that called it.
    void send() const { QCOMPARE(::write(fds[1], "x", 1), 1); }
    void receive() const
    {
        char byte = 0;
        QCOMPARE(::read(fds[0], &byte, 1), 1);
    }
};

// CPU time used by the calling thread, not wall time, so a thread asleep in the kernel adds
// nothing. 1 s and 250,000,000 ns give 1250.
qint64 threadCpuMs()
{
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return qint64(used.tv_sec) * 1000 + used.tv_nsec / 1'000'000;
}

} // namespace

// QtTest runs the slots in the order declared here, with initTestCase first. Their waits, such as
// QTRY_VERIFY and qWait, run the event loop, and so the dispatcher.
class TestEventDispatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void timersFireInOrderAndOnTime();
    void timersGoWithTheirObject();
    void zeroTimerLeavesRoomForSockets();
    void nestedLoopNeitherRefiresNorSpins();
    void notifierDeletedBeforeItsTurnIsNotCalled();
    void eventPostedFromAnotherThreadWakesTheLoop();
    void tcpRoundTripAndHangUp();
};

void TestEventDispatcher::initTestCase()
{
    // With another dispatcher installed the cast gives null, and the run stops here instead of
    // testing the wrong loop.
    QVERIFY(qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()));
}

void TestEventDispatcher::timersFireInOrderAndOnTime()
{
    QList<int> fired;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> at;
    // Started out of order, so the order of firing has to come from the deadlines and not from the
    // order of registration.
    for (const int ms : {60, 20, 40, 0}) {
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [&, ms] {
            fired.append(ms);
            at.append(clock.elapsed());
        });
    }
    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    int repeats = 0;
    connect(&repeating, &QTimer::timeout, this, [&] { ++repeats; });
    repeating.start(10);
    QVERIFY(repeating.remainingTime() >= 0 && repeating.remainingTime() <= 10);
    QTRY_COMPARE(fired.size(), 4);
    QCOMPARE(fired, (QList<int>{0, 20, 40, 60}));
    // Late is allowed, since a busy machine can delay a timer, but early is not: the 20 ms timer
    // seen at 19 ms fails. The clock started before the timers did, and both lists grow in the
    // same callback, so index i means the same timer in each.
    for (int i = 0; i < 4; ++i) QVERIFY2(at[i] >= fired[i], qPrintable(QStringLiteral("%1 ms timer at %2 ms").arg(fired[i]).arg(at[i])));
    QTRY_VERIFY(repeats >= 3);
    repeating.stop();
    const int stoppedAt = repeats;
    // Four intervals of 10 ms, enough for a timer that outlived stop() to raise the count.
    QTest::qWait(40);
    QCOMPARE(repeats, stoppedAt);
    QCOMPARE(repeating.remainingTime(), -1);
}

void TestEventDispatcher::timersGoWithTheirObject()
{
    auto* owner = new QObject;
    const int first = owner->startTimer(5);
    // Far from due when the owner goes, and of another timer type than the first, so removal is
    // tried on two kinds.
    const int second = owner->startTimer(1000, Qt::VeryCoarseTimer);
    auto* dispatcher = QAbstractEventDispatcher::instance();
    const auto timers = dispatcher->registeredTimers(owner);
    QCOMPARE(timers.size(), 2);
    for (const auto& timer : timers) QVERIFY(timer.timerId == first || timer.timerId == second);
    delete owner;
    // The QObject destructor takes the object's timers out of the dispatcher, so neither call may
    // find anything left to remove.
    QVERIFY(!dispatcher->unregisterTimer(first));
    QVERIFY(!dispatcher->unregisterTimers(owner));
    QTest::qWait(20); // a timer left behind would be sent to a deleted object
}

void TestEventDispatcher::zeroTimerLeavesRoomForSockets()
{
    QTimer busy;
    int turns = 0;
    connect(&busy, &QTimer::timeout, this, [&] { ++turns; });
    // A zero timer is due again on each pass, so a loop that looked at descriptors only when no
    // timer was due would never reach the socket.
    busy.start(0);
    SocketPair pair;
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    bool readable = false;
    connect(&notifier, &QSocketNotifier::activated, this, [&] { readable = true; });
    pair.send();
    QTRY_VERIFY(readable);
    // Shows that the timer was really competing with the socket.
    QVERIFY(turns > 0);
}

void TestEventDispatcher::nestedLoopNeitherRefiresNorSpins()
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    int calls = 0;
    // Stays -1 until the nested loop has ended, so the comparison with 0 below also fails if that
    // never happened.
    int callsInside = -1;
    qint64 cpuInsideMs = -1;
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++calls > 1) return;
        // The first call waits 200 ms in a nested loop, with nothing else to do there.
        const qint64 cpuBefore = threadCpuMs();
        QEventLoop nested;
        QTimer::singleShot(200, &nested, &QEventLoop::quit);
        nested.exec();
        // The count stood at 1 when the nested loop began, so whatever is above that fired inside
        // it.
        callsInside = calls - 1;
        cpuInsideMs = threadCpuMs() - cpuBefore;
    });
    // Due about 40 times during the 200 ms wait, yet it must stay silent while its own handler is
    // still running. The wait for a third call then shows that it resumes afterwards.
    timer.start(5);
    QTRY_VERIFY(calls >= 3);
    QCOMPARE(callsInside, 0);
    // Waiting for the quit timer only, the loop sleeps; a loop spinning on the busy timer would
    // use most of the 200 ms.
    QVERIFY2(cpuInsideMs < 60, qPrintable(QStringLiteral("%1 ms of CPU in 200 ms").arg(cpuInsideMs)));
}

void TestEventDispatcher::notifierDeletedBeforeItsTurnIsNotCalled()
{
    SocketPair first;
    SocketPair second;
    QPointer<QSocketNotifier> a = new QSocketNotifier(first.fds[0], QSocketNotifier::Read);
    QPointer<QSocketNotifier> b = new QSocketNotifier(second.fds[0], QSocketNotifier::Read);
    // Declared after the socket pairs, so it runs before they close their descriptors, also when a
    // check returns early. Deleting the pointer that is already null does nothing.
    const auto cleanup = qScopeGuard([&] {
        delete a;
        delete b;
    });
    int called = 0;
    // Whichever goes first deletes the other, both being ready in the same pass.
    connect(a, &QSocketNotifier::activated, this, [&] {
        ++called;
        // Without taking the byte out, the descriptor would stay ready and the surviving notifier
        // would be called again, spoiling the count of 1.
        first.receive();
        delete b;
    });
    connect(b, &QSocketNotifier::activated, this, [&] {
        ++called;
        second.receive();
        delete a;
    });
    first.send();
    second.send();
    QTRY_VERIFY(called > 0);
    // Leaves time for a wrong second activation to show up.
    QTest::qWait(30);
    QCOMPARE(called, 1);
    QCOMPARE(int(!a) + int(!b), 1);
}

void TestEventDispatcher::eventPostedFromAnotherThreadWakesTheLoop()
{
    QEventLoop loop;
    bool ran = false;
    bool guardFired = false;
    // A long guard: the loop has no other timer, so only the wake-up can end it in time.
    QTimer::singleShot(10'000, &loop, [&] {
        guardFired = true;
        loop.quit();
    });
    std::thread poster([&] {
        // Gives the main thread time to enter exec() and go to sleep, so the post has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QMetaObject::invokeMethod(&loop, [&] {
            ran = true;
            loop.quit();
        }, Qt::QueuedConnection);
    });
    loop.exec();
    // The thread uses locals of this function by reference, and destroying a std::thread that was
    // not joined ends the program.
    poster.join();
    QVERIFY(ran);
    QVERIFY(!guardFired);
}

void TestEventDispatcher::tcpRoundTripAndHangUp()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket* accepted = nullptr;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        accepted = server.nextPendingConnection();
        // An echo: whatever comes in goes back out.
        connect(accepted, &QTcpSocket::readyRead, accepted, [accepted] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_VERIFY(accepted);
    QByteArray sent(4 * 1024 * 1024, Qt::Uninitialized);
    // The first term repeats after 256 bytes; the second shifts the pattern by one for each
    // 4096-byte block. Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks that were swapped or
    // lost do not compare equal.
    for (qsizetype i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 4096);
    client.write(sent);
    QByteArray echoed;
    connect(&client, &QTcpSocket::readyRead, this, [&] { echoed += client.readAll(); });
    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), sent.size(), 20'000);
    QVERIFY(echoed == sent);
    bool hungUp = false;
    connect(accepted, &QTcpSocket::disconnected, this, [&] { hungUp = true; });
    client.disconnectFromHost();
    QTRY_VERIFY(hungUp);
}

int main(int argc, char** argv)
{
    // Has to come before the application object, which otherwise creates a default dispatcher of
    // its own. Qt takes ownership of this one.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eventdispatcher.moc"
