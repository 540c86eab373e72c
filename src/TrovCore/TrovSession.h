#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

struct TrovUser {
    QUuid id;
    std::optional<QString> email;

    QJsonObject toJson() const;
    // Nothing unless "id" is a canonical UUID.
    static std::optional<TrovUser> fromJson(const QJsonObject& object);
    bool operator==(const TrovUser&) const = default;
};

// A signed-in session of the standalone client; serialised with the same keys.
struct TrovSession {
    QString access_token;
    QString refresh_token;
    double expires_at = 0; // seconds since 1970
    TrovUser user;

    QString userId() const; // lower case
    QJsonObject toJson() const;
    static std::optional<TrovSession> fromJson(const QJsonObject& object);
    // An answer of the auth endpoints: expires_at from the answer, else now + expires_in, else now + 3600.
    static std::optional<TrovSession> fromAuthResponse(const QJsonObject& object);
    bool operator==(const TrovSession&) const = default;
};
