/*
 * Takes TCP connections on the local host, gathers bytes until a request is complete, records it,
 * and replies with the next scripted response or parks the socket while held. Control runs from
 * accept through read to answer and is driven by socket signals, so the event loop of the owning
 * thread must keep running. Nothing is locked; scripting, releasing and reading the requests
 * belong on that same thread. Each connection carries one request, since answering closes it.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A small HTTP/1.1 endpoint on 127.0.0.1 for upload tests: records every request and
// answers with scripted responses (200 {"ok":true} once the script is used up).
class DiagTestServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body = "{\"ok\":true}";
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    DiagTestServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &DiagTestServer::accept);
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. url()
        // reads the chosen port back.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    void script(QList<Response> responses) { m_script = std::move(responses); }
    // While held, requests are recorded but not answered until release().
    void hold() { m_held = true; }
    void release()
    {
        m_held = false;
        // Empties the list before answering, so a socket is never answered twice by a later
        // release.
        for (const auto& socket : std::exchange(m_waiting, {})) answer(socket);
    }
    const QList<Request>& requests() const { return m_requests; }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void read(QTcpSocket* socket)
    {
        // A request can arrive in several pieces, so bytes are kept per socket until header and
        // body are complete.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.path = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Only the first colon splits, so a value such as host:port stays whole. Lines without
            // a name are skipped.
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line after the header: with the header ending at 100 and a length of
        // 20, 124 bytes are needed.
        if (buffer.size() < headerEnd + 4 + length) return;
        request.body = buffer.mid(headerEnd + 4, length);
        // Ends the life of the buffer reference, so the body has to be copied out before this.
        m_buffers.remove(socket);
        m_requests.append(request);
        if (m_held)
            m_waiting.append(socket);
        else
            answer(socket);
    }

    void answer(QTcpSocket* socket)
    {
        const Response response = m_script.isEmpty() ? Response() : m_script.takeFirst();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
        out += "Content-Type: application/json\r\nConnection: close\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
        socket->write(out);
        // Closes only after the pending bytes are written, so the reply is not cut short.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Response> m_script;
    QList<Request> m_requests;
    QList<QTcpSocket*> m_waiting;
    bool m_held = false;
};
