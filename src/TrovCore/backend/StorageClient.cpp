/*
 * Uploads and downloads stored objects over HTTP. upload() and download() get a token from the
 * provider and turn a failed answer into a BackendError; the two exchange methods take a ready
 * token and return the raw response. All of them send through BackendTransport.
 */
#include "TrovCore/backend/StorageClient.h"

StorageClient::StorageClient(BackendTransport transport, RestClient::TokenProvider tokenProvider)
    : m_transport(std::move(transport))
    , m_tokenProvider(std::move(tokenProvider))
{
}

QUrl StorageClient::objectUrl(const QString& bucket, const QString& path) const
{
    // Encoding the bucket name turns a "/" in it into %2F, so it stays a single piece of the
    // address.
    QString encoded = QStringLiteral("/storage/v1/object/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket));
    // Empty pieces are dropped and the slashes between the others kept: "a//b c" becomes /a/b%20c.
    for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts))
        encoded += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(piece));
    return m_transport.url(encoded);
}

QCoro::Task<HttpResponse> StorageClient::uploadExchange(QString accessToken, QUrl url, QByteArray data,
                                                        HttpLimits limits, QString contentType) const
{
    // The client may be gone when a suspension ends: everything used after one is a copy.
    const BackendTransport transport = m_transport;
    // The Content-Type given here replaces the transport's JSON default. x-upsert false asks the
    // backend not to overwrite an object that already exists.
    const BackendTransport::Headers headers{{"Content-Type", contentType.toUtf8()}, {"x-upsert", "false"}};
    co_return co_await transport.send("POST", url, accessToken, data, headers, limits);
}

QCoro::Task<HttpResponse> StorageClient::downloadExchange(QString accessToken, QUrl url, HttpLimits limits) const
{
    const BackendTransport transport = m_transport;
    co_return co_await transport.send("GET", url, accessToken, {}, {}, limits);
}

QCoro::Task<Expected<void, BackendError>> StorageClient::upload(QString bucket, QString path, QByteArray data,
                                                                QString contentType)
{
    // The coroutine works on its own copy of the client, which keeps the token provider and
    // transport alive across both waits.
    const StorageClient client = *this;
    const QUrl url = objectUrl(bucket, path);
    const auto token = co_await client.m_tokenProvider();
    if (!token) co_return token.error();
    const auto response = co_await client.uploadExchange(*token, url, data, {}, contentType);
    if (!response.isSuccess()) co_return BackendError::fromResponse(response);
    co_return {};
}

QCoro::Task<Expected<QByteArray, BackendError>> StorageClient::download(QString bucket, QString path)
{
    // The address is built before the first wait, while this object is still there.
    co_return co_await download(objectUrl(bucket, path));
}

QCoro::Task<Expected<QByteArray, BackendError>> StorageClient::download(QUrl url)
{
    const StorageClient client = *this;
    const auto token = co_await client.m_tokenProvider();
    if (!token) co_return token.error();
    const auto response = co_await client.downloadExchange(*token, url);
    // An error status must be caught before the body is returned, or the error text would pass for
    // the object's content.
    if (!response.isSuccess()) co_return BackendError::fromResponse(response);
    co_return response.body;
}
