#pragma once

#include <QObject>

#include <memory>

// Which wake-up a watcher saw: the system left sleep, the screens came back on, the session was unlocked.
enum class WakeKind { system, screens, session };

// Announces the moments after which network connections are likely stale.
class WakeWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void woke(WakeKind kind, const QString& notificationName);
};

// logind's PrepareForSleep(false) on the system bus, the session bus's ScreenSaver
// ActiveChanged(false) and this login session's Unlock. A watcher whose bus or service is
// missing is simply not there; with none at all, nothing is made.
std::unique_ptr<WakeWatcher> makeLinuxWakeWatcher();
