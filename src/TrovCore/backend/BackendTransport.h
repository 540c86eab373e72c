#pragma once

#include "TrovCore/HttpClient.h"
#include "TrovCore/HttpExchange.h"
#include "TrovCore/QueryItems.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

// How long one exchange may take and how large its answer may grow (see HttpExchange::send).
struct HttpLimits {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::chrono::milliseconds deadline = std::chrono::minutes(5);
    qint64 maxBody = HttpExchange::defaultMaxBody;
};

// The request conventions shared by auth, REST and storage: base address, "apikey" header,
// bearer token, JSON bodies, 30-second time-out, redirects refused. A copy may outlive the
// HTTP client: requests sent after it is gone fail as cancelled.
class BackendTransport {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    BackendTransport(const QUrl& baseUrl, const QString& publicKey, HttpClient* http);

    const QUrl& baseUrl() const { return m_baseUrl; }
    const QString& publicKey() const { return m_publicKey; }
    QUrl url(const QString& path, const QueryItems::Items& items = {}) const;

    // `bearer` empty: the public key is sent as bearer, as for a signed-out caller.
    QCoro::Task<HttpResponse> send(const char* verb, QUrl url, QString bearer, QByteArray body = {},
                                   Headers headers = {}, HttpLimits limits = {}) const;
    QCoro::Task<HttpResponse> sendJson(const char* verb, QUrl url, QString bearer, QJsonValue body,
                                       Headers headers = {}, HttpLimits limits = {}) const;

private:
    QUrl m_baseUrl;
    QString m_publicKey;
    QPointer<HttpClient> m_http;
};
