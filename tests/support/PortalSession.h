/*
 * Builds a throw-away session bus and, if asked, the portal processes on it, so a test can use a
 * portal without touching the user's own session. start() writes the bus configuration, launches
 * dbus-daemon, connects to the address it prints, then launches the services one after another,
 * each awaited until its name appears on the bus. The child processes share one temporary home,
 * one log file and one list, whose order decides how stop() takes them down. bus() and
 * invokeShortcut() use the connection start() makes, so they need a successful start() first and
 * must not follow stop().
 */
#pragma once

#include "PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <vector>

// A desktop portal of its own on a private session bus that starts nothing by itself: the real
// xdg-desktop-portal with KDE's backend and KDE's global-shortcut daemon (which takes its keys from
// the test session's X server), or only the portal, without any backend. Stopped by PID, the bus
// last.
class PortalSession {
public:
    enum class Desktop { kde, portalWithoutBackend, noPortal };

    // Both are fixed paths outside PATH, so available() checks the files themselves, while
    // kglobalaccel5 and dbus-daemon are looked up by name.
    static inline const QString portal = QStringLiteral("/usr/libexec/xdg-desktop-portal");
    static inline const QString kdeBackend = QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde");

    PortalSession() = default;
    ~PortalSession() { stop(); }
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    static bool available()
    {
        return QFileInfo(portal).isExecutable() && QFileInfo(kdeBackend).isExecutable()
            && !QStandardPaths::findExecutable(QStringLiteral("kglobalaccel5")).isEmpty()
            && !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
    }

    // Empty on success, else what went wrong.
    QString start(Desktop desktop)
    {
        if (!m_home.isValid()) return QStringLiteral("no temporary directory");
        for (const char* folder : {"runtime", "config", "cache", "share", "no-portals"})
            if (!QDir().mkpath(path(QString::fromLatin1(folder))))
                return QStringLiteral("cannot make the home's folders");
        // A runtime directory has to belong to its user alone (mode 0700); the bus socket is
        // created in it too.
        QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString config = path(QStringLiteral("bus.conf"));
        // No service folder is passed, so the bus can't activate anything on demand: a name exists
        // only once start() has launched its owner.
        if (!PrivateBus::writeConfig(config, path(QStringLiteral("runtime/bus"))))
            return QStringLiteral("cannot write the bus configuration");
        QProcess& bus = process();
        bus.setProgram(QStringLiteral("dbus-daemon"));
        bus.setArguments({QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                          QStringLiteral("--config-file=") + config});
        bus.setStandardErrorFile(QProcess::nullDevice());
        bus.start();
        // The first output is the address asked for with --print-address=1, which also shows that
        // the daemon is listening.
        if (!bus.waitForStarted() || !bus.waitForReadyRead(10000)) return QStringLiteral("dbus-daemon did not start");
        m_address = QString::fromUtf8(bus.readLine().trimmed());
        // The name contains this object's address, so several sessions in one process get separate
        // connections, and stop() can rebuild it to disconnect.
        m_connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(m_address, QStringLiteral("portal-session-%1").arg(quintptr(this))));
        if (!m_connection->isConnected()) return QStringLiteral("cannot reach the private bus");
        if (desktop == Desktop::noPortal) return {};
        // The daemon and the backend come before the portal, because nothing would start them when
        // the portal looks for them.
        if (desktop == Desktop::kde) {
            if (!startService(QStringLiteral("kglobalaccel5"), QStringLiteral("org.kde.kglobalaccel")))
                return QStringLiteral("kglobalaccel5 did not start: ") + log();
            if (!startService(kdeBackend, QStringLiteral("org.freedesktop.impl.portal.desktop.kde")))
                return QStringLiteral("the KDE portal backend did not start: ") + log();
        }
        // Set before startPortal(), which reads it to choose the environment; restartPortal()
        // relies on it later for the same choice.
        m_portalDesktop = desktop;
        if (!startPortal()) return QStringLiteral("xdg-desktop-portal did not start: ") + log();
        return {};
    }

    // Ends the portal (by PID) and starts it again, as a desktop does after a crash.
    bool restartPortal()
    {
        // Null until a portal has come up, so this also refuses a session started with noPortal.
        if (!m_portal) return false;
        stopProcess(*m_portal);
        // The old name must leave the bus first: otherwise startService() would find it at its
        // first look and report success before the new portal is up.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000 && busHas(QStringLiteral("org.freedesktop.portal.Desktop"))) QThread::msleep(20);
        return startPortal();
    }

    void stop()
    {
        // Our handle goes before the named connection is closed, since a connection stays open
        // while a QDBusConnection still refers to it; copies from bus() count as well.
        m_connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-session-%1").arg(quintptr(this)));
        // Newest first: the bus was the first process added, so the services can still reach it
        // while they shut down.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) stopProcess(**it);
        m_processes.clear();
        m_portal = nullptr;
    }

    // Has KDE's shortcut daemon fire `shortcutId` in every component that holds it, as it does when
    // the shortcut's keys are pressed; how many hold it.
    int invokeShortcut(const QString& shortcutId) const
    {
        const QString daemon = QStringLiteral("org.kde.kglobalaccel");
        const QDBusMessage listed = m_connection->call(
            QDBusMessage::createMethodCall(daemon, QStringLiteral("/kglobalaccel"),
                                           QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("allComponents")));
        // Qt hands over an array of object paths still marshalled, hence the cast through
        // QDBusArgument.
        const auto components = qdbus_cast<QList<QDBusObjectPath>>(listed.arguments().value(0).value<QDBusArgument>());
        const QString component = QStringLiteral("org.kde.kglobalaccel.Component");
        int holders = 0;
        for (const QDBusObjectPath& path : components) {
            const QDBusMessage names = m_connection->call(
                QDBusMessage::createMethodCall(daemon, path.path(), component, QStringLiteral("shortcutNames")));
            // Components that don't list the shortcut are neither called nor counted, so 0 means
            // that nobody has registered it.
            if (!names.arguments().value(0).toStringList().contains(shortcutId)) continue;
            QDBusMessage invoke =
                QDBusMessage::createMethodCall(daemon, path.path(), component, QStringLiteral("invokeShortcut"));
            invoke << shortcutId << QStringLiteral("default");
            m_connection->call(invoke);
            ++holders;
        }
        return holders;
    }

    QString busAddress() const { return m_address; }
    QDBusConnection bus() const { return *m_connection; }
    QString log() const
    {
        QFile file(path(QStringLiteral("services.log")));
        // Only the last 3000 bytes, enough for a failure message; empty when no service has
        // written a log yet.
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(3000)) : QString();
    }

private:
    QString path(const QString& relative) const { return m_home.filePath(relative); }

    QProcess& process()
    {
        // Held by pointer so that references and m_portal stay valid when the vector grows.
        m_processes.push_back(std::make_unique<QProcess>());
        return *m_processes.back();
    }

    static void stopProcess(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate(); // by PID
        // Up to 10 s to end by itself, then a kill and at most 3 s more.
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    bool busHas(const QString& name) const { return m_connection->interface()->isServiceRegistered(name).value(); }

    QProcessEnvironment environment() const
    {
        // Starts out empty instead of copying the test's environment, so the services see just
        // these variables and keep their files inside the temporary home.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("share")));
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        return environment;
    }

    bool startService(const QString& program, const QString& name, const QProcessEnvironment& env = {})
    {
        QProcess& service = process();
        service.setProcessEnvironment(env.isEmpty() ? environment() : env);
        service.setStandardOutputFile(path(QStringLiteral("services.log")), QIODevice::Append);
        service.setStandardErrorFile(path(QStringLiteral("services.log")), QIODevice::Append);
        service.start(program, {});
        if (!service.waitForStarted()) return false;
        QElapsedTimer waited;
        waited.start();
        // Stops early when the process exits, so a crash at startup doesn't cost the full 20 s. A
        // service that fails stays in m_processes for stop() to end.
        while (waited.elapsed() < 20000 && service.state() == QProcess::Running) {
            if (busHas(name)) return true;
            QThread::msleep(20);
        }
        return false;
    }

    bool startPortal()
    {
        QProcessEnvironment env = environment();
        // Without a backend: the portal finds no backend definitions at all.
        if (m_portalDesktop == Desktop::portalWithoutBackend)
            env.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), path(QStringLiteral("no-portals")));
        if (!startService(portal, QStringLiteral("org.freedesktop.portal.Desktop"), env)) return false;
        // startService() has just appended the new process, so it is the last one. After a restart
        // the ended one stays in the list, where stopProcess() skips it.
        m_portal = m_processes.back().get();
        return true;
    }

    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/trov-portal-XXXXXX")};
    std::vector<std::unique_ptr<QProcess>> m_processes;
    // Not owned: points into m_processes, so stop() clears both together.
    QProcess* m_portal = nullptr;
    Desktop m_portalDesktop = Desktop::noPortal;
    QString m_address;
    std::unique_ptr<QDBusConnection> m_connection;
};
