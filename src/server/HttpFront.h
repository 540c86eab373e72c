#pragma once

#include "HttpTypes.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class HttpConnection;

// Bounds on what one client may hold of the server.
struct HttpLimits {
    qsizetype headBytes = 16 * 1024; // request line and headers together
    int headerCount = 100;
    int headTimeoutMs = 10000; // from the first byte of a request (or the connection) to its last header
    int bodyStallMs = 30000;   // longest pause while a body arrives
    int keepAliveMs = 30000;   // idle time between requests before the connection is closed
    int perClient = 64;        // open connections (websockets included) per peer address
    int total = 900;           // open connections overall
    // Load balancers in front: connections from them are bounded by `total` alone, and a
    // request's client is the last address they add to X-Forwarded-For.
    QStringList trustedProxies;
};

// The answer to a request whose head has arrived, decided before any body byte is read.
struct HttpAdmission {
    std::optional<HttpReply> refusal; // answer at once, read no body, close
    qint64 maxBody = 64 * 1024;
    HttpReply tooLarge;  // when the body is (or is declared) larger than maxBody
    QString spoolFolder; // when set, the body goes to a private file there, not memory
};

// Writes the reply to one request; a reply after the connection is gone is dropped.
class HttpResponder {
public:
    explicit HttpResponder(HttpConnection* connection);
    void reply(const HttpReply& reply);
    bool connected() const;

private:
    QPointer<HttpConnection> m_connection;
    bool m_done = false;
};

// An HTTP/1.1 server on a QTcpServer with the limits above: heads are read under a deadline
// and a size cap, the caller admits each request on its head alone, bodies are capped (and
// large ones spooled to disk), keep-alive connections idle out, and websocket upgrades are
// handed to a QWebSocketServer.
class HttpFront : public QObject {
    Q_OBJECT
public:
    explicit HttpFront(HttpLimits limits, QObject* parent = nullptr);
    ~HttpFront() override;

    quint16 listen(const QHostAddress& address, quint16 port);
    const HttpLimits& limits() const { return m_limits; }

    std::function<HttpAdmission(const HttpRequest&)> admit;
    // Called for a GET with "Upgrade: websocket"; true hands the socket to the websocket side,
    // false answers it as an ordinary request.
    std::function<bool(const HttpRequest&)> acceptUpgrade;
    std::function<void(const HttpRequest&, std::shared_ptr<HttpResponder>)> serve;
    std::function<void(std::unique_ptr<QWebSocket>)> webSocket;

    // Bytes of a reply as they go on the wire (tests of the header checks use it).
    static QByteArray head(const HttpReply& reply, qint64 contentLength, bool close);

private:
    void onNewConnections();
    friend class HttpConnection;
    void upgrade(HttpConnection* connection, QTcpSocket* socket);

    HttpLimits m_limits;
    QTcpServer* m_server = nullptr;
    QWebSocketServer* m_webSockets = nullptr;
    QHash<QString, int> m_perClient;
    int m_total = 0;
};
