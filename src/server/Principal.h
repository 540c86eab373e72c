#pragma once

#include <QJsonObject>
#include <QString>

// Who is asking: the database role a request runs as, and for a signed-in
// user their id, session and token expiry.
struct Principal {
    enum class Role { Anon, Authenticated, ServiceRole };

    Role role = Role::Anon;
    QString userId; // lower-case UUID text for Authenticated
    QString sessionId;
    QString email;
    qint64 expiresAt = 0; // unix seconds
    QJsonObject claims;

    bool isService() const { return role == Role::ServiceRole; }
    bool isUser() const { return role == Role::Authenticated && !userId.isEmpty(); }

    static Principal anon() { return {}; }
    static Principal service()
    {
        Principal p;
        p.role = Role::ServiceRole;
        return p;
    }
    static Principal user(const QString& id)
    {
        Principal p;
        p.role = Role::Authenticated;
        p.userId = id;
        return p;
    }
};
