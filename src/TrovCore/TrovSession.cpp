/*
 * Converts a signed-in session between its in-memory form and JSON. toJson() and fromJson() are a
 * pair for the session's own form, while fromAuthResponse() reads an answer of the auth endpoints
 * and works out the expiry when none is given. Both readers parse the user first and return
 * nothing rather than a half-filled session.
 */
#include "TrovCore/TrovSession.h"

#include "TrovCore/CanonicalUuid.h"

#include <QDateTime>

QJsonObject TrovUser::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), CanonicalUuid::lowerCase(id)}};
    if (email) object.insert(QStringLiteral("email"), *email);
    return object;
}

std::optional<TrovUser> TrovUser::fromJson(const QJsonObject& object)
{
    const QString id = object.value(QStringLiteral("id")).toString();
    if (!CanonicalUuid::isValid(id)) return std::nullopt;
    TrovUser user{QUuid::fromString(id), std::nullopt};
    const QJsonValue email = object.value(QStringLiteral("email"));
    // An email that is missing or not a string is left unset; only a bad id makes the user
    // unreadable.
    if (email.isString()) user.email = email.toString();
    return user;
}

QString TrovSession::userId() const { return CanonicalUuid::lowerCase(user.id); }

QJsonObject TrovSession::toJson() const
{
    return {{QStringLiteral("access_token"), access_token},
            {QStringLiteral("refresh_token"), refresh_token},
            {QStringLiteral("expires_at"), expires_at},
            {QStringLiteral("user"), user.toJson()}};
}

std::optional<TrovSession> TrovSession::fromJson(const QJsonObject& object)
{
    // toObject() gives an empty object when "user" is missing or of another type. That object has
    // no valid id, so the whole session is refused below.
    const auto user = TrovUser::fromJson(object.value(QStringLiteral("user")).toObject());
    const QJsonValue access = object.value(QStringLiteral("access_token"));
    const QJsonValue refresh = object.value(QStringLiteral("refresh_token"));
    const QJsonValue expires = object.value(QStringLiteral("expires_at"));
    // The expiry must be a number here, with no fallback as in fromAuthResponse().
    if (!user || !access.isString() || !refresh.isString() || !expires.isDouble()) return std::nullopt;
    return TrovSession{access.toString(), refresh.toString(), expires.toDouble(), *user};
}

std::optional<TrovSession> TrovSession::fromAuthResponse(const QJsonObject& object)
{
    const auto user = TrovUser::fromJson(object.value(QStringLiteral("user")).toObject());
    const QJsonValue access = object.value(QStringLiteral("access_token"));
    const QJsonValue refresh = object.value(QStringLiteral("refresh_token"));
    if (!user || !access.isString() || !refresh.isString()) return std::nullopt;
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // With now = 1000, an answer without expiry fields gives 4600 and expires_in 60 gives 1060. An
    // expires_at of 5000 gives 5000 even if expires_in is present too.
    double expiresAt = now + 3600;
    if (object.value(QStringLiteral("expires_at")).isDouble())
        expiresAt = object.value(QStringLiteral("expires_at")).toDouble();
    else if (object.value(QStringLiteral("expires_in")).isDouble())
        expiresAt = now + object.value(QStringLiteral("expires_in")).toDouble();
    return TrovSession{access.toString(), refresh.toString(), expiresAt, *user};
}
