/*
 * Runs a thread's event loop on two epoll sets that share one eventfd: one also holds the watched
 * sockets, the other nothing but the wake-up descriptor. A pass sends posted events, waits at most
 * until the next timer that may fire, gathers ready notifiers in m_pending, then tells them and
 * fires the due timers. Handlers may register and unregister while a pass is delivering, so each
 * step looks its entries up again instead of trusting what it saw before. wakeUp and interrupt
 * touch just the atomics and the eventfd, which is how another thread can end a wait.
 */
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QTimerEvent>
#include <QVarLengthArray>

#include <cerrno>
#include <climits>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Not a limit on sockets: what does not fit in one batch is still ready and comes with a later
// pass.
constexpr int readyBatch = 256;

// Which epoll bits wake which notifier: the same table poll() gets in Qt's own dispatcher,
// so a hang-up or an error reaches whoever is listening on the socket.
constexpr struct {
    QSocketNotifier::Type type;
    // One matching bit is enough. epoll reports EPOLLHUP and EPOLLERR unasked, so updateWatch does
    // not request them.
    uint32_t bits;
} notifierBits[] = {
    {QSocketNotifier::Read, EPOLLIN | EPOLLHUP | EPOLLERR},
    {QSocketNotifier::Write, EPOLLOUT | EPOLLHUP | EPOLLERR},
    {QSocketNotifier::Exception, EPOLLPRI | EPOLLHUP | EPOLLERR},
};

// Whole milliseconds until `dueNs`, rounded up: waking a little early would only spin until due.
int msUntil(qint64 dueNs, qint64 nowNs)
{
    // With 1,200,000 ns left the result is 2 ms; a time already past gives 0, and a very long one
    // stops at INT_MAX.
    const qint64 leftNs = dueNs - nowNs;
    return leftNs <= 0 ? 0 : int(std::min<qint64>((leftNs + 999'999) / 1'000'000, INT_MAX));
}

bool addToEpoll(int epoll, int fd, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeOnlyEpoll = epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so reading it when no wake-up is waiting returns at once instead of hanging
    // the loop.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeOnlyEpoll < 0 || m_wakeFd < 0 || !addToEpoll(m_epoll, m_wakeFd, EPOLLIN)
        || !addToEpoll(m_wakeOnlyEpoll, m_wakeFd, EPOLLIN))
        qFatal("Cannot set up the event loop: %s", strerror(errno));
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wakeFd);
    ::close(m_wakeOnlyEpoll);
    ::close(m_epoll);
}

// The monotonic clock keeps due times right when someone sets the system clock.
qint64 EpollEventDispatcher::nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// True when a wake-up, a notifier or a timer was handled; posted events sent at the start do not
// count by themselves.
bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Cleared before anything is delivered, so an interrupt raised by a handler during this pass
    // is still seen by the checks below.
    m_interrupt.storeRelaxed(0);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Events posted from here on write the wake-up descriptor, so waiting cannot miss them.
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.loadRelaxed();
    if (canWait) Q_EMIT aboutToBlock();
    // A slot on aboutToBlock may have interrupted the loop, so the flag is read once more before
    // waiting.
    if (m_interrupt.loadRelaxed()) return false;

    int timeoutMs = 0;
    // epoll never reports the always-ready files, so with one of them watched the pass must not
    // wait.
    if (canWait && !(includeNotifiers && !m_alwaysReady.isEmpty())) timeoutMs = waitMs(includeTimers);

    epoll_event ready[readyBatch];
    // A pass without notifiers waits on the other set: a ready socket it may not serve would
    // otherwise end every wait at once and make the loop spin.
    const int count = epoll_wait(includeNotifiers ? m_epoll : m_wakeOnlyEpoll, ready, readyBatch, timeoutMs);
    // A signal gives -1 with EINTR; the loop below then has nothing to do and timers still get
    // their turn.
    if (count < 0 && errno != EINTR) qErrnoWarning("epoll_wait");

    int handled = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == m_wakeFd) {
            consumeWakeUp();
            ++handled;
            continue;
        }
        const auto watch = m_watches.constFind(fd);
        if (watch == m_watches.cend()) continue;
        for (const auto& entry : notifierBits) {
            QSocketNotifier* notifier = watch->notifiers[entry.type];
            // A hang-up on a socket with a read and a write notifier queues both. The list may
            // still hold entries of an outer pass when loops are nested, hence the check for
            // duplicates.
            if (notifier && (ready[i].events & entry.bits) && !m_pending.contains(notifier))
                m_pending.append(notifier);
        }
    }
    if (includeNotifiers) {
        for (const int fd : std::as_const(m_alwaysReady)) {
            const Watch& watch = m_watches[fd];
            for (QSocketNotifier* notifier : {watch.notifiers[QSocketNotifier::Read], watch.notifiers[QSocketNotifier::Write]})
                if (notifier && !m_pending.contains(notifier)) m_pending.append(notifier);
        }
        handled += activateSocketNotifiers();
    }
    if (includeTimers) handled += activateTimers();
    return handled > 0;
}

// Gives epoll_wait its timeout: 0 for an overdue timer, -1 to wait until something else wakes it.
// The queue is sorted by due time, so the first timer that may fire decides.
int EpollEventDispatcher::waitMs(bool includeTimers) const
{
    if (!includeTimers) return -1;
    for (const auto& [dueNs, id] : m_timerQueue) {
        // A timer whose handler runs this nested loop cannot fire, so it cannot end the wait.
        if (m_timers.constFind(id)->firing) continue;
        return msUntil(dueNs, nowNs());
    }
    return -1;
}

void EpollEventDispatcher::consumeWakeUp()
{
    // Read first, reset second. The other way round, a wakeUp in between would have its write
    // swallowed here while m_wakeUps stayed 1, and later wake-ups would write nothing. In this
    // order its posted event is sent at the start of the next pass.
    eventfd_t value = 0;
    eventfd_read(m_wakeFd, &value);
    m_wakeUps.storeRelease(0);
}

int EpollEventDispatcher::activateSocketNotifiers()
{
    int activated = 0;
    QEvent event(QEvent::SockAct);
    // A handler may delete or disable a notifier still waiting here; unregistering takes it out.
    while (!m_pending.isEmpty()) {
        // Taken out before the handler runs, so a nested loop inside it goes on with the rest and
        // does not tell this one twice.
        QSocketNotifier* notifier = m_pending.takeFirst();
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const int type = notifier->type();
    Watch& watch = m_watches[fd];
    if (watch.notifiers[type] && watch.notifiers[type] != notifier)
        qWarning("Another socket notifier of the same type already watches descriptor %d", fd);
    // The newer notifier takes the slot; unregistering the older one later leaves it alone, since
    // the slot no longer matches.
    watch.notifiers[type] = notifier;
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    // Done before the early return below, so that no path leaves a pointer to a notifier that may
    // be about to be deleted.
    m_pending.removeAll(notifier);
    const auto watch = m_watches.find(fd);
    if (watch == m_watches.end() || watch->notifiers[notifier->type()] != notifier) return;
    watch->notifiers[notifier->type()] = nullptr;
    updateWatch(fd, *watch);
    if (!watch->notifiers[0] && !watch->notifiers[1] && !watch->notifiers[2]) m_watches.erase(watch);
}

// epoll keeps one entry per descriptor, so the mask is built anew from all three slots: adding a
// write notifier to a read one changes the entry to EPOLLIN | EPOLLOUT.
void EpollEventDispatcher::updateWatch(int fd, Watch& watch)
{
    uint32_t events = 0;
    if (watch.notifiers[QSocketNotifier::Read]) events |= EPOLLIN;
    if (watch.notifiers[QSocketNotifier::Write]) events |= EPOLLOUT;
    if (watch.notifiers[QSocketNotifier::Exception]) events |= EPOLLPRI;

    if (events == 0) {
        // Fails harmlessly when the descriptor was closed first: epoll forgot it then.
        if (watch.inEpoll) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        watch.inEpoll = false;
        m_alwaysReady.removeAll(fd);
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    int result = epoll_ctl(m_epoll, watch.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    // A descriptor closed and opened again under the same number is new to epoll, and one
    // epoll still holds (a duplicate of it lives on) needs a change rather than an add.
    if (result < 0 && errno == ENOENT) result = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    else if (result < 0 && errno == EEXIST) result = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    watch.inEpoll = result == 0;
    if (result == 0) return;
    if (errno == EPERM) {
        // A regular file: poll() calls it always ready, and so do we.
        if (!m_alwaysReady.contains(fd)) m_alwaysReady.append(fd);
        return;
    }
    qErrnoWarning("epoll_ctl on descriptor %d", fd);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    // For a very coarse timer 1,400 ms becomes 1,000 and 1,700 ms becomes 2,000.
    Timer timer;
    timer.object = object;
    timer.type = timerType;
    // Very coarse timers keep whole seconds, as Qt's own do.
    timer.intervalMs = timerType == Qt::VeryCoarseTimer ? (interval + 500) / 1000 * 1000 : interval;
    timer.serial = m_nextSerial++;
    Timer& stored = *m_timers.insert(timerId, timer);
    m_timersByObject.insert(object, timerId);
    schedule(timerId, stored, nowNs() + stored.intervalMs * 1'000'000);
}

void EpollEventDispatcher::schedule(int timerId, Timer& timer, qint64 dueNs)
{
    // The due time is part of the queue's key, so the old entry must go before dueNs changes or it
    // could not be found again.
    if (timer.dueNs) m_timerQueue.erase({timer.dueNs, timerId}); // 0: not queued yet
    timer.dueNs = dueNs;
    m_timerQueue.insert({dueNs, timerId});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto timer = m_timers.find(timerId);
    if (timer == m_timers.end()) return false;
    // The queue and the object index need values stored in the timer, so the timer itself is
    // erased last.
    m_timerQueue.erase({timer->dueNs, timerId});
    m_timersByObject.remove(timer->object, timerId);
    m_timers.erase(timer);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    const QList<int> ids = m_timersByObject.values(object);
    for (const int id : ids) {
        const auto timer = m_timers.find(id);
        if (timer == m_timers.end()) continue;
        m_timerQueue.erase({timer->dueNs, id});
        m_timers.erase(timer);
    }
    m_timersByObject.remove(object);
    return !ids.isEmpty();
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> infos;
    for (const int id : m_timersByObject.values(object)) {
        const Timer& timer = m_timers[id];
        infos.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    }
    return infos;
}

// -1 for an unknown id, 0 for a timer that is overdue.
int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto timer = m_timers.constFind(timerId);
    if (timer == m_timers.cend()) return -1;
    return msUntil(timer->dueNs, nowNs());
}

int EpollEventDispatcher::activateTimers()
{
    if (m_timerQueue.empty()) return 0;
    const qint64 now = nowNs();
    // Only what is due now: a timer moved on while this pass runs waits for the next one.
    QVarLengthArray<std::pair<int, quint64>, 32> due;
    // Ids and serials are copied because handlers may change the queue and the table while the
    // list is worked through.
    for (auto it = m_timerQueue.begin(); it != m_timerQueue.end() && it->first <= now; ++it)
        due.append({it->second, m_timers[it->second].serial});

    int activated = 0;
    for (const auto& [id, serial] : due) {
        auto timer = m_timers.find(id);
        if (timer == m_timers.end() || timer->serial != serial || timer->firing) continue;
        const qint64 intervalNs = timer->intervalMs * 1'000'000;
        // With a 100 ms interval due at 1000, running at 1030 gives 1100 and keeps the rhythm;
        // running at 1250 gives 1350.
        qint64 next = timer->dueNs + intervalNs;
        if (next < now) next = now + intervalNs; // late: go on from now rather than catch up
        schedule(id, *timer, next);
        timer->firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->object, &event);
        ++activated;
        // Looked up again: the handler may have removed the timer, reused its id, or added timers
        // and so moved the table's entries.
        timer = m_timers.find(id);
        if (timer != m_timers.end() && timer->serial == serial) timer->firing = false;
    }
    return activated;
}

void EpollEventDispatcher::wakeUp()
{
    // Only the first call since the last consumeWakeUp writes; the rest find the eventfd already
    // signalled or about to be.
    if (m_wakeUps.testAndSetAcquire(0, 1)) eventfd_write(m_wakeFd, 1);
}

void EpollEventDispatcher::interrupt()
{
    // The flag is set before waking, so a pass about to wait either sees it or finds the
    // descriptor readable.
    m_interrupt.storeRelaxed(1);
    wakeUp();
}
