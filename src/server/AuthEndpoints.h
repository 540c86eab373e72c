#pragma once

#include "HttpTypes.h"
#include "LimitStore.h"
#include "ServerContext.h"

#include <QUrl>
#include <optional>

// The auth interface under /auth/v1: e-mail codes and links (implicit and
// PKCE), token refresh with rotation, the user, sign-out, and a local
// stand-in for the Google consent step.
class AuthEndpoints {
public:
    explicit AuthEndpoints(ServerContext& context);

    // `path` is the part after "/auth/v1/".
    HttpReply handle(const HttpRequest& request, const QString& path, const Caller& caller);

    // The user object as the auth service writes it, or nullopt for an unknown id.
    std::optional<QJsonObject> userJson(const QString& userId);

    // Checks a user's access token the way GET /user does; returns an error
    // reply or nullopt when the token and its session are good.
    std::optional<HttpReply> checkUserToken(const HttpRequest& request, const Caller& caller, bool requireSession);

private:
    HttpReply otp(const HttpRequest& request);
    HttpReply verifyPost(const HttpRequest& request);
    HttpReply verifyGet(const HttpRequest& request);
    HttpReply token(const HttpRequest& request);
    HttpReply refresh(const HttpRequest& request, const QJsonObject& body);
    HttpReply pkce(const HttpRequest& request, const QJsonObject& body);
    HttpReply user(const HttpRequest& request, const Caller& caller);
    HttpReply logout(const HttpRequest& request, const Caller& caller);
    HttpReply authorize(const HttpRequest& request);
    HttpReply settings() const;
    // Google sign-in exists only as the test hooks' stand-in for its consent step.
    bool offersGoogle() const { return m_context.options().testHooks; }

    HttpReply error(const HttpRequest& request, int status, const QString& code, const QString& message) const;
    HttpReply overRequestLimit(const HttpRequest& request) const;
    // A statement failed: logged, and answered as the auth service answers a database error.
    HttpReply databaseError(const HttpRequest& request, const QString& error, const QString& message) const;
    void logFailure(const QString& error) const;
    bool allowedRedirect(const QUrl& url) const;
    QJsonObject sessionJson(const QString& userId, const QString& sessionId, const QString& refreshToken,
                            const QString& method);
    QString validRedirect(const QString& requested) const;
    bool writeOutbox(const QJsonObject& mail);
    // Starts the interval before the next mail to this user.
    void noteMailSent(const QString& userId, qint64 now);

    ServerContext& m_context;
    // Per client address: sign-in mails asked for, and codes or links tried. Buckets hold
    // 60 requests; /otp gets one back a minute, /verify one every 10 s (360 an hour).
    static inline const LimitStore::Bucket otpPerClient{QStringLiteral("otp-client"), 60, 60 * 1000};
    static inline const LimitStore::Bucket verifyPerClient{QStringLiteral("verify-client"), 60, 10 * 1000};
    // Per address: codes tried, 10 at once, then one a minute.
    static inline const LimitStore::Bucket verifyPerAddress{QStringLiteral("verify-address"), 10, 60 * 1000};
    // Whether the bucket has a request left; an error reply when it has not, or the database failed.
    std::optional<HttpReply> spend(const HttpRequest& request, const LimitStore::Bucket& bucket, const QString& key);

public:
    // Wrong codes a mailed code survives; the next wrong one ends it.
    static constexpr int maxCodeAttempts = 5;
};
