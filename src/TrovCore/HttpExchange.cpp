#include "TrovCore/HttpExchange.h"

#include <QNetworkAccessManager>
#include <QPointer>

#include <QCoroNetworkReply>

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

namespace HttpExchange {

QCoro::Task<HttpResponse> send(QNetworkAccessManager* network, QNetworkRequest request, QByteArray verb,
                               QByteArray body, std::chrono::milliseconds timeout)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(timeout.count()));
    QPointer<QNetworkReply> reply = network->sendCustomRequest(request, verb, body);
    co_await qCoro(reply.data()).waitForFinished();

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
