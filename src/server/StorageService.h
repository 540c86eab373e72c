#pragma once

#include "HttpTypes.h"
#include "ServerContext.h"

#include <optional>

// Object storage under /storage/v1: the private bucket "clipboard-files",
// where each user reaches only the folder named by their id.
class StorageService {
public:
    explicit StorageService(ServerContext& context);

    // `path` is the part after "/storage/v1/".
    HttpReply handle(const HttpRequest& request, const QString& path, const Caller& caller);

    // The refusal of a storage request whose token does not hold, if any.
    static std::optional<HttpReply> refuseCaller(const Caller& caller);
    // The answer to a body larger than the upload limit.
    static HttpReply tooLarge();

    // The one bucket.
    static inline const QString bucketName = QStringLiteral("clipboard-files");

private:
    HttpReply upload(const HttpRequest& request, const QString& bucket, const QString& name, const Caller& caller,
                     bool update);
    HttpReply finishUpload(const QString& bucket, const QString& name, const QString& id, const Principal& who,
                           QByteArray mime, QByteArray cacheControl, const QString& file, qint64 createdAt, qint64 now);
    HttpReply download(const HttpRequest& request, const QString& bucket, const QString& name, const Caller& caller);

    ServerContext& m_context;
};
