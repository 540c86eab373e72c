/*
 * Drives DiagEngine against a spool in a temporary directory, a local HTTP server and a clock that
 * the tests set by hand. Submitted events are processed by the engine; settle() waits for that,
 * persistForTermination() brings them to disk, and spooledEvents() reads them back. flush() starts
 * an upload and returns its result. Rules about elapsed time are tested by moving m_clock, while
 * the tick and the short upload delay run in real time. init() prepares a new directory and server
 * for each test, and the test then creates its own engine.
 */
#include "DiagTestServer.h"

#include "diag/DiagEngine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;
using Trigger = DiagFlushPolicy::Trigger;
using Kind = DiagFlushResult::Kind;

namespace {

const QString accountA = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString accountB = QStringLiteral("22222222-2222-4222-8222-222222222222");

// Qt calls a message handler on the thread that logs, so the lines are shared between threads and
// logLock must be held for each access.
QStringList logLines;
QMutex logLock;

// Keeps the lines of one category and drops all others. Anything above info is recorded as
// "warning", so a stored line reads like "info [i] sys.wake".
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "quorrel.diag") != 0) return;
    const char* level = type == QtDebugMsg ? "debug" : type == QtInfoMsg ? "info" : "warning";
    QMutexLocker locker(&logLock);
    logLines << QString::fromLatin1(level) + u' ' + message;
}

QStringList takeLog()
{
    QMutexLocker locker(&logLock);
    // Hands over the lines and clears them, so the next call sees only what was logged since. The
    // exchange finishes before the lock is released.
    return std::exchange(logLines, {});
}

} // namespace

class DiagEngineTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DiagTestServer> m_server;
    std::unique_ptr<DiagEngine> m_engine;
    // Milliseconds since the epoch. Atomic, so that a test can move the time while the engine
    // reads it from another thread.
    std::atomic<qint64> m_clock{1'700'000'000'000};
    std::optional<QString> m_token = QStringLiteral("access-token-1");

    QString spoolDir() const { return m_dir->path() + QStringLiteral("/diag"); }
    QString defaultsFile() const { return m_dir->path() + QStringLiteral("/defaults.json"); }

    // With both intervals at one hour nothing is uploaded by itself within a test, and only
    // explicit flushes count. Tests of the automatic uploads pass short values. The server must
    // already exist, because its port goes into the endpoint.
    DiagEngine::Settings settings(std::chrono::milliseconds tick = 1h, std::chrono::milliseconds soon = 1h)
    {
        DiagEngine::Settings s;
        s.spoolDirectory = spoolDir();
        s.defaultsFile = defaultsFile();
        s.endpoint = m_server->url(QStringLiteral("/api/diag"));
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        s.tokenProvider = [this]() -> QCoro::Task<std::optional<QString>> {
            co_return std::optional<QString>(m_token);
        };
        s.tokenContext = this;
        s.tickInterval = tick;
        s.soonDelay = soon;
        s.clock = [this] { return m_clock.load(); };
        return s;
    }

    void makeEngine(DiagEngine::Settings s) { m_engine = std::make_unique<DiagEngine>(std::move(s)); }

    // A started engine, signed in with the notice acknowledged.
    void makeReadyEngine()
    {
        makeEngine(settings());
        // The arguments are enabled, notice shown and device name; flushGates shows the effect of
        // the first two, and uploadsThreeBatches finds the name in the request.
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
    }

    // QVERIFY returns only from this helper. On a timeout the test is marked as failed, but the
    // calling test function goes on.
    void settle() { QVERIFY(m_engine->waitUntilProcessed(5s)); }

    // Turns the callback into a return value. The result and its mutex are shared with the
    // callback, so they stay alive even if it is called after this function has given up waiting.
    DiagFlushResult flush(Trigger trigger = Trigger::manual)
    {
        auto result = std::make_shared<std::optional<DiagFlushResult>>();
        auto lock = std::make_shared<QMutex>();
        m_engine->flush(trigger, [result, lock](DiagFlushResult r) {
            QMutexLocker locker(lock.get());
            *result = r;
        });
        // The wait has to run the event loop: the test server lives on this thread and could not
        // answer the upload otherwise.
        const bool done = QTest::qWaitFor(
            [&] {
                QMutexLocker locker(lock.get());
                return result->has_value();
            },
            10000);
        if (!done) return DiagFlushResult::of(Kind::nothingToSend);
        return **result;
    }

    // Places a sealed batch in the spool as if an earlier run had left it: a header line with
    // account and creation time, then one event per line, one millisecond apart. An empty account
    // stands for signed out. Returns the batch ID, which is also part of the file name.
    QString writeBatch(const QString& account, qint64 created, int events = 2)
    {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        QDir().mkpath(spoolDir());
        QFile file(spoolDir() + QStringLiteral("/batch-") + id + QStringLiteral(".jsonl"));
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(
            QJsonDocument(QJsonObject{{"h", 1}, {"acct", account}, {"created", created}}).toJson(QJsonDocument::Compact)
            + '\n');
        for (int i = 0; i < events; ++i)
            file.write(QStringLiteral("{\"e\":\"a.b\",\"l\":\"i\",\"t\":%1}").arg(created + i).toUtf8() + '\n');
        return id;
    }

    // Counts sealed batches only, as open.jsonl does not match the pattern. The IDs are random, so
    // the order by name says nothing about age.
    QStringList batchFiles() const
    {
        return QDir(spoolDir()).entryList({QStringLiteral("batch-*.jsonl")}, QDir::Files, QDir::Name);
    }

    // Event lines of every sealed batch plus the open one, oldest batch first.
    QList<QJsonObject> spooledEvents(QStringList* accounts = nullptr) const
    {
        // A first pass reads just the header of each file to learn its creation time; the events
        // are read once the order is known.
        QList<QPair<qint64, QString>> files;
        for (const QString& name : QDir(spoolDir()).entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
            QFile file(spoolDir() + u'/' + name);
            file.open(QIODevice::ReadOnly);
            const QJsonObject header = QJsonDocument::fromJson(file.readLine()).object();
            files.append({header.value(u"created").toInteger(), name});
        }
        // Batches with the same creation time would be sorted by their random names. This is why
        // tests that compare events across batches move the clock by a millisecond in between.
        std::sort(files.begin(), files.end());
        QList<QJsonObject> events;
        for (const auto& [created, name] : files) {
            QFile file(spoolDir() + u'/' + name);
            file.open(QIODevice::ReadOnly);
            const QList<QByteArray> lines = file.readAll().split('\n');
            // Adds one account per file, not per event, in the same order as the batches.
            if (accounts) *accounts << QJsonDocument::fromJson(lines.value(0)).object().value(u"acct").toString();
            // Index 0 is the header. The newline at the end of the file leaves an empty last
            // element, which is skipped.
            for (qsizetype i = 1; i < lines.size(); ++i)
                if (!lines[i].isEmpty()) events.append(QJsonDocument::fromJson(lines[i]).object());
        }
        return events;
    }

    QJsonObject defaults() const
    {
        QFile file(defaultsFile());
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Lets debug lines of the category through to the handler; debugIsOnlyMirrored looks for
        // one.
        QLoggingCategory::setFilterRules(QStringLiteral("quorrel.diag.debug=true"));
        qInstallMessageHandler(captureLog);
    }

    // Qt Test uses one object for all tests, so clock and token must be put back here. Replacing
    // m_dir also deletes the previous directory, and takeLog() discards lines left over from the
    // test before.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<DiagTestServer>();
        m_clock = 1'700'000'000'000;
        m_token = QStringLiteral("access-token-1");
        takeLog();
    }

    void cleanup()
    {
        // The engine goes first: its settings call back into this object for time and token, and
        // its uploads go to the server.
        m_engine.reset();
        m_server.reset();
    }

    void buffersBeforeStart()
    {
        makeEngine(settings());
        // Submits more than the buffer holds. Of 250 events before the start, the first 200 are
        // kept and the last 50 are lost, which the numbered names make visible.
        for (int i = 0; i < 250; ++i) m_engine->submit(QStringLiteral("ev.n%1").arg(i), DiagLevel::info);
        settle();
        // Before start() the engine does not know whether logging is enabled, so nothing may reach
        // the disk yet.
        QVERIFY(!QFileInfo::exists(spoolDir()));
        m_engine->start(true, false, QStringLiteral("desk"));
        QVERIFY(m_engine->persistForTermination());
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), 200);
        for (int i = 0; i < 200; ++i) QCOMPARE(events[i].value(u"e").toString(), QStringLiteral("ev.n%1").arg(i));
    }

    void concurrentSubmittersKeepTheirOrder()
    {
        makeReadyEngine();
        constexpr int threads = 4;
        constexpr int perThread = 50;
        QList<QThread*> submitters;
        for (int t = 0; t < threads; ++t) {
            submitters.append(QThread::create([this, t] {
                // Each thread has its own event name and counts its own sequence. Threads may
                // interleave freely; only the order within one thread is checked.
                for (int i = 0; i < perThread; ++i)
                    m_engine->submit(QStringLiteral("ev.t%1").arg(t), DiagLevel::info, std::nullopt,
                                     {{QStringLiteral("seq"), i}});
            }));
        }
        for (QThread* thread : submitters) thread->start();
        for (QThread* thread : submitters) {
            // A QThread must have finished before it is deleted.
            QVERIFY(thread->wait(10000));
            delete thread;
        }
        QVERIFY(m_engine->persistForTermination());
        QList<int> next(threads, 0);
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), threads * perThread);
        for (const QJsonObject& event : events) {
            // Cuts off "ev.t", so ev.t3 gives 3. The next expected number of that thread then has
            // to match, which catches lost, repeated and swapped events alike.
            const int t = event.value(u"e").toString().mid(4).toInt();
            QCOMPARE(event.value(u"f").toObject().value(u"seq").toInt(), next[t]++);
        }
    }

    void invalidNameAndItem()
    {
        makeReadyEngine();
        // An invalid event name discards the whole event, so not even the directory is created. An
        // invalid field name, as in the submit below, costs only that field.
        m_engine->submit(QStringLiteral("Bad-Name"), DiagLevel::error);
        settle();
        QVERIFY(!QFileInfo::exists(spoolDir()));
        const QUuid item = QUuid::createUuid();
        m_engine->submit(QStringLiteral("clip.capture"), DiagLevel::info, item, {{QStringLiteral("Bad"), 1}});
        QVERIFY(m_engine->persistForTermination());
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value(u"i").toString(), item.toString(QUuid::WithoutBraces).toLower());
        QCOMPARE(events[0].value(u"f").toObject(), QJsonObject());
        QCOMPARE(events[0].value(u"t").toInteger(), m_clock.load());
    }

    void startDisabledWipesAndStoresNothing()
    {
        // Leaves a batch on disk first, so the missing directory below shows that a disabled start
        // deletes old data and does not merely stop adding to it.
        writeBatch(accountA, m_clock);
        makeEngine(settings());
        m_engine->start(false, true, QStringLiteral("desk"));
        m_engine->submit(QStringLiteral("sys.wake"), DiagLevel::info);
        QVERIFY(m_engine->persistForTermination());
        QVERIFY(!QFileInfo::exists(spoolDir()));
        // Disabling affects storage and upload only; the event still appears in the local log.
        QVERIFY(takeLog().contains(QStringLiteral("info [i] sys.wake")));
        QCOMPARE(flush().message(), QStringLiteral("Diagnostic logs are off"));
    }

    void debugIsOnlyMirrored()
    {
        makeReadyEngine();
        // Debug events go to the local log but are never stored. The error below does both, and is
        // logged at Qt's warning level with the letter e.
        m_engine->submit(QStringLiteral("rt.socket"), DiagLevel::debug, std::nullopt,
                         {{QStringLiteral("state"), "open"}});
        m_engine->submit(QStringLiteral("rt.channel"), DiagLevel::error);
        QVERIFY(m_engine->persistForTermination());
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value(u"e").toString(), QStringLiteral("rt.channel"));
        const QStringList log = takeLog();
        QVERIFY(log.contains(QStringLiteral("debug [d] rt.socket state=open")));
        QVERIFY(log.contains(QStringLiteral("warning [e] rt.channel")));
    }

    void burstIsMirroredOnceAndStoredWithCount()
    {
        makeReadyEngine();
        // Three events of one name, a second apart. Their differing ms values do not keep them
        // from being merged: the spool gets one event with n = 3, and the log a single line.
        for (int i = 0; i < 3; ++i) {
            m_engine->submit(QStringLiteral("rt.recover"), DiagLevel::warning, std::nullopt,
                             {{QStringLiteral("ms"), i}});
            m_clock += 1000;
        }
        QVERIFY(m_engine->persistForTermination());
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value(u"n").toInt(), 3);
        QCOMPARE(takeLog().filter(QStringLiteral("rt.recover")).size(), 1);
    }

    void soonFlushOncePerName()
    {
        makeEngine(settings(1h, 300ms));
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
        // Gives the early upload a sealed batch to send, which must be gone once the request has
        // been answered.
        writeBatch(accountA, m_clock);
        m_engine->submit(QStringLiteral("item.send.failed"), DiagLevel::error);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, 5000);
        QVERIFY(batchFiles().isEmpty());
        // Past the least interval between automatic uploads but inside the name's window:
        // the same name schedules nothing, another name does.
        m_clock += 240000;
        writeBatch(accountA, m_clock);
        m_engine->submit(QStringLiteral("item.send.failed"), DiagLevel::error, std::nullopt,
                         {{QStringLiteral("x"), 1}});
        settle();
        // Waits well beyond the 300 ms delay, so that an upload wrongly scheduled for the repeated
        // name would have reached the server by now.
        QTest::qWait(800);
        QCOMPARE(m_server->requests().size(), 1);
        m_engine->submit(QStringLiteral("poll.failed"), DiagLevel::warning);
        // Each batch is a request of its own and more than one may be waiting, so only an increase
        // is checked.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requests().size() > 1, 5000);
    }

    void disablingCancelsSoonFlushAndEmptiesSpool()
    {
        makeEngine(settings(1h, 400ms));
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
        writeBatch(accountA, m_clock);
        m_engine->submit(QStringLiteral("item.send.failed"), DiagLevel::error);
        // Comes within the 400 ms delay, so the upload is scheduled but has not run. Both the
        // pending upload and the data on disk have to go.
        m_engine->setEnabled(false);
        settle();
        QVERIFY(!QFileInfo::exists(spoolDir()));
        QTest::qWait(800);
        QCOMPARE(m_server->requests().size(), 0);
        m_engine->setEnabled(true);
        m_engine->submit(QStringLiteral("sys.wake"), DiagLevel::info);
        QVERIFY(m_engine->persistForTermination());
        // Only the event after enabling again is there; the failed send from before does not
        // return.
        QCOMPARE(spooledEvents().size(), 1);
    }

    void accountChangeSplitsBatches()
    {
        makeReadyEngine();
        m_engine->submit(QStringLiteral("auth.signout"), DiagLevel::info);
        m_engine->setAccount(accountB);
        settle();
        // Gives the second batch a later creation time, so spooledEvents() returns the two in a
        // definite order.
        m_clock += 1;
        // Setting the same account again must not split the batch; the count of two at the end
        // would otherwise not be assured.
        m_engine->setAccount(accountB);
        m_engine->submit(QStringLiteral("auth.signin.result"), DiagLevel::info);
        QVERIFY(m_engine->persistForTermination());
        QStringList accounts;
        const QList<QJsonObject> events = spooledEvents(&accounts);
        QCOMPARE(accounts, QStringList({accountA, accountB}));
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].value(u"e").toString(), QStringLiteral("auth.signout"));
        // Both files have the name of a sealed batch, so persistForTermination() seals the open
        // one as well.
        QCOMPARE(batchFiles().size(), 2);
    }

    void evictionIsReported()
    {
        // Eight days back is 691,200,000 ms before the test clock, beyond the age the spool keeps.
        const qint64 eightDaysAgo = m_clock - 8LL * 86400 * 1000;
        writeBatch(accountA, eightDaysAgo);
        writeBatch(accountA, eightDaysAgo + 1);
        makeReadyEngine();
        m_engine->submit(QStringLiteral("sys.wake"), DiagLevel::info);
        m_engine->setAccount(accountB); // seals; the caps remove the two old batches
        settle();
        m_clock += 1;
        m_engine->submit(QStringLiteral("sys.sleep"), DiagLevel::info);
        QVERIFY(m_engine->persistForTermination());
        const QList<QJsonObject> events = spooledEvents();
        QCOMPARE(events.size(), 3);
        QCOMPARE(events[1].value(u"e").toString(), QStringLiteral("diag.dropped"));
        // The count is in batches, not events: each removed batch held two events, yet the report
        // says 2 and not 4.
        QCOMPARE(events[1].value(u"f").toObject(), QJsonObject({{"name", "spool"}, {"count", 2}}));
    }

    void tickerExpiresAndFlushes()
    {
        makeEngine(settings(60ms));
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
        m_engine->submit(QStringLiteral("item.send.persist"), DiagLevel::info);
        settle();
        // A new event is first held in memory, where repeats can still be merged, so there is no
        // open file yet.
        QVERIFY(!QFileInfo::exists(spoolDir() + QStringLiteral("/open.jsonl")));
        // Moves the test clock just over a minute. The next real tick, 60 ms apart, finds the held
        // event expired and writes it.
        m_clock += 60001;
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(spoolDir() + QStringLiteral("/open.jsonl")), 3000);
        // The fifth tick finds events in the spool and uploads them.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, 5000);
    }

    void persistReturnsWithinASecond()
    {
        makeReadyEngine();
        for (int i = 0; i < 200000; ++i) m_engine->submit(QStringLiteral("ev.n%1").arg(i % 97), DiagLevel::info);
        // Starts after the submits, so only the final call is timed. Its result is ignored: with
        // this many events it is the bound on the time that matters, and 1500 ms leaves some room
        // above the one second.
        QElapsedTimer timer;
        timer.start();
        m_engine->persistForTermination();
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    }

    void resetKeepsServerPause()
    {
        QFile file(defaultsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The pause is stored in seconds while the clock counts milliseconds, hence the division;
        // 3600 puts its end an hour ahead. It must be on disk before the engine is created.
        file.write(QJsonDocument(QJsonObject{{"diag.paused_until", double(m_clock) / 1000 + 3600}}).toJson());
        file.close();
        makeReadyEngine();
        writeBatch(accountA, m_clock);
        m_engine->reset();
        // Even a manual flush respects the pause, and reset() must not clear it.
        QCOMPARE(flush().message(), QStringLiteral("Server busy, try later"));
        QCOMPARE(m_server->requests().size(), 0);
    }

    // Removes one obstacle after the other, so each message also shows the order of the checks:
    // disabled, signed out, notice not shown, nothing to send.
    void flushGates()
    {
        makeEngine(settings());
        QCOMPARE(flush().message(), QStringLiteral("Diagnostic logs are off"));
        m_engine->start(true, false, QStringLiteral("desk"));
        QCOMPARE(flush().message(), QStringLiteral("Sign in to send logs"));
        m_engine->setAccount(accountA);
        QCOMPARE(flush().message(), QStringLiteral("Logs will send after the diagnostics notice"));
        m_engine->setNoticeShown(true);
        QCOMPARE(flush().message(), QStringLiteral("No new logs to send"));

        auto noEndpoint = settings();
        // An engine without an endpoint answers as if logging were off, even when it is enabled
        // and signed in.
        noEndpoint.endpoint = QUrl();
        m_engine = std::make_unique<DiagEngine>(noEndpoint);
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
        QCOMPARE(flush().message(), QStringLiteral("Diagnostic logs are off"));
    }

    void uploadsThreeBatches()
    {
        // A batch written while signed out is sent with the current account, but one from another
        // account must stay on disk. The three sent are this one, the older batch of account A and
        // the open batch with the event submitted below, which the flush seals.
        const QString signedOutBatch = writeBatch(QString(), m_clock - 3000);
        const QString otherAccount = writeBatch(accountB, m_clock - 2500);
        writeBatch(accountA, m_clock - 2000);
        makeReadyEngine();
        m_engine->submit(QStringLiteral("item.send.done"), DiagLevel::info, std::nullopt, {{QStringLiteral("ms"), 5}});
        const DiagFlushResult result = flush();
        QCOMPARE(result.message(), QStringLiteral("Sent 3 log batches"));
        QCOMPARE(batchFiles(), QStringList{QStringLiteral("batch-") + otherAccount + QStringLiteral(".jsonl")});

        const auto& requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        QString installID;
        for (const auto& request : requests) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QByteArray("/api/diag"));
            QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer access-token-1"));
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            QCOMPARE(body.value(u"v").toInt(), 1);
            QCOMPARE(body.value(u"sent_at").toInteger(), m_clock.load());
            const QJsonObject device = body.value(u"device").toObject();
            QCOMPARE(device.value(u"platform").toString(), QStringLiteral("linux"));
            QCOMPARE(device.value(u"name").toString(), QStringLiteral("desk"));
            QVERIFY(device.value(u"os_version").toString().startsWith(QStringLiteral("Linux ")));
            QVERIFY(!device.value(u"model").toString().isEmpty());
            // The first request sets the expected install ID and the later ones must repeat it.
            QVERIFY(installID.isEmpty() || installID == device.value(u"install_id").toString());
            installID = device.value(u"install_id").toString();
        }
        // Batches are sent from oldest to newest: the signed-out one, 3000 ms old, comes first and
        // the newly sealed one last.
        QCOMPARE(QJsonDocument::fromJson(requests[0].body).object().value(u"batch_id").toString(), signedOutBatch);
        const QJsonArray lastEvents = QJsonDocument::fromJson(requests[2].body).object().value(u"events").toArray();
        QCOMPARE(lastEvents.at(0).toObject().value(u"e").toString(), QStringLiteral("item.send.done"));
        QCOMPARE(defaults().value(u"diag.install_id").toString(), installID);
    }

    void installIDIsRepairedOnceAndReused()
    {
        QFile file(defaultsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A stored value that is no UUID has to be replaced, and the replacement saved, so the
        // second upload below uses the same ID.
        file.write("{\"diag.install_id\":\"not-a-uuid\"}");
        file.close();
        writeBatch(accountA, m_clock);
        makeReadyEngine();
        QCOMPARE(flush().kind, Kind::sent);
        const QString first = defaults().value(u"diag.install_id").toString();
        QVERIFY(!QUuid::fromString(first).isNull());
        writeBatch(accountA, m_clock);
        QCOMPARE(flush().kind, Kind::sent);
        for (const auto& request : m_server->requests())
            QCOMPARE(QJsonDocument::fromJson(request.body)
                         .object()
                         .value(u"device")
                         .toObject()
                         .value(u"install_id")
                         .toString(),
                     first);
        // The mask keeps the owner, group and other bits and leaves out Qt's separate bits for the
        // current user. The result must be read and write for the owner and nothing for anyone
        // else.
        QCOMPARE(QFileInfo(defaultsFile()).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // Every row starts with three batches, and the given answer applies to the first request only.
    // batchesLeft counts what remains afterwards; automaticAfter is the result of an automatic
    // flush 59 seconds later.
    void serverAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("batchesLeft");
        QTest::addColumn<Kind>("automaticAfter");
        // The batch itself is accepted, so one is sent and removed, but the server asks for an
        // hour's pause and the other two stay.
        QTest::newRow("pause") << 200 << QByteArray("{\"ok\":true,\"next\":{\"upload\":false,\"retry_after_s\":3600}}")
                               << "Sent 1 log batch" << 2 << Kind::serverBusy;
        // A batch the server calls invalid is deleted and the flush goes on: one dropped, two
        // sent, none left. Keeping it would block the batches behind it.
        QTest::newRow("invalid batch") << 400 << QByteArray("{\"error\":\"invalid_batch\"}") << "Sent 2 log batches"
                                       << 0 << Kind::sent;
        QTest::newRow("too large") << 413 << QByteArray("{\"error\":\"too_large\"}") << "Sent 2 log batches" << 0
                                   << Kind::sent;
        // The status alone is not enough to delete a batch. With an unknown error code the flush
        // stops and keeps all three.
        QTest::newRow("other 413") << 413 << QByteArray("{\"error\":\"nope\"}") << "Couldn't send logs now; will retry"
                                   << 3 << Kind::waiting;
        QTest::newRow("401") << 401 << QByteArray("{\"error\":\"unauthorized\"}")
                             << "Couldn't send logs now; will retry" << 3 << Kind::waiting;
        QTest::newRow("500") << 500 << QByteArray("oops") << "Couldn't send logs now; will retry" << 3 << Kind::waiting;
        // Status 200 without "ok" in the body does not count as received, so nothing is deleted.
        QTest::newRow("malformed success")
            << 200 << QByteArray("{}") << "Couldn't send logs now; will retry" << 3 << Kind::waiting;
    }
    void serverAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(int, batchesLeft);
        QFETCH(Kind, automaticAfter);
        for (int i = 0; i < 3; ++i) writeBatch(accountA, m_clock - 1000 + i);
        m_server->script({{status, body, {}}});
        makeReadyEngine();
        QCOMPARE(flush().message(), message);
        QCOMPARE(batchFiles().size(), batchesLeft);
        const int requests = m_server->requests().size();
        // Fresh events so that an automatic flush has something to consider.
        writeBatch(accountA, m_clock);
        m_clock += 59000;
        QCOMPARE(flush(Trigger::network).kind, automaticAfter);
        // After a successful row only the fresh batch is left, which makes exactly one more
        // request. In the other rows the server must not be contacted.
        QCOMPARE(m_server->requests().size(), requests + (automaticAfter == Kind::sent ? 1 : 0));
        if (automaticAfter == Kind::waiting) {
            // 59,000 + 1,001 ms is just past the minute, and the script is used up, so this
            // attempt succeeds.
            m_clock += 1001; // one minute of backoff after one failure
            QCOMPARE(flush(Trigger::network).kind, Kind::sent);
        }
    }

    void backoffGrowsToThirtyMinutes()
    {
        writeBatch(accountA, m_clock);
        m_server->script(QList<DiagTestServer::Response>(6, {500, "oops", {}}));
        makeReadyEngine();
        // Backoff does not hold up manual flushes, so all six reach the server and fail without
        // the clock moving.
        for (int i = 0; i < 6; ++i) QCOMPARE(flush().kind, Kind::failed);
        // After six failures the wait is 1800 seconds: at 1799 the automatic flush still waits,
        // and one second later it is sent.
        m_clock += 1799 * 1000;
        QCOMPARE(flush(Trigger::timer).kind, Kind::waiting);
        m_clock += 1000;
        QCOMPARE(flush(Trigger::timer).kind, Kind::sent);
    }

    void tooManyRequestsPausesEvenAfterRestart()
    {
        for (int i = 0; i < 3; ++i) writeBatch(accountA, m_clock - 1000 + i);
        // The empty first entry is a default Response, a success. The second batch then gets the
        // 429, so the flush reports the one batch sent and keeps two.
        m_server->script({{}, {429, "{}", {{"Retry-After", "120"}}}});
        makeReadyEngine();
        QCOMPARE(flush().message(), QStringLiteral("Sent 1 log batch"));
        QCOMPARE(batchFiles().size(), 2);
        QCOMPARE(flush().message(), QStringLiteral("Server busy, try later"));
        QCOMPARE(defaults().value(u"diag.paused_until").toDouble(), double(m_clock) / 1000 + 120);

        // The old engine must be gone before the new one is made, so the pause can only come from
        // the defaults file.
        m_engine.reset();
        makeReadyEngine();
        // At 119 of 120 seconds the pause still holds; at exactly 120 it is over.
        m_clock += 119000;
        QCOMPARE(flush().message(), QStringLiteral("Server busy, try later"));
        m_clock += 1000;
        QCOMPARE(flush().message(), QStringLiteral("Sent 2 log batches"));

        // A 429 on the first batch says the server is busy.
        writeBatch(accountA, m_clock);
        // Without a Retry-After header a 429 still counts as a busy server and not as a failed
        // upload.
        m_server->script({{429, "{}", {}}});
        QCOMPARE(flush().message(), QStringLiteral("Server busy, try later"));
    }

    void sixBatchesPerFlush()
    {
        for (int i = 0; i < 8; ++i) writeBatch(accountA, m_clock - 1000 + i);
        makeReadyEngine();
        // One flush sends at most six batches, one request each. The remaining two need a second
        // flush, which gives eight requests in all.
        QCOMPARE(flush().message(), QStringLiteral("Sent 6 log batches"));
        QCOMPARE(batchFiles().size(), 2);
        QCOMPARE(flush().message(), QStringLiteral("Sent 2 log batches"));
        QCOMPARE(m_server->requests().size(), 8);
    }

    void noTokenSendsNothing()
    {
        writeBatch(accountA, m_clock);
        m_token.reset();
        makeReadyEngine();
        QCOMPARE(flush().message(), QStringLiteral("Session is refreshing; try again in a minute"));
        QCOMPARE(m_server->requests().size(), 0);
        // The batch stays on disk, to be sent once there is a token again.
        QCOMPARE(batchFiles().size(), 1);

        auto withoutProvider = settings();
        // An engine with no provider at all gives the same kind of result as a provider that
        // returns nothing.
        withoutProvider.tokenProvider = nullptr;
        m_engine = std::make_unique<DiagEngine>(withoutProvider);
        m_engine->start(true, true, QStringLiteral("desk"));
        m_engine->setAccount(accountA);
        QCOMPARE(flush().kind, Kind::noToken);
    }

    void secondFlushWhileUploadingIsBusy()
    {
        writeBatch(accountA, m_clock);
        makeReadyEngine();
        // Keeps the first upload open for as long as the test needs. The value -1 below means that
        // its callback has not run yet.
        m_server->hold();
        auto first = std::make_shared<std::atomic<int>>(-1);
        m_engine->flush(Trigger::manual, [first](DiagFlushResult r) { *first = int(r.kind); });
        // Once the request is recorded the first flush is certainly uploading, so the second one
        // is bound to meet it.
        QTRY_COMPARE(m_server->requests().size(), 1);
        QCOMPARE(flush().message(), QStringLiteral("Already sending…"));
        m_server->release();
        QTRY_COMPARE(first->load(), int(Kind::sent));
        // A manual flush right after an automatic upload still uploads.
        writeBatch(accountA, m_clock);
        QCOMPARE(flush(Trigger::timer).kind, Kind::sent);
        writeBatch(accountA, m_clock);
        // Automatic uploads keep a minimum distance from each other, so a second one at the same
        // clock time waits, while the manual one after it does not.
        QCOMPARE(flush(Trigger::timer).kind, Kind::waiting);
        QCOMPARE(flush(Trigger::manual).kind, Kind::sent);
    }
};

// Runs with a QCoreApplication: sockets and timers need its event loop, but no display is needed.
QTEST_GUILESS_MAIN(DiagEngineTest)
#include "tst_diagengine.moc"
