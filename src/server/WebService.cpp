/*
 * Serves the two calls under /api/: storing batches of diagnostics and deleting the caller's
 * account. refuseCaller() turns away requests without a user's token from the head alone, and
 * handle() then picks the call by path and method. Both calls check the caller again and also look
 * the account up. m_scripted and m_diagTimes keep the scripted answers and each user's recent
 * batch times in memory, so a restart clears them.
 */
#include "WebService.h"

#include "AuthEndpoints.h"
#include "StorageService.h"
#include "Tables.h"
#include "Timestamps.h"

#include <QDateTime>
#include <QJsonArray>
#include <cstdio>

namespace {

HttpReply answer(int status, const char* error)
{
    return HttpReply::json(status, QJsonObject{{QStringLiteral("error"), QLatin1String(error)}});
}

} // namespace

WebService::WebService(ServerContext& context, AuthEndpoints& auth, StorageService& storage)
    : m_context(context)
    , m_auth(auth)
    , m_storage(storage)
{
}

std::optional<HttpReply> WebService::refuseCaller(const HttpRequest& request, const Caller& caller) const
{
    if (request.path != QLatin1String("/api/diag") && request.path != QLatin1String("/api/delete-account"))
        return std::nullopt;
    // "Bearer " must be spelt exactly so here. A valid token isn't enough: an API key's caller
    // that is no user gets 401 as well.
    if (!request.header("authorization").startsWith("Bearer ") || !caller.ok() || !caller.principal.isUser())
        return answer(401, "unauthorized");
    return std::nullopt;
}

HttpReply WebService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    if (path == QLatin1String("diag") && request.method == "POST") return diag(request, caller);
    if (path == QLatin1String("delete-account") && request.method == "POST") return deleteAccount(request, caller);
    // A known path with another method than POST also ends here, as 404.
    return answer(404, "not_found");
}

HttpReply WebService::diag(const HttpRequest& request, const Caller& caller)
{
    // The account lookup goes beyond refuseCaller(): a token can outlive the account it was issued
    // for.
    if (!request.header("authorization").startsWith("Bearer ") || !caller.ok() || !caller.principal.isUser()
        || !m_auth.userJson(caller.principal.userId))
        return answer(401, "unauthorized");
    // Scripted answers go out in order, ahead of the size, rate and content checks, and don't
    // count towards the rate.
    if (!m_scripted.isEmpty()) {
        const ScriptedAnswer scripted = m_scripted.dequeue();
        HttpReply reply = HttpReply::json(scripted.status, scripted.body);
        if (!scripted.retryAfter.isEmpty()) reply.header("Retry-After", scripted.retryAfter);
        return reply;
    }
    if (request.body.size() > maxDiagBody) return answer(413, "too_large");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<qint64>& times = m_diagTimes[caller.principal.userId];
    // Keeps a sliding window of one minute; a batch exactly 60000 ms old no longer counts.
    times.removeIf([now](qint64 at) { return now - at >= 60000; });
    if (times.size() >= maxDiagBatchesPerMinute) {
        HttpReply reply = answer(429, "rate_limited");
        // Times are appended in order, so the first is the oldest and the next to leave the
        // window. The wait is rounded up: 39700 ms left gives 40 seconds, and it is never less
        // than 1.
        reply.header("Retry-After",
                     QByteArray::number(std::max<qint64>(1, (times.first() + 60000 - now + 999) / 1000)));
        return reply;
    }
    // Counted before the content is checked, so invalid batches use up the allowance too.
    times.append(now);
    const QJsonObject batch = QJsonDocument::fromJson(request.body).object();
    // Stored in lower case, so that letter case alone can't make a repeated batch look new.
    const QString batchId = batch.value(QStringLiteral("batch_id")).toString();
    const QJsonArray events = batch.value(QStringLiteral("events")).toArray();
    if (batch.value(QStringLiteral("v")).toInt() != 1 || !Tables::isCanonicalUuid(batchId)
        || !batch.value(QStringLiteral("device")).isObject() || events.isEmpty())
        return answer(400, "invalid_batch");
    // Runs over all events before anything is stored: one that isn't an object refuses the whole
    // batch.
    for (const QJsonValue& event : events) {
        if (!event.isObject()) return answer(400, "invalid_batch");
    }
    // The same batch sent again (its answer was lost) is taken once.
    if (const auto stored = m_context.rows().storeDiagBatch(batchId.toLower(), caller.principal.userId, request.body);
        !stored) {
        std::fprintf(stderr, "trov-server: database: %s\n", qPrintable(stored.error()));
        return answer(500, "server_error");
    }
    return HttpReply::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

HttpReply WebService::deleteAccount(const HttpRequest& request, const Caller& caller)
{
    if (!request.header("authorization").startsWith("Bearer ") || !caller.ok() || !caller.principal.isUser()
        || !m_auth.userJson(caller.principal.userId))
        return answer(401, "unauthorized");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // The exact word is required, so a stray or empty POST deletes nothing.
    if (body.value(QStringLiteral("confirm")).toString() != QLatin1String("DELETE"))
        return answer(400, "confirmation_required");
    const QString userId = caller.principal.userId;
    // Rows, sessions and object records go in one transaction; the objects' files after it.
    const auto deleted = m_context.auth().deleteAccount(userId, StorageService::bucketName);
    if (!deleted) {
        std::fprintf(stderr, "trov-server: database: %s\n", qPrintable(deleted.error()));
        // No file has been touched yet at this point.
        return answer(500, "server_error");
    }
    // A file that can't be removed is just logged: the account is already gone, so the answer
    // stays 200.
    for (const QString& left : m_context.objects().removeFiles(deleted.value()))
        std::fprintf(stderr, "trov-server: cannot remove the object file %s\n", qPrintable(left));
    m_diagTimes.remove(userId);
    // Called after the deletion, so that a listener that checks tokens again finds the account
    // gone.
    if (onAccountDeleted) onAccountDeleted(userId);
    return HttpReply::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}
