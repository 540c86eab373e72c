#pragma once

#include "PrivateBus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

// A headless GNOME Shell of its own (Wayland only, one virtual monitor, software rendering) on
// private session and system buses (which start the session's services but no desktop portal), in
// a throw-away home whose data folder holds the extension given to start() and whose settings (a
// keyfile) enable it. Stopped by PID, the buses after the shell.
class GnomeShellSession {
public:
    GnomeShellSession() = default;
    ~GnomeShellSession() { stop(); }
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("gnome-shell")).isEmpty()
            && !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
    }

    // `extension`: the folder of an extension, installed under its own name (the uuid) and enabled.
    // Empty on success, else what went wrong.
    QString start(const QString& extension)
    {
        if (!m_home.isValid()) return QStringLiteral("no temporary directory");
        const QString uuid = QFileInfo(extension).fileName();
        const QString installed = path(QStringLiteral("share/gnome-shell/extensions/") + uuid);
        if (!QDir().mkpath(installed) || !QDir().mkpath(path(QStringLiteral("config/glib-2.0/settings")))
            || !QDir().mkpath(path(QStringLiteral("runtime"))) || !QDir().mkpath(path(QStringLiteral("cache"))))
            return QStringLiteral("cannot make the home's folders");
        QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString& file : QDir(extension).entryList(QDir::Files)) {
            if (!QFile::copy(extension + QLatin1Char('/') + file, installed + QLatin1Char('/') + file))
                return QStringLiteral("cannot install the extension");
        }
        QFile settings(path(QStringLiteral("config/glib-2.0/settings/keyfile")));
        if (!settings.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write the settings");
        settings.write("[org/gnome/shell]\nenabled-extensions=['" + uuid.toUtf8()
                       + "']\nwelcome-dialog-last-shown-version='999'\n");
        settings.close();

        // The shell also asks the system bus (logind, accounts, network): a private one answers
        // without anything on it, where the machine's may be missing.
        m_busAddress = startBus(m_bus, QStringLiteral("bus"));
        m_systemBusAddress = startBus(m_systemBus, QStringLiteral("system-bus"));
        if (m_busAddress.isEmpty() || m_systemBusAddress.isEmpty()) return QStringLiteral("dbus-daemon did not start");

        m_shell.setProcessEnvironment(shellEnvironment());
        m_shell.setStandardOutputFile(path(QStringLiteral("shell.log")));
        m_shell.setStandardErrorFile(path(QStringLiteral("shell.log")), QIODevice::Append);
        m_shell.start(QStringLiteral("gnome-shell"),
                      {QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--no-x11"),
                       QStringLiteral("--virtual-monitor"), QStringLiteral("1280x800"),
                       QStringLiteral("--wayland-display"), QStringLiteral("wayland-trov")});
        if (!m_shell.waitForStarted()) return QStringLiteral("gnome-shell did not start");
        // The shell ends its start in the overview, where new windows get no keyboard focus: ready
        // once it is there and has left it again.
        QElapsedTimer waited;
        waited.start();
        bool started = false;
        while (waited.elapsed() < 60000 && m_shell.state() == QProcess::Running) {
            const QByteArray overview =
                shellCall({QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                           QStringLiteral("string:org.gnome.Shell"), QStringLiteral("string:OverviewActive")})
                    .value_or(QByteArray());
            if (overview.contains("boolean true")) {
                started = true;
                shellCall({QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                           QStringLiteral("string:org.gnome.Shell"), QStringLiteral("string:OverviewActive"),
                           QStringLiteral("variant:boolean:false")});
            } else if (started && overview.contains("boolean false") && QFile::exists(display())) {
                return {};
            }
            QThread::msleep(100);
        }
        return QStringLiteral("gnome-shell did not get ready: ") + log();
    }

    void stop()
    {
        for (QProcess* process : {&m_shell, &m_bus, &m_systemBus}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate(); // by PID
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    QString busAddress() const { return m_busAddress; }
    // The absolute path of the compositor's socket, for WAYLAND_DISPLAY.
    QString display() const { return path(QStringLiteral("runtime/wayland-trov")); }
    bool isRunning() const { return m_shell.state() == QProcess::Running; }
    qint64 pid() const { return m_shell.processId(); }
    QString log() const
    {
        QFile file(path(QStringLiteral("shell.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(3000)) : QString();
    }

    // An environment for clients of this shell and its bus: no X server, so no program falls back to one.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), display());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        return environment;
    }

    // Runs gnome-extensions against this shell (enable or disable UUID); whether it succeeded.
    bool extensions(const QStringList& arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(shellEnvironment());
        tool.start(QStringLiteral("gnome-extensions"), arguments);
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

private:
    QString path(const QString& relative) const { return m_home.filePath(relative); }

    // A session bus daemon at runtime/`name`; its address, empty when it did not start.
    QString startBus(QProcess& bus, const QString& name)
    {
        const QString services = path(QStringLiteral("bus-services"));
        const QString config = path(name + QStringLiteral(".conf"));
        if (!PrivateBus::linkSessionServices(services)
            || !PrivateBus::writeConfig(config, path(QStringLiteral("runtime/") + name), services))
            return {};
        bus.setProgram(QStringLiteral("dbus-daemon"));
        bus.setArguments({QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                          QStringLiteral("--config-file=") + config});
        bus.setStandardErrorFile(QProcess::nullDevice());
        bus.start();
        if (!bus.waitForStarted() || !bus.waitForReadyRead(10000)) return {};
        return QString::fromUtf8(bus.readLine().trimmed());
    }

    QProcessEnvironment shellEnvironment() const
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("share")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBusAddress);
        environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        environment.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        return environment;
    }

    // Calls a method of org.gnome.Shell's object; its answer, absent when it failed.
    std::optional<QByteArray> shellCall(const QStringList& methodAndArguments) const
    {
        QProcess call;
        call.setProcessEnvironment(shellEnvironment());
        call.start(QStringLiteral("dbus-send"),
                   QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply"),
                               QStringLiteral("--dest=org.gnome.Shell"), QStringLiteral("/org/gnome/Shell")}
                       + methodAndArguments);
        if (!call.waitForFinished(5000) || call.exitStatus() != QProcess::NormalExit || call.exitCode() != 0)
            return std::nullopt;
        return call.readAllStandardOutput();
    }

    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/trov-gnome-XXXXXX")};
    QProcess m_bus;
    QProcess m_systemBus;
    QProcess m_shell;
    QString m_busAddress;
    QString m_systemBusAddress;
};
