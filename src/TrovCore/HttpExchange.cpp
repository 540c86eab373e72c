#include "TrovCore/HttpExchange.h"

#include <QNetworkAccessManager>
#include <QPointer>

#include <QCoroSignal>

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QJsonDocument HttpResponse::json() const
{
    if (body.isEmpty()) return {};
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) return {};
    return document;
}

namespace {

// Signals `ended` when the reply finishes, and also when it is deleted unfinished (its network
// access manager went away), which finished() alone never reports: an awaiting coroutine
// always resumes.
class ReplyEnd : public QObject {
    Q_OBJECT
public:
    explicit ReplyEnd(QNetworkReply* reply)
    {
        connect(reply, &QNetworkReply::finished, this, &ReplyEnd::ended);
        connect(reply, &QObject::destroyed, this, &ReplyEnd::ended);
    }
Q_SIGNALS:
    void ended();
};

} // namespace

namespace HttpExchange {

QCoro::Task<HttpResponse> send(QNetworkAccessManager* network, QNetworkRequest request, QByteArray verb,
                               QByteArray body, std::chrono::milliseconds timeout)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(timeout.count()));
    QPointer<QNetworkReply> reply = network->sendCustomRequest(request, verb, body);
    ReplyEnd end(reply);
    co_await qCoro(&end, &ReplyEnd::ended);

    HttpResponse response;
    if (!reply) {
        response.transportError = QNetworkReply::OperationCanceledError;
        co_return response;
    }
    reply->deleteLater();
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) response.status = status.toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    response.transportError = response.isHttp() ? QNetworkReply::NoError : reply->error();
    response.transportErrorText = reply->errorString();
    co_return response;
}

} // namespace HttpExchange

#include "HttpExchange.moc"
