/*
 * Starts a private sway process, waits until it answers, and lets a test talk to it as a client or
 * through swaymsg. start() writes a configuration, launches sway with a minimal environment, then
 * polls the runtime directory for its two sockets. The Wayland socket becomes display() and feeds
 * clientEnvironment(); the IPC socket serves swaymsg(), which both the readiness check and stop()
 * use. So clients belong after a start() that returned an empty string.
 */
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

#include <optional>

// A headless sway of its own (no outputs but a virtual one, no input devices, software
// rendering) in a throw-away runtime directory. Sway refuses to run as root: under root it runs as
// "nobody", and clients reach it through the absolute path of its socket. Stopped with
// "swaymsg exit", then by its PID.
class SwaySession {
public:
    SwaySession() = default;
    ~SwaySession() { stop(); }
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty(); }

    // Empty on success, else what went wrong.
    QString start()
    {
        if (!m_runtime.isValid()) return QStringLiteral("no temporary directory");
        QFile config(m_runtime.filePath(QStringLiteral("config")));
        if (!config.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write the sway configuration");
        // A window that asks for activation gets the focus at once, where sway would otherwise
        // only mark it urgent.
        config.write("xwayland disable\noutput HEADLESS-1 resolution 1280x720\n"
                     "default_border none\nfocus_on_window_activation focus\n");
        config.close();
        QStringList command{QStringLiteral("sway"), QStringLiteral("-c"), config.fileName()};
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) return QStringLiteral("no user \"nobody\" to run sway as");
            // A temporary directory is open to its owner alone, so "nobody" must own it to read
            // the configuration and create the sockets there.
            for (const QString& path : {m_runtime.path(), config.fileName()}) {
                if (chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                    return QStringLiteral("cannot hand the runtime directory to \"nobody\"");
            }
            // setpriv replaces itself with sway, so the PID held by m_sway is sway's own and
            // signals reach it directly.
            command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                  QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups")}
                + command;
        }
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Built from nothing, so the display variables of the desktop running the tests don't
        // reach sway. PATH stays, since setpriv looks sway up through it.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        environment.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        environment.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        environment.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        m_sway.setProcessEnvironment(environment);
        m_sway.setStandardOutputFile(QProcess::nullDevice());
        m_sway.setStandardErrorFile(m_runtime.filePath(QStringLiteral("sway.log")));
        // start() takes the list by reference, so it sees it without the program name: "sway -c
        // FILE" becomes program "sway" with arguments "-c" and FILE.
        m_sway.start(command.takeFirst(), command);
        if (!m_sway.waitForStarted()) return QStringLiteral("sway did not start");
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000 && m_sway.state() == QProcess::Running) {
            // QDir::System is what lists sockets; a filter for plain files would pass them over.
            const QStringList sockets = QDir(m_runtime.path()).entryList({QStringLiteral("wayland-*")}, QDir::System);
            const QStringList ipc = QDir(m_runtime.path()).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
            for (const QString& socket : sockets) {
                if (socket.endsWith(QStringLiteral(".lock")) || ipc.isEmpty()) continue;
                // Both fields are set before the check because swaymsg() reads m_ipc. A socket
                // file alone doesn't prove that sway answers, so only a reply to get_version ends
                // the wait.
                m_display = m_runtime.filePath(socket);
                m_ipc = m_runtime.filePath(ipc.first());
                if (swaymsg({QStringLiteral("-t"), QStringLiteral("get_version")})) return {};
            }
            QThread::msleep(20);
        }
        return QStringLiteral("sway did not get ready: ") + log();
    }

    void stop()
    {
        if (m_sway.state() == QProcess::NotRunning) return;
        swaymsg({QStringLiteral("exit")});
        // Each step is harsher than the last: 5 s for the exit command, 3 s after SIGTERM, then
        // SIGKILL with up to 3 s more, 11 s in all.
        if (!m_sway.waitForFinished(5000)) {
            m_sway.terminate(); // by PID
            if (!m_sway.waitForFinished(3000)) {
                m_sway.kill();
                m_sway.waitForFinished(3000);
            }
        }
    }

    // The absolute path of the compositor's socket, for WAYLAND_DISPLAY.
    QString display() const { return m_display; }
    qint64 pid() const { return m_sway.processId(); }
    bool isRunning() const { return m_sway.state() == QProcess::Running; }
    QString log() const
    {
        // Only the last 2000 bytes, which keeps the failure message from start() short.
        QFile file(m_runtime.filePath(QStringLiteral("sway.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(2000)) : QString();
    }

    // An environment for clients of this compositor: no X server, so no program falls back to one.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_display);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        return environment;
    }

    // Runs swaymsg against this compositor; its output, or absent when it failed.
    std::optional<QByteArray> swaymsg(const QStringList& arguments) const
    {
        QProcess message;
        // Naming the socket with -s keeps the command from reaching another sway that the
        // inherited environment may point to.
        message.start(QStringLiteral("swaymsg"), QStringList{QStringLiteral("-s"), m_ipc} + arguments);
        if (!message.waitForFinished(5000)) {
            message.kill();
            message.waitForFinished();
            return std::nullopt;
        }
        if (message.exitStatus() != QProcess::NormalExit || message.exitCode() != 0) return std::nullopt;
        // Empty output still counts as success, so callers test for presence, not content.
        return message.readAllStandardOutput();
    }

private:
    // Declared before m_sway and so destroyed after it: the directory outlives the process using
    // it.
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/trov-sway-XXXXXX")};
    QProcess m_sway;
    QString m_display;
    QString m_ipc;
};
