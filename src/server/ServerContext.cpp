#include "ServerContext.h"

#include "PrivateFiles.h"
#include "Tables.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <openssl/rand.h>

ServerContext::ServerContext(ServerOptions options)
    : m_options(std::move(options))
{
}

QString ServerContext::objectsDir() const { return m_options.dataDir + QStringLiteral("/objects"); }

static QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    return raw.toHex();
}

bool ServerContext::open(QString* error)
{
    if (!PrivateFiles::makeFolder(m_options.dataDir) || !PrivateFiles::makeFolder(objectsDir())) {
        *error = QStringLiteral("cannot create the data folder %1").arg(m_options.dataDir);
        return false;
    }
    const QString secretPath = m_options.dataDir + QStringLiteral("/jwt-secret");
    QFile secretFile(secretPath);
    if (secretFile.open(QIODevice::ReadOnly)) {
        m_secret = secretFile.readAll().trimmed();
        // Someone may have loosened it since it was made.
        if (!QFile::setPermissions(secretPath, QFile::ReadOwner | QFile::WriteOwner)) {
            *error = QStringLiteral("cannot make %1 private").arg(secretPath);
            return false;
        }
    }
    if (m_secret.size() < 32) {
        m_secret = randomHex(32);
        if (!PrivateFiles::write(secretPath, m_secret + '\n')) {
            *error = QStringLiteral("cannot write %1").arg(secretPath);
            return false;
        }
    }
    const QString keysPath = m_options.dataDir + QStringLiteral("/keys.json");
    QFile keysFile(keysPath);
    QJsonObject keys;
    if (keysFile.open(QIODevice::ReadOnly)) {
        keys = QJsonDocument::fromJson(keysFile.readAll()).object();
        if (!QFile::setPermissions(keysPath, QFile::ReadOwner | QFile::WriteOwner)) {
            *error = QStringLiteral("cannot make %1 private").arg(keysPath);
            return false;
        }
    }
    m_anonKey = keys.value(QStringLiteral("anon_key")).toString().toUtf8();
    m_serviceKey = keys.value(QStringLiteral("service_key")).toString().toUtf8();
    if (!resolve(m_anonKey).ok() || !resolve(m_serviceKey).ok()) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 tenYears = 10LL * 365 * 24 * 3600;
        auto key = [&](const char* role) {
            return Jwt::sign(QJsonObject{{QStringLiteral("iss"), QStringLiteral("supabase")},
                                         {QStringLiteral("ref"), QStringLiteral("local")},
                                         {QStringLiteral("role"), QLatin1String(role)},
                                         {QStringLiteral("iat"), now},
                                         {QStringLiteral("exp"), now + tenYears}},
                             m_secret);
        };
        m_anonKey = key("anon");
        m_serviceKey = key("service_role");
        keys = QJsonObject{{QStringLiteral("anon_key"), QString::fromUtf8(m_anonKey)},
                           {QStringLiteral("service_key"), QString::fromUtf8(m_serviceKey)}};
        if (!PrivateFiles::write(keysPath, QJsonDocument(keys).toJson())) {
            *error = QStringLiteral("cannot write %1").arg(keysPath);
            return false;
        }
    }
    return openDatabase(error);
}

static QString sqlType(ColumnType type)
{
    return type == ColumnType::Int8 || type == ColumnType::Timestamptz ? QStringLiteral("INTEGER")
                                                                       : QStringLiteral("TEXT");
}

bool ServerContext::openDatabase(QString* error)
{
    const QString path = m_options.dataDir + QStringLiteral("/trov.sqlite");
    m_db = QSqlDatabase::addDatabase(
        QStringLiteral("QSQLITE"), QStringLiteral("trov-server-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_db.setDatabaseName(path);
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"),
                                m_options.dataDir + QStringLiteral("/outbox.jsonl")}) {
        if (QFile::exists(file)) QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }
    QStringList statements{
        // Every acknowledged write is on disk before the answer leaves.
        QStringLiteral("PRAGMA journal_mode=WAL"),
        QStringLiteral("PRAGMA synchronous=FULL"),
        QStringLiteral("PRAGMA busy_timeout=5000"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, provider TEXT NOT NULL,"
            " email_confirmed_at INTEGER, confirmation_sent_at INTEGER, last_sign_in_at INTEGER,"
            " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at "
                       "INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS refresh_tokens(token TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
                       "user_id TEXT NOT NULL,"
                       " revoked_at INTEGER, child TEXT, created_at INTEGER NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS one_time_tokens(user_id TEXT PRIMARY KEY, kind TEXT NOT NULL, otp TEXT NOT "
            "NULL,"
            " token_hash TEXT NOT NULL, code_challenge TEXT, challenge_method TEXT, created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS flow_states(auth_code TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                       "code_challenge TEXT NOT NULL,"
                       " challenge_method TEXT NOT NULL, provider TEXT NOT NULL, created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS objects(id TEXT PRIMARY KEY, bucket TEXT NOT NULL, name TEXT NOT "
                       "NULL, owner TEXT,"
                       " mime TEXT NOT NULL, cache_control TEXT NOT NULL, size INTEGER NOT NULL, etag TEXT NOT NULL,"
                       " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(bucket, name))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS diag_batches(batch_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, body "
                       "BLOB NOT NULL,"
                       " received_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS clipboard_user_created ON clipboard(user_id, created_at DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id)"),
    };
    for (const Table& table : Tables::all()) {
        QStringList columns;
        for (const Column& column : table.columns) {
            QString definition = column.name + QLatin1Char(' ') + sqlType(column.type);
            if (column.name == QLatin1String("id")) definition += QStringLiteral(" PRIMARY KEY NOT NULL");
            columns.append(definition);
        }
        statements.insert(
            3, QStringLiteral("CREATE TABLE IF NOT EXISTS %1(%2)").arg(table.name, columns.join(QStringLiteral(", "))));
    }
    for (const QString& statement : statements) {
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            *error = statement + QStringLiteral(": ") + query.lastError().text();
            return false;
        }
    }
    // Wrong guesses at a mailed code (added after the first release of the table).
    QSqlQuery columns(m_db);
    bool hasAttempts = false;
    columns.exec(QStringLiteral("PRAGMA table_info(one_time_tokens)"));
    while (columns.next()) hasAttempts = hasAttempts || columns.value(1).toString() == QLatin1String("attempts");
    columns.finish();
    if (!hasAttempts) {
        QSqlQuery alter(m_db);
        if (!alter.exec(QStringLiteral("ALTER TABLE one_time_tokens ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"))) {
            *error = alter.lastError().text();
            return false;
        }
    }
    return true;
}

Caller ServerContext::resolve(const QByteArray& token) const
{
    Caller caller;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Jwt::Verified verified = Jwt::verify(token, m_secret, now);
    caller.parts = verified.parts;
    caller.expiredFor = verified.expiredFor;
    switch (verified.error) {
    case Jwt::Error::None: break;
    case Jwt::Error::Malformed: caller.problem = Caller::Problem::Malformed; return caller;
    case Jwt::Error::BadSignature: caller.problem = Caller::Problem::BadSignature; return caller;
    case Jwt::Error::Expired: caller.problem = Caller::Problem::Expired; return caller;
    case Jwt::Error::MissingClaims: caller.problem = Caller::Problem::MissingClaims; return caller;
    }
    const QJsonObject& claims = verified.claims;
    const QString role = claims.value(QStringLiteral("role")).toString();
    Principal& p = caller.principal;
    p.claims = claims;
    p.expiresAt = Jwt::numericDate(claims.value(QStringLiteral("exp")));
    if (role == QLatin1String("service_role")) {
        p.role = Principal::Role::ServiceRole;
    } else if (role == QLatin1String("authenticated")) {
        p.role = Principal::Role::Authenticated;
        p.userId = claims.value(QStringLiteral("sub")).toString().toLower();
        p.sessionId = claims.value(QStringLiteral("session_id")).toString();
        p.email = claims.value(QStringLiteral("email")).toString();
        const qint64 issuedAt = Jwt::numericDate(claims.value(QStringLiteral("iat")));
        if (issuedAt < m_validAfter) {
            caller.problem = Caller::Problem::Expired;
            caller.expiredFor = now - issuedAt;
        } else if (!userExists(p.userId)) {
            caller.problem = Caller::Problem::Revoked;
        }
    } else {
        p.role = Principal::Role::Anon;
    }
    return caller;
}

bool ServerContext::userExists(const QString& userId) const
{
    if (!m_db.isOpen()) return true;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT 1 FROM users WHERE id = ?"));
    query.addBindValue(userId);
    return query.exec() && query.next();
}

void ServerContext::expireIssuedTokens() { m_validAfter = QDateTime::currentSecsSinceEpoch() + 1; }

qint64 ServerContext::issueTime() const { return std::max(QDateTime::currentSecsSinceEpoch(), m_validAfter); }
