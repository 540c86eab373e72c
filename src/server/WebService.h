#pragma once

#include "HttpTypes.h"
#include "ServerContext.h"

#include <QHash>
#include <QQueue>
#include <optional>
#include <functional>

class AuthEndpoints;
class StorageService;

// The maker's web service: diagnostics batches and account deletion.
class WebService {
public:
    WebService(ServerContext& context, AuthEndpoints& auth, StorageService& storage);

    // `path` is the part after "/api/".
    HttpReply handle(const HttpRequest& request, const QString& path, const Caller& caller);

    // The refusal of a request to one of these endpoints by a caller who is not a signed-in user.
    std::optional<HttpReply> refuseCaller(const HttpRequest& request, const Caller& caller) const;

    // Answers for the next diag uploads, used before normal handling (a test hook).
    struct ScriptedAnswer {
        int status = 200;
        QByteArray body;
        QByteArray retryAfter;
    };
    void scriptDiagAnswers(const QList<ScriptedAnswer>& answers) { m_scripted = QQueue<ScriptedAnswer>(answers); }

    // Called after an account is deleted, with its user id.
    std::function<void(const QString&)> onAccountDeleted;

    static constexpr qsizetype maxDiagBody = 512 * 1024;
    // Batches one account may send in a minute.
    static constexpr int maxDiagBatchesPerMinute = 30;

private:
    HttpReply diag(const HttpRequest& request, const Caller& caller);
    HttpReply deleteAccount(const HttpRequest& request, const Caller& caller);

    ServerContext& m_context;
    AuthEndpoints& m_auth;
    StorageService& m_storage;
    QQueue<ScriptedAnswer> m_scripted;
    QHash<QString, QList<qint64>> m_diagTimes; // per account, the last minute's batches (ms)
};
