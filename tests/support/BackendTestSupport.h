/*
 * Lets a test build a client for a running server fixture, sign in with the code the fixture
 * recorded, and post requests to the server's test hooks. Client calls are coroutines, which the
 * helpers turn into blocking calls by running the event loop.
 */
#pragma once

#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/TrovAPI.h"
#include "AwaitTask.h"
#include "TrovServerFixture.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtTest>

#include <QCoroTask>

#include <memory>

// Helpers for tests that talk to a real trov-server.
namespace BackendTestSupport {

// Runs the event loop until the task has finished and returns its result.
template <typename T>
T wait(QCoro::Task<T> task)
{
    // There is no timeout here: a task that never finishes blocks the test.
    return awaitTask(std::move(task));
}

inline BackendConfiguration configuration(const TrovServerFixture& server)
{
    auto created = BackendConfiguration::create(server.url(), server.anonKey(), true);
    // Aborts the whole test program, so the dereference below is reached only with a valid
    // configuration.
    if (!created) qFatal("the test server's address is not a valid backend configuration");
    return *created;
}

inline std::unique_ptr<TrovAPI> api(const TrovServerFixture& server, std::optional<TrovSession> session = std::nullopt)
{
    return std::make_unique<TrovAPI>(configuration(server), session, QUrl(server.serviceUrl()));
}

// Signs `email` in through the mailed code; nothing on failure.
inline std::optional<TrovSession> signIn(TrovAPI& api, const TrovServerFixture& server, const QString& email)
{
    if (!wait(api.sendSignInLink(email))) return std::nullopt;
    // The code is looked up only after the request above has finished, since that request is what
    // produces it.
    auto session = wait(api.verifyCode(email, server.lastOtp(email)));
    if (!session) return std::nullopt;
    return *session;
}

// Calls a test hook of a server started with --test-hooks.
inline bool hook(const TrovServerFixture& server, const QString& name, const QJsonObject& body = {})
{
    // Declared before the reply so that it is destroyed after it.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(server.url() + QStringLiteral("/_test/") + name));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(network.post(request, QJsonDocument(body).toJson()));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000)) return false;
    // Without an HTTP response the attribute is empty and converts to 0, so a failed connection
    // also returns false.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

// With the defaults, a status of 503 is sent as count 1 and delay_ms 0. The result only tells
// whether the hook answered 200.
inline bool fault(const TrovServerFixture& server, const QString& path, int status, int delayMs = 0, int count = 1,
                  const QJsonValue& body = {})
{
    QJsonObject request{{QStringLiteral("path"), path},
                        {QStringLiteral("count"), count},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("delay_ms"), delayMs}};
    if (!body.isUndefined()) request.insert(QStringLiteral("body"), body);
    return hook(server, QStringLiteral("fault"), request);
}

} // namespace BackendTestSupport
