/*
 * Builds the requests that the REST and storage clients send and passes them to HttpExchange with
 * their time and size limits. sendJson() only turns its body into bytes and then goes through
 * send(), where the common headers are set.
 */
#include "TrovCore/backend/BackendTransport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

BackendTransport::BackendTransport(const QUrl& baseUrl, const QString& publicKey, QNetworkAccessManager* network)
    : m_baseUrl(baseUrl)
    , m_publicKey(publicKey)
    , m_network(network)
{
}

QUrl BackendTransport::url(const QString& path, const QueryItems::Items& items) const
{
    return QueryItems::join(m_baseUrl, path, items);
}

QCoro::Task<HttpResponse> BackendTransport::send(const char* verb, QUrl url, QString bearer, QByteArray body,
                                                 Headers headers, HttpLimits limits) const
{
    QNetworkRequest request(url);
    request.setRawHeader("apikey", m_publicKey.toUtf8());
    // The header needs some token even for a signed-out caller, so an empty bearer is replaced by
    // the public key.
    request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_publicKey : bearer).toUtf8());
    request.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
    request.setRawHeader("Content-Type", "application/json");
    // Comes after the defaults because setRawHeader replaces an earlier value: an upload's own
    // Content-Type takes the place of application/json.
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // The QPointer turns null when the manager is destroyed. The caller then gets an ordinary
    // failed response instead of a crash.
    if (!m_network) {
        HttpResponse cancelled;
        cancelled.transportError = QNetworkReply::OperationCanceledError;
        co_return cancelled;
    }
    co_return co_await HttpExchange::send(m_network.data(), request, QByteArray(verb), body, limits.timeout,
                                          limits.deadline, limits.maxBody);
}

QCoro::Task<HttpResponse> BackendTransport::sendJson(const char* verb, QUrl url, QString bearer, QJsonValue body,
                                                     Headers headers, HttpLimits limits) const
{
    // A value that is neither array nor object is sent as {}, since toObject() gives an empty
    // object for it.
    const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    co_return co_await send(verb, url, bearer, bytes, headers, limits);
}
