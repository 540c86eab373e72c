#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>

class QTcpSocket;

namespace HttpClientDetail {
class Connection;
class Exchange;
} // namespace HttpClientDetail

// HTTP/1.1 on the event loop of the thread this object lives in (plain TCP, or TLS verified as
// Qt verifies it by default), with connections kept open between exchanges, one set per
// scheme, host and port. Exchanges go through HttpExchange::send. Destroying the client ends
// its running exchanges as cancelled and closes its connections.
class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // An unused connection is closed after this long: by default before servers commonly give
    // up on it (30 s and more), so a request rarely meets a connection the server is closing.
    static constexpr std::chrono::seconds defaultIdleLifetime{20};
    void setIdleLifetime(std::chrono::milliseconds lifetime) { m_idleLifetime = lifetime; }
    // Unused connections kept per scheme, host and port; more are closed.
    static constexpr int idlePerOrigin = 4;

    // Open connections waiting for an exchange (for tests and diagnostics).
    int idleConnections() const;

private:
    friend class HttpClientDetail::Exchange;

    // An open, unused connection to `origin`, or none.
    HttpClientDetail::Connection* takeIdle(const QString& origin);
    // `connection` finished an exchange cleanly and may serve the next one.
    void keepIdle(HttpClientDetail::Connection* connection);
    void dropIdle(HttpClientDetail::Connection* connection);

    QHash<QString, QList<HttpClientDetail::Connection*>> m_idle;
    std::chrono::milliseconds m_idleLifetime = defaultIdleLifetime;
};
