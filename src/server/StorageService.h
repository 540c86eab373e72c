#pragma once

#include "HttpTypes.h"
#include "ServerContext.h"

// Object storage under /storage/v1: the private bucket "clipboard-files",
// where each user reaches only the folder named by their id.
class StorageService {
public:
    explicit StorageService(ServerContext& context);

    // `path` is the part after "/storage/v1/".
    HttpReply handle(const HttpRequest& request, const QString& path, const Caller& caller);

    // Removes every object in the user's folder (account deletion).
    void removeUserObjects(const QString& userId);

private:
    HttpReply upload(const HttpRequest& request, const QString& bucket, const QString& name, const Caller& caller, bool update);
    HttpReply download(const HttpRequest& request, const QString& bucket, const QString& name, const Caller& caller);

    ServerContext& m_context;
};
