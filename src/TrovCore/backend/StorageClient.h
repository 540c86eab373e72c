#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/backend/BackendError.h"
#include "TrovCore/backend/BackendTransport.h"
#include "TrovCore/backend/RestClient.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

// The storage interface of the backend: objects under /storage/v1/object/<bucket>/<path>.
class StorageClient {
public:
    StorageClient(BackendTransport transport, RestClient::TokenProvider tokenProvider);

    // The object's address; `path` pieces are percent-encoded one by one.
    QUrl objectUrl(const QString& bucket, const QString& path) const;
    QCoro::Task<Expected<void, BackendError>> upload(QString bucket, QString path, QByteArray data,
                                                     QString contentType = QStringLiteral("application/octet-stream"));
    QCoro::Task<Expected<QByteArray, BackendError>> download(QString bucket, QString path);
    // Downloads exactly `url`, which the caller has checked belongs to this backend.
    QCoro::Task<Expected<QByteArray, BackendError>> download(QUrl url);

    // The exchanges themselves, for callers that hold their own access token and judge the answer
    // (status, size, time) themselves.
    QCoro::Task<HttpResponse> uploadExchange(QString accessToken, QUrl url, QByteArray data, HttpLimits limits = {},
                                             QString contentType = QStringLiteral("application/octet-stream")) const;
    QCoro::Task<HttpResponse> downloadExchange(QString accessToken, QUrl url, HttpLimits limits = {}) const;

private:
    BackendTransport m_transport;
    RestClient::TokenProvider m_tokenProvider;
};
