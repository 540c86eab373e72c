/*
 * Passes a later start's arguments to the running instance over a local socket, and registers a
 * desktop entry for quorrel URLs. A start has to call forwardToRunningInstance() first and
 * listen() only when that returns false, since listen() removes whatever socket lies at the path.
 * accept() then collects each connection's bytes until the message is complete and emits the
 * arguments. UrlSchemeHandler::install() stands apart and shares no state with the socket code.
 */
#include "SingleInstance.h"

#include "diag/Log.h"
#include "QuorrelCore/PrivateFile.h"
#include "platform/DesktopEntry.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

constexpr int connectTimeoutMs = 500;
// Checked against the bytes waiting on one connection: 65536 still pass, 65537 drop it.
constexpr qint64 maximumMessageBytes = 64 * 1024;

QString dataHome()
{
    const QString value = qEnvironmentVariable("XDG_DATA_HOME");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{
}

QString SingleInstance::socketPath()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Both starts must work out the same path. With /tmp as the temporary folder and user id 1000
    // the fallback is /tmp/trov-1000/trov/instance.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::tempPath() + QStringLiteral("/trov-") + QString::number(getuid());
    return QDir::cleanPath(base) + QStringLiteral("/trov/instance");
}

bool SingleInstance::forwardToRunningInstance(const QStringList& arguments)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(connectTimeoutMs)) return false;
    QByteArray message;
    for (const QString& argument : arguments) {
        // A line break inside an argument would split it in two at the receiver, and an empty
        // argument would look like the end of the message.
        if (argument.isEmpty() || argument.contains(u'\n') || argument.contains(u'\r')) continue;
        message += argument.toUtf8() + '\n';
    }
    // A lone --paste-menu is sent as "--paste-menu\n\n", and no arguments at all as "\n", for
    // which this function still returns true.
    message += '\n'; // an empty line ends the message
    socket.write(message);
    socket.waitForBytesWritten(connectTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(connectTimeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    const QString path = socketPath();
    if (const auto result = PrivateFile::ensureDirectory(QFileInfo(path).path()); !result) {
        Trov::log(QStringLiteral("Cannot create the instance socket folder: ") + result.error);
        return false;
    }
    // A socket left behind by a crashed instance: nobody answers on it.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        Trov::log(QStringLiteral("Cannot listen on the instance socket: ") + m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    // Several connections may be waiting by the time this runs, so the queue is emptied.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > maximumMessageBytes) {
                socket->abort();
                return;
            }
            // peek() leaves a partial message in the socket's buffer, so the next readyRead sees
            // it from its start: "a\n" waits, "a\n\n" is complete, and a lone "\n" is the message
            // without arguments.
            const QByteArray pending = socket->peek(socket->bytesAvailable());
            if (!pending.endsWith("\n\n") && pending != "\n") return;
            QStringList arguments;
            for (const QByteArray& line : socket->readAll().split('\n'))
                if (!line.isEmpty()) arguments.append(QString::fromUtf8(line));
            socket->disconnectFromServer();
            if (!arguments.isEmpty()) Q_EMIT argumentsReceived(arguments);
        });
    }
}

void UrlSchemeHandler::install()
{
    const QString folder = dataHome() + QStringLiteral("/applications");
    const QString path = folder + QStringLiteral("/trov-url-handler.desktop");
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!DesktopEntry::installedEntry().isEmpty()) {
        // The package's entry names the scheme and the desktop database knows it; a handler
        // left by an earlier run from a build tree gives way to it.
        if (QFileInfo::exists(path) && QFile::remove(path) && !xdgMime.isEmpty())
            QProcess::startDetached(xdgMime,
                                    {QStringLiteral("default"), QLatin1String(DesktopEntry::installedEntryName),
                                     QStringLiteral("x-scheme-handler/quorrel")});
        return;
    }
    const QByteArray entry = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Trov\n"
                             "Exec="
        + DesktopEntry::execCommand().toUtf8()
        + " %u\n"
          "MimeType=x-scheme-handler/quorrel;\n"
          "NoDisplay=true\n"
          "Terminal=false\n";
    // An identical entry ends the work here, so the xdg-mime call below runs only when the file
    // has just been written.
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == entry) return;
    QDir().mkpath(folder);
    if (const auto result = PrivateFile::writeAtomically(path, entry); !result) {
        Trov::log(QStringLiteral("Cannot install the quorrel URL handler: ") + result.error);
        return;
    }
    // Without xdg-mime the entry is still written, only not made the default handler.
    if (!xdgMime.isEmpty())
        QProcess::startDetached(xdgMime,
                                {QStringLiteral("default"), QStringLiteral("trov-url-handler.desktop"),
                                 QStringLiteral("x-scheme-handler/quorrel")});
}
