#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

class HttpClient;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request's address and header fields. Host, Content-Length and the framing of the
// exchange are the client's; everything else is sent as given.
struct HttpRequest {
    QUrl url;
    HttpHeaders headers;

    HttpRequest() = default;
    explicit HttpRequest(QUrl address)
        : url(std::move(address))
    {
    }
    // Replaces a field of the same name (names compare without regard to case).
    void setHeader(const QByteArray& name, const QByteArray& value);
};

// One finished HTTP exchange. `status` is -1 when no HTTP answer arrived (transport failure,
// time-out, abort).
struct HttpResponse {
    int status = -1;
    QByteArray body;
    QNetworkReply::NetworkError transportError = QNetworkReply::NoError;
    QString transportErrorText;
    HttpHeaders headers;
    // The transfer was cut because the body would have grown past the caller's bound.
    bool bodyTooLarge = false;

    bool isHttp() const { return status > 0; }
    bool isSuccess() const { return status >= 200 && status <= 299; }
    QByteArray header(const QByteArray& name) const { return findHeader(name).value_or(QByteArray()); }
    // The first field of that name (compared without regard to case); absent when there is none.
    std::optional<QByteArray> findHeader(const QByteArray& name) const;
    // The body as JSON; a null document when it is empty or not JSON.
    QJsonDocument json() const;
};

namespace HttpExchange {

// Largest answer body read by default: room for the largest sealed attachment.
inline constexpr qint64 defaultMaxBody = 32 * 1024 * 1024;

// Sends one request over `client`'s connections and waits for its answer. Redirects are never
// followed: a 3xx answer is returned as it is. The transfer fails when nothing arrives for
// `timeout`, when the whole exchange takes longer than `deadline` (a server trickling bytes
// cannot hold it open), or when the answer's body grows past `maxBody` (it is never read
// beyond that). When `client` is destroyed first the exchange ends as cancelled.
QCoro::Task<HttpResponse> send(HttpClient* client, HttpRequest request, QByteArray verb, QByteArray body = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(30),
                               std::chrono::milliseconds deadline = std::chrono::minutes(5),
                               qint64 maxBody = defaultMaxBody);

} // namespace HttpExchange
