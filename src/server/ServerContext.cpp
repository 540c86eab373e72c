/*
 * Prepares the data folder, the signing secret, the two API keys and the database, then judges the
 * tokens that requests bring. open() has to succeed before tokens are resolved, since resolve()
 * verifies them with the secret it loads. m_validAfter links the last part: expireIssuedTokens()
 * moves it forward, resolve() turns away user tokens issued before it, and issueTime() keeps new
 * tokens from falling behind it.
 */
#include "ServerContext.h"

#include "PrivateFiles.h"
#include "Tables.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

// Members are initialised in the order they are declared, and m_objects reads m_options here, so
// m_options must be declared before it.
ServerContext::ServerContext(ServerOptions options)
    : m_options(std::move(options))
    , m_objects(m_database, m_options.dataDir + QStringLiteral("/objects"))
{
}

QString ServerContext::objectsDir() const { return m_options.dataDir + QStringLiteral("/objects"); }

// The result has two characters per byte: 32 bytes become 64 hex digits.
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
    // Instances sharing the folder make the secret and keys once: the first holds this lock
    // while it does, the others then read what it wrote.
    const int lockFile = ::open(QFile::encodeName(m_options.dataDir + QStringLiteral("/.start-lock")).constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock() waits while another instance holds the lock, so a second start pauses here until the
    // first has finished openLocked().
    if (lockFile < 0 || ::flock(lockFile, LOCK_EX) != 0) {
        if (lockFile >= 0) ::close(lockFile);
        *error = QStringLiteral("cannot lock %1/.start-lock").arg(m_options.dataDir);
        return false;
    }
    // The lock belongs to the open descriptor, so closing it releases the lock on success and
    // failure alike. The file itself stays for the next start.
    const bool opened = openLocked(error);
    ::close(lockFile);
    return opened;
}

// The order matters: the stored keys can be checked only against a loaded secret. The caller must
// hold the start lock, since missing files are created here.
bool ServerContext::openLocked(QString* error)
{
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
    // A missing, empty or too short secret is replaced. Tokens signed with the old one then no
    // longer verify, and that includes the stored keys, which are made anew below.
    if (m_secret.size() < 32) {
        m_secret = randomHex(32);
        // The newline is for the file only; trimmed() removes it when the secret is read back.
        if (!PrivateFiles::write(secretPath, m_secret + '\n')) {
            *error = QStringLiteral("cannot write %1").arg(secretPath);
            return false;
        }
    }
    const QString keysPath = m_options.dataDir + QStringLiteral("/keys.json");
    QFile keysFile(keysPath);
    QJsonObject keys;
    if (keysFile.open(QIODevice::ReadOnly)) {
        // Text that is not a JSON object gives an empty object, so both keys read as empty.
        keys = QJsonDocument::fromJson(keysFile.readAll()).object();
        if (!QFile::setPermissions(keysPath, QFile::ReadOwner | QFile::WriteOwner)) {
            *error = QStringLiteral("cannot make %1 private").arg(keysPath);
            return false;
        }
    }
    m_anonKey = keys.value(QStringLiteral("anon_key")).toString().toUtf8();
    m_serviceKey = keys.value(QStringLiteral("service_key")).toString().toUtf8();
    // If either key fails, both are replaced, so a working key changes too when its partner has
    // expired or was signed with another secret.
    if (!resolve(m_anonKey).ok() || !resolve(m_serviceKey).ok()) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // This comes to 315,360,000 seconds, leap days not counted.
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
    // Without a database URL the data lives in an SQLite file inside the data folder; otherwise
    // PostgreSQL is used.
    if (m_options.databaseUrl.isEmpty()) {
        const QString path = m_options.dataDir + QStringLiteral("/trov.sqlite");
        if (!m_database.openSqlite(path, error)) return false;
        const QString outbox = m_options.dataDir + QStringLiteral("/outbox.jsonl");
        if (QFile::exists(outbox)) QFile::setPermissions(outbox, QFile::ReadOwner | QFile::WriteOwner);
        return true;
    }
    const auto address = DatabaseAddress::parse(m_options.databaseUrl, error);
    // A URL that does not parse ends here, with no attempt to connect.
    return address && m_database.openPostgres(*address, error);
}

// Verifies the signature and times first, then maps the role claim to a principal. The principal
// may be filled in even when a problem is set, so callers must look at the problem before using
// it.
Caller ServerContext::resolve(const QByteArray& token)
{
    Caller caller;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Jwt::Verified verified = Jwt::verify(token, m_secret, now);
    // Copied before the switch so that a refused caller carries them too.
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
        // Lower case here matches the form in which RowRules compares owner ids.
        p.userId = claims.value(QStringLiteral("sub")).toString().toLower();
        p.sessionId = claims.value(QStringLiteral("session_id")).toString();
        p.email = claims.value(QStringLiteral("email")).toString();
        const qint64 issuedAt = Jwt::numericDate(claims.value(QStringLiteral("iat")));
        // Only user tokens are measured against m_validAfter, so the anon and service keys outlast
        // expireIssuedTokens(). With m_validAfter at 1001, a token issued at 1000 is expired and
        // one issued at 1001 passes.
        if (issuedAt < m_validAfter) {
            caller.problem = Caller::Problem::Expired;
            caller.expiredFor = now - issuedAt;
        } else if (!userExists(p.userId)) {
            caller.problem = Caller::Problem::Revoked;
        }
    } else {
        // An unknown or missing role ends up with the least access instead of an error.
        p.role = Principal::Role::Anon;
    }
    return caller;
}

// With no database open there is nothing to look in, and the answer is yes. Once it is open, a
// failed lookup counts as no such user, so the token is refused.
bool ServerContext::userExists(const QString& userId)
{
    if (!m_database.isOpen()) return true;
    const auto user = m_auth.user(userId);
    return user && user.value().has_value();
}

// Issue times are whole seconds, so the extra one also covers tokens issued in the current second:
// at 1000 the bound becomes 1001.
void ServerContext::expireIssuedTokens() { m_validAfter = QDateTime::currentSecsSinceEpoch() + 1; }

// A token issued in the same second as expireIssuedTokens() is dated up to the bound, 1001 rather
// than 1000, or resolve() would refuse it at once.
qint64 ServerContext::issueTime() const { return std::max(QDateTime::currentSecsSinceEpoch(), m_validAfter); }
