#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The signed-in session as the auth service hands it out.
struct AuthSession {
    QString accessToken;
    QString refreshToken;
    double expiresAt = 0; // seconds since 1970
    QString userId;       // lower-case UUID
    QString email;

    // Seconds from now until expiry (negative once expired).
    double secondsLeft() const;
    bool expiresWithin(double seconds) const { return secondsLeft() <= seconds; }

    // The auth service's session answer (/verify, /token): needs both tokens, a canonical user
    // id, and expires_at or expires_in.
    static std::optional<AuthSession> fromAuthResponse(const QJsonObject& json);

    QByteArray serialize() const;
    static std::optional<AuthSession> deserialize(const QByteArray& bytes);
};
