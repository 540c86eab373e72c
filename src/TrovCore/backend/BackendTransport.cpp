/*
 * Builds requests with the common headers and passes them to HttpExchange with the caller's
 * limits. sendJson() only turns its value into bytes and goes through send(), so both produce the
 * same headers.
 */
#include "TrovCore/backend/BackendTransport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

BackendTransport::BackendTransport(const QUrl& baseUrl, const QString& publicKey, HttpClient* http)
    : m_baseUrl(baseUrl)
    , m_publicKey(publicKey)
    , m_http(http)
{
}

QUrl BackendTransport::url(const QString& path, const QueryItems::Items& items) const
{
    return QueryItems::join(m_baseUrl, path, items);
}

QCoro::Task<HttpResponse> BackendTransport::send(const char* verb, QUrl url, QString bearer, QByteArray body,
                                                 Headers headers, HttpLimits limits) const
{
    HttpRequest request(url);
    request.setHeader("apikey", m_publicKey.toUtf8());
    // The apikey header carries the public key in either case; only the bearer tells a signed-in
    // caller from a signed-out one.
    request.setHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_publicKey : bearer).toUtf8());
    request.setHeader("X-Supabase-Api-Version", "2024-01-01");
    request.setHeader("Content-Type", "application/json");
    for (const auto& [name, value] : headers) request.setHeader(name, value);
    // The guarded pointer is read when the request is sent, so a client destroyed earlier arrives
    // here as null.
    co_return co_await HttpExchange::send(m_http.data(), request, QByteArray(verb), body, limits.timeout,
                                          limits.deadline, limits.maxBody);
}

QCoro::Task<HttpResponse> BackendTransport::sendJson(const char* verb, QUrl url, QString bearer, QJsonValue body,
                                                     Headers headers, HttpLimits limits) const
{
    // A value that is neither array nor object, such as a string or null, is sent as "{}".
    const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    co_return co_await send(verb, url, bearer, bytes, headers, limits);
}
