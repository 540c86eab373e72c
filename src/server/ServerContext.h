#pragma once

#include "AuthStore.h"
#include "Database.h"
#include "LimitStore.h"
#include "MailSender.h"
#include "ObjectStore.h"
#include "RowStore.h"

#include "Jwt.h"
#include "Principal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ServerOptions {
    QString dataDir;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    bool testHooks = false;
    qint64 jwtExpiry = 3600;          // seconds an access token lives
    qint64 otpExpiry = 3600;          // seconds a mailed code or link lives
    qint64 flowStateExpiry = 300;     // seconds a PKCE code lives after the link was used
    qint64 uploadLimit = 26214436;    // bytes per stored object
    qint64 mailInterval = 60;         // seconds between two sign-in mails to one address
    QStringList redirectAllow;        // more redirect targets (URLs or patterns with "*")
    std::optional<SmtpSettings> smtp; // sign-in mails go out by SMTP; without it, to outbox.jsonl
    QString publicUrl;                // the address clients use (behind a proxy); empty: the listening one
    QString databaseUrl;              // postgresql://USER@HOST:PORT/DB; empty: SQLite in the data folder
    int maxConnections = 900;         // open connections, websockets included
    int connectionsPerClient = 64;    // open connections per client address
    QStringList trustedProxies;       // load balancers whose X-Forwarded-For names the client
    QStringList allowedOrigins;       // other web origins whose pages may call the API (canonical form)
};

// The outcome of reading a bearer token or API key.
struct Caller {
    // Revoked: a well-formed, unexpired token of an account that no longer exists.
    enum class Problem { None, Malformed, BadSignature, Expired, MissingClaims, Revoked };
    Principal principal;
    Problem problem = Problem::None;
    qint64 expiredFor = 0;
    int parts = 0;
    bool ok() const { return problem == Problem::None; }
};

// State every service shares: options, the database, signing secret and keys.
class ServerContext {
public:
    explicit ServerContext(ServerOptions options);

    // Opens (and on first start creates) the data folder, secret, keys and database.
    [[nodiscard]] bool open(QString* error);

    const ServerOptions& options() const { return m_options; }
    Database& database() { return m_database; }
    AuthStore& auth() { return m_auth; }
    RowStore& rows() { return m_rows; }
    ObjectStore& objects() { return m_objects; }
    LimitStore& limits() { return m_limits; }
    const QByteArray& secret() const { return m_secret; }
    const QByteArray& anonKey() const { return m_anonKey; }
    const QByteArray& serviceKey() const { return m_serviceKey; }
    QString objectsDir() const;

    void setBaseUrl(const QString& url) { m_baseUrl = url; }
    QString baseUrl() const { return m_baseUrl; }

    bool isApiKey(const QByteArray& key) const { return key == m_anonKey || key == m_serviceKey; }

    // Reads a bearer token: one of the API keys or a signed JWT.
    Caller resolve(const QByteArray& token);

    // Every user access token issued before this moment counts as expired
    // (a test hook); tokens issued afterwards carry a later "iat".
    void expireIssuedTokens();
    qint64 issueTime() const;

    QByteArray signAccessToken(const QJsonObject& claims) const { return Jwt::sign(claims, m_secret); }

private:
    bool openLocked(QString* error);
    bool userExists(const QString& userId);

    ServerOptions m_options;
    Database m_database;
    AuthStore m_auth{m_database};
    RowStore m_rows{m_database};
    ObjectStore m_objects;
    LimitStore m_limits{m_database};
    QByteArray m_secret;
    QByteArray m_anonKey;
    QByteArray m_serviceKey;
    QString m_baseUrl;
    qint64 m_validAfter = 0;
};
