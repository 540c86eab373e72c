/*
 * Reads a session from the auth service's JSON and writes it back in the same shape, so a stored
 * session passes the same checks as a fresh answer. Expiry is held as an absolute time in seconds,
 * and serialize() writes only that form, so time spent in storage counts against the session's
 * life.
 */
#include "backend/AuthSession.h"

#include "TrovCore/CanonicalUuid.h"

#include <QDateTime>
#include <QJsonDocument>

double AuthSession::secondsLeft() const { return expiresAt - double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

std::optional<AuthSession> AuthSession::fromAuthResponse(const QJsonObject& json)
{
    AuthSession session;
    session.accessToken = json.value(QStringLiteral("access_token")).toString();
    session.refreshToken = json.value(QStringLiteral("refresh_token")).toString();
    const QJsonObject user = json.value(QStringLiteral("user")).toObject();
    const auto id = CanonicalUuid::lowerCase(user.value(QStringLiteral("id")).toString());
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty() || !id) return std::nullopt;
    session.userId = *id;
    session.email = user.value(QStringLiteral("email")).toString();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // An absolute expires_at wins over expires_in, and a number sent as a string counts as absent.
    // With now at 1000 and only expires_in 3600, expiresAt becomes 4600.
    if (json.value(QStringLiteral("expires_at")).isDouble()) {
        session.expiresAt = json.value(QStringLiteral("expires_at")).toDouble();
    } else if (json.value(QStringLiteral("expires_in")).isDouble()) {
        session.expiresAt = now + json.value(QStringLiteral("expires_in")).toDouble();
    } else {
        return std::nullopt;
    }
    return session;
}

QByteArray AuthSession::serialize() const
{
    const QJsonObject json{
        {QStringLiteral("access_token"), accessToken},
        {QStringLiteral("refresh_token"), refreshToken},
        {QStringLiteral("expires_at"), expiresAt},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), userId}, {QStringLiteral("email"), email}}}};
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

std::optional<AuthSession> AuthSession::deserialize(const QByteArray& bytes)
{
    // Bytes that are not JSON give an empty object, which fails the token check and so yields
    // nothing.
    return fromAuthResponse(QJsonDocument::fromJson(bytes).object());
}
