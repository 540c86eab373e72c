/*
 * Hands calls from other threads to a single worker thread and wakes it when there is something to
 * do. Each operation is packed into a heap node, either an event or a closure, and pushed on a
 * shared queue, from which DiagWorker::drain takes the nodes in order and runs them. The wake flag
 * keeps producers from posting a wake-up per node, and the stop flag makes later operations fall
 * away. The two waiting calls queue a node that releases a semaphore.
 */
#include "DiagEngine.h"

#include "DiagLog.h"
#include "DiagWorker.h"
#include "settings/Paths.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <chrono>

namespace {

// Owns copies of its values, since the worker reads them after submit() has returned.
struct SubmitTask : DiagQueueNode {
    QString name;
    DiagLevel level;
    qint64 t;
    std::optional<QUuid> item;
    DiagFields fields;

    SubmitTask(const QString& name, DiagLevel level, qint64 t, std::optional<QUuid> item, DiagFields&& fields)
        : name(name)
        , level(level)
        , t(t)
        , item(item)
        , fields(std::move(fields))
    {
    }
};

struct WorkTask : DiagQueueNode {
    std::function<void(DiagWorker&)> work;
    explicit WorkTask(std::function<void(DiagWorker&)> work)
        : work(std::move(work))
    {
    }
};

} // namespace

// The token provider stays empty here, so an upload ends with `noToken` until setTokenProvider()
// has run.
DiagEngine::Settings DiagEngine::standardSettings()
{
    Settings settings;
    settings.spoolDirectory = Paths::dataDirectory() + QStringLiteral("/diag");
    settings.defaultsFile = Paths::defaultsFile();
    settings.endpoint = DiagLog::endpoint();
    return settings;
}

// The clock is copied before the settings move into the worker. Timers and the network manager are
// not made here but later on the worker thread, which has to own them.
DiagEngine::DiagEngine(Settings settings)
    : m_clock(settings.clock)
{
    m_worker = new DiagWorker(*this, std::move(settings));
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("trov.diag"));
    m_worker->moveToThread(m_thread);
    m_thread->start(QThread::LowPriority);
}

DiagEngine::~DiagEngine()
{
    // The thread must have ended first: deleting the worker from here is allowed once its event
    // loop no longer runs.
    shutDown();
    delete m_worker;
    delete m_thread;
}

void DiagEngine::shutDown()
{
    // The first call does the work; a repeated one returns at once. Call it from a thread other
    // than the worker's, because it waits for that thread to end.
    if (m_stopped.exchange(true)) return;
    QMetaObject::invokeMethod(m_worker, [this] {
        m_worker->drain();
        m_worker->shutDownInThread();
        QThread::currentThread()->quit();
    });
    m_thread->wait();
}

qint64 DiagEngine::now() const
{
    if (m_clock) return m_clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void DiagEngine::enqueue(DiagQueueNode* node)
{
    // Push before reading the flag. drain() clears the flag and then checks the queue, so either
    // this call sees the cleared flag and posts a wake-up, or drain() sees the node.
    m_queue.push(node);
    // A set flag means the worker has yet to look at the queue again and will see this node;
    // the plain load keeps the common case free of a locked write.
    if (m_wakePending.load() || m_wakePending.exchange(true)) return;
    // Queued even on the worker thread, so that drain() never nests inside a running task.
    QMetaObject::invokeMethod(m_worker, &DiagWorker::drain, Qt::QueuedConnection);
}

void DiagEngine::perform(std::function<void(DiagWorker&)> work)
{
    // Work arriving after shutDown() is dropped silently, and a flush completion inside it is
    // never called.
    if (m_stopped.load(std::memory_order_relaxed)) return;
    enqueue(new WorkTask(std::move(work)));
}

void DiagEngine::submit(const QString& name, DiagLevel level, std::optional<QUuid> item, DiagFields fields)
{
    if (m_stopped.load(std::memory_order_relaxed)) return;
    // The time is read in the caller's thread, so a backlog does not shift it; a custom clock must
    // therefore bear calls from several threads.
    enqueue(new SubmitTask(name, level, now(), item, std::move(fields)));
}

void DiagEngine::start(bool enabled, bool noticeShown, const QString& deviceName)
{
    perform([=](DiagWorker& w) { w.start(enabled, noticeShown, deviceName); });
}

void DiagEngine::setEnabled(bool enabled)
{
    perform([=](DiagWorker& w) { w.setEnabled(enabled); });
}

void DiagEngine::setNoticeShown(bool shown)
{
    perform([=](DiagWorker& w) { w.setNoticeShown(shown); });
}

void DiagEngine::setAccount(const std::optional<QString>& account)
{
    perform([=](DiagWorker& w) { w.setAccount(account); });
}

void DiagEngine::setDeviceName(const QString& name)
{
    perform([=](DiagWorker& w) { w.setDeviceName(name); });
}

void DiagEngine::setTokenProvider(DiagTokenProvider provider)
{
    perform([provider = std::move(provider)](DiagWorker& w) { w.setTokenProvider(provider); });
}

void DiagEngine::reset()
{
    perform([](DiagWorker& w) { w.reset(); });
}

void DiagEngine::flush(DiagFlushPolicy::Trigger trigger, std::function<void(DiagFlushResult)> completion)
{
    perform([=](DiagWorker& w) { w.flushLocked(trigger, completion); });
}

bool DiagEngine::persistForTermination()
{
    if (m_stopped.load()) return false;
    // Shared ownership lets the worker release the semaphore even after this call has timed out
    // and returned.
    auto done = std::make_shared<QSemaphore>();
    perform([done](DiagWorker& w) {
        w.persistForTermination();
        done->release();
    });
    return done->tryAcquire(1, 1000);
}

bool DiagEngine::waitUntilProcessed(std::chrono::milliseconds timeout)
{
    if (m_stopped.load()) return false;
    auto done = std::make_shared<QSemaphore>();
    // The queue is first in, first out, so this release shows that the nodes queued before it have
    // run.
    perform([done](DiagWorker&) { done->release(); });
    return done->tryAcquire(1, int(timeout.count()));
}

// Runs on the engine's thread whenever the queue went from empty to non-empty. A long
// backlog is taken in slices so that timers and network replies are not held up.
void DiagWorker::drain()
{
    constexpr int slice = 512;
    for (;;) {
        int taken = 0;
        while (DiagQueueNode* node = m_engine.m_queue.pop()) {
            if (auto* submitted = dynamic_cast<SubmitTask*>(node))
                record(submitted->name, submitted->level, submitted->t, submitted->item, submitted->fields);
            else if (auto* work = dynamic_cast<WorkTask*>(node))
                work->work(*this);
            delete node;
            // With 1000 nodes waiting, 512 run now and 488 in the posted call. The wake flag stays
            // set in between, so producers post nothing extra.
            if (++taken == slice) {
                QMetaObject::invokeMethod(this, &DiagWorker::drain, Qt::QueuedConnection);
                return;
            }
        }
        m_engine.m_wakePending.store(false);
        // If a node slipped in, whoever sets the flag first handles it: a producer that did so has
        // posted a drain, otherwise this loop goes round again.
        if (!m_engine.m_queue.hasPending() || m_engine.m_wakePending.exchange(true)) return;
    }
}
