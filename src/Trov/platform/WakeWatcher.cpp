/*
 * Reports wake-ups from up to three D-Bus signals as one woke() signal. makeLinuxWakeWatcher()
 * builds the object, and watch() subscribes to each source on its own and counts the successes, so
 * one failing does not stop the others. The slots pass on just the end of sleep or of the screen
 * saver, and the unlock; a single wake can therefore give several woke() signals in a row.
 */
#include "WakeWatcher.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusInterface>

#include <unistd.h>

namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");

class LinuxWakeWatcher : public WakeWatcher {
    Q_OBJECT
public:
    // The number of underlying watchers that could be set up.
    int watch()
    {
        int watching = 0;
        QDBusConnection system = QDBusConnection::systemBus();
        if (system.isConnected()) {
            if (system.connect(login1, QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                               this, SLOT(prepareForSleep(bool))))
                ++watching;
            // Unlock is sent by the session's own object, so its path must be asked for first; an
            // empty path skips this source alone.
            const QString session = sessionPath(system);
            if (!session.isEmpty()
                && system.connect(login1, session, QStringLiteral("org.freedesktop.login1.Session"),
                                  QStringLiteral("Unlock"), this, SLOT(unlocked())))
                ++watching;
        }
        QDBusConnection sessionBus = QDBusConnection::sessionBus();
        if (sessionBus.isConnected()
            && sessionBus.connect(QStringLiteral("org.freedesktop.ScreenSaver"),
                                  QStringLiteral("/org/freedesktop/ScreenSaver"),
                                  QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                                  SLOT(screenSaverActive(bool))))
            ++watching;
        return watching;
    }

private Q_SLOTS:
    void prepareForSleep(bool sleeping)
    {
        if (!sleeping) Q_EMIT woke(WakeKind::system, QStringLiteral("PrepareForSleep"));
    }
    void screenSaverActive(bool active)
    {
        if (!active) Q_EMIT woke(WakeKind::screens, QStringLiteral("ScreenSaver.ActiveChanged"));
    }
    void unlocked() { Q_EMIT woke(WakeKind::session, QStringLiteral("Session.Unlock")); }

private:
    static QString sessionPath(QDBusConnection& system)
    {
        QDBusInterface manager(login1, QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), system);
        if (!manager.isValid()) return {};
        // logind answers with an error when this process belongs to no session; the reply is then
        // invalid and the path empty.
        const QDBusReply<QDBusObjectPath> reply = manager.call(QStringLiteral("GetSessionByPID"), quint32(::getpid()));
        return reply.isValid() ? reply.value().path() : QString();
    }
};

} // namespace

std::unique_ptr<WakeWatcher> makeLinuxWakeWatcher()
{
    auto watcher = std::make_unique<LinuxWakeWatcher>();
    // With the system bus missing and the screen saver subscribed, watch() returns 1 and the
    // watcher is kept.
    if (watcher->watch() == 0) return nullptr;
    return watcher;
}

#include "WakeWatcher.moc"
