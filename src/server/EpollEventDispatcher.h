#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSocketNotifier>

#include <set>
#include <utility>

// An event dispatcher over epoll for a process that holds thousands of sockets. Qt's own
// dispatcher hands every socket to poll() on every turn of the event loop, so with 10,000
// idle websockets the server spent nine tenths of its time in poll() for a few busy ones.
// epoll only reports the ready ones. Level-triggered, so it behaves as poll() does.
//
// Timers keep Qt's rules: due timers fire once per pass (a zero-interval timer does not
// starve the sockets), one that runs a nested event loop is not fired again from inside it,
// and a late timer is moved on from now rather than fired to catch up. Coarse timers are
// kept as precise ones.
class EpollEventDispatcher final : public QAbstractEventDispatcher {
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch {
        QSocketNotifier* notifiers[3] = {}; // by QSocketNotifier::Type
        bool inEpoll = false;
    };
    struct Timer {
        QObject* object = nullptr;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        qint64 dueNs = 0; // on the monotonic clock, never 0 once queued
        quint64 serial = 0; // tells a timer from a later one that got its id
        bool firing = false;
    };

    static qint64 nowNs();
    void updateWatch(int fd, Watch& watch);
    int waitMs(bool includeTimers) const;
    void consumeWakeUp();
    int activateSocketNotifiers();
    int activateTimers();
    void schedule(int timerId, Timer& timer, qint64 dueNs);

    int m_epoll = -1;
    int m_wakeOnlyEpoll = -1; // for passes that leave socket notifiers out
    int m_wakeFd = -1;
    QAtomicInt m_wakeUps;
    QAtomicInt m_interrupt;

    QHash<int, Watch> m_watches;
    QList<int> m_alwaysReady; // files epoll cannot watch: ready at once, as poll() says
    QList<QSocketNotifier*> m_pending; // ready, not yet told; unregistering takes one out

    QHash<int, Timer> m_timers;
    QMultiHash<QObject*, int> m_timersByObject;
    std::set<std::pair<qint64, int>> m_timerQueue; // (due, id)
    quint64 m_nextSerial = 1;
};
