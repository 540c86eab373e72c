/*
 * Opens a SQLite or PostgreSQL connection, brings its tables up to date and runs statements on it.
 * The opening methods record the kind and the address or path, which later choose the dialect and
 * let openLike make a second connection to the same place. Statements with values go through run,
 * and change builds on it to return the number of rows changed. A Transaction rolls back when
 * destroyed unless commit was called, so callers can simply return on an error.
 */
#include "Database.h"

#include "Tables.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace {

// Statements that make the tables; `integer` and `blob` are the dialect's types. REST tables keep
// an insertion order ("rowid": SQLite's own, a sequence in PostgreSQL).
QStringList schema(Database::Kind kind)
{
    const bool postgres = kind == Database::Kind::Postgres;
    const QString integer = postgres ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
    const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    // one_time_tokens has no attempts column here because both migrations add it afterwards; with
    // the column listed here, the ALTER on a new PostgreSQL database would fail as a duplicate.
    // user_id as primary key is what allows one code per user.
    QStringList statements{
        QStringLiteral("CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL,"
                       " provider TEXT NOT NULL, email_confirmed_at %1, confirmation_sent_at %1, last_sign_in_at %1,"
                       " created_at %1 NOT NULL, updated_at %1 NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
                       " created_at %1 NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS refresh_tokens(token TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                       " user_id TEXT NOT NULL, revoked_at %1, child TEXT, created_at %1 NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS one_time_tokens(user_id TEXT PRIMARY KEY, kind TEXT NOT NULL,"
                       " otp TEXT NOT NULL, token_hash TEXT NOT NULL, code_challenge TEXT, challenge_method TEXT,"
                       " created_at %1 NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS flow_states(auth_code TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
                       " code_challenge TEXT NOT NULL, challenge_method TEXT NOT NULL, provider TEXT NOT NULL,"
                       " created_at %1 NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS objects(id TEXT PRIMARY KEY, bucket TEXT NOT NULL,"
                       " name TEXT NOT NULL, owner TEXT, mime TEXT NOT NULL, cache_control TEXT NOT NULL,"
                       " size %1 NOT NULL, etag TEXT NOT NULL, created_at %1 NOT NULL, updated_at %1 NOT NULL,"
                       " UNIQUE(bucket, name))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS diag_batches(batch_id TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
                       " body %2 NOT NULL, received_at %1 NOT NULL)"),
    };
    // Plain replacement leaves statements without a %2 alone, where QString::arg would warn about
    // the missing marker.
    for (QString& statement : statements) {
        statement.replace(QLatin1String("%1"), integer);
        statement.replace(QLatin1String("%2"), blob);
    }
    for (const Table& table : Tables::all()) {
        QStringList columns;
        if (postgres) columns.append(QStringLiteral("rowid BIGSERIAL"));
        for (const Column& column : table.columns) {
            // Times are kept as integers, so both of these types become the dialect's integer;
            // every other type becomes text.
            const bool number = column.type == ColumnType::Int8 || column.type == ColumnType::Timestamptz;
            // Text sorts by code point, as in SQLite, whatever the database's locale.
            const QString text = postgres ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
            QString definition = column.name + QLatin1Char(' ') + (number ? integer : text);
            // NOT NULL is spelled out because SQLite otherwise accepts NULL in a primary key that
            // is not an INTEGER one.
            if (column.name == QLatin1String("id")) definition += QStringLiteral(" PRIMARY KEY NOT NULL");
            columns.append(definition);
        }
        statements.append(
            QStringLiteral("CREATE TABLE IF NOT EXISTS %1(%2)").arg(table.name, columns.join(QStringLiteral(", "))));
    }
    // The indexes come after the loop because clipboard and devices are not among the fixed
    // statements above and have to come from Tables::all().
    statements.append(
        QStringLiteral("CREATE INDEX IF NOT EXISTS clipboard_user_created ON clipboard(user_id, created_at DESC)"));
    statements.append(QStringLiteral("CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id)"));
    return statements;
}

// PostgreSQL's migrations, oldest first; each runs in one transaction.
QList<QStringList> postgresMigrations()
{
    // Version 1 is whatever schema() returns, and a database already at version 1 does not run it
    // again. A later change to a table therefore needs a migration of its own, added at the end of
    // the list.
    QStringList first = schema(Database::Kind::Postgres);
    first.append(QStringLiteral("ALTER TABLE one_time_tokens ADD COLUMN attempts BIGINT NOT NULL DEFAULT 0"));
    // The position is the version number: the first list leads to version 1, the second to 2.
    // Reordering or removing an entry would make existing databases skip or repeat work.
    return {
        first,
        {
            // Request buckets every instance shares (sign-in mails and code guesses).
            QStringLiteral("CREATE TABLE rate_buckets(key TEXT PRIMARY KEY, tokens DOUBLE PRECISION NOT NULL,"
                           " updated_ms BIGINT NOT NULL)"),
            // Realtime messages too large for a notification travel by reference.
            QStringLiteral("CREATE TABLE realtime_payloads(id BIGSERIAL PRIMARY KEY, body TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
        },
    };
}

// Any number: the lock only serialises trov-server instances migrating one database.
constexpr qint64 migrationLock = 0x74726f76;

} // namespace

std::optional<DatabaseAddress> DatabaseAddress::parse(const QString& url, QString* problem)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != u"postgresql" && parsed.scheme() != u"postgres")) {
        *problem = QStringLiteral("the database must be postgresql://USER@HOST[:PORT]/DATABASE");
        return std::nullopt;
    }
    if (!parsed.password().isEmpty()) {
        *problem = QStringLiteral("put the database password in TROV_DATABASE_PASSWORD or "
                                  "TROV_DATABASE_PASSWORD_FILE, not in the URL");
        return std::nullopt;
    }
    DatabaseAddress address;
    address.user = parsed.userName();
    address.host = parsed.host();
    address.port = parsed.port(5432);
    // Drops the leading slash of the path. "/" leaves an empty name and "/a/b" leaves "a/b"; the
    // check below refuses both.
    address.name = parsed.path().mid(1);
    const QUrlQuery query(parsed);
    // A host in the query wins over the one before the path. Full decoding turns
    // "host=%2Frun%2Fpostgresql" into a path, which libpq takes as a socket directory.
    if (query.hasQueryItem(QStringLiteral("host")))
        address.host = query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    if (address.user.isEmpty() || address.name.isEmpty() || address.name.contains(QLatin1Char('/'))
        || address.host.isEmpty()) {
        *problem = QStringLiteral("the database must be postgresql://USER@HOST[:PORT]/DATABASE");
        return std::nullopt;
    }
    address.password = qEnvironmentVariable("TROV_DATABASE_PASSWORD");
    const QString passwordFile = qEnvironmentVariable("TROV_DATABASE_PASSWORD_FILE");
    // The file counts only when the variable is empty. Trimming removes the line break that
    // editors leave at the end, but also any spaces around the password.
    if (address.password.isEmpty() && !passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *problem = QStringLiteral("cannot read the database password file %1").arg(passwordFile);
            return std::nullopt;
        }
        address.password = QString::fromUtf8(file.readAll()).trimmed();
    }
    return address;
}

// Leaves the password out, because connectPostgres puts this text into its error message.
QString DatabaseAddress::shown() const
{
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(name);
}

Database::~Database()
{
    // The name has to be read before the handle is cleared, and the handle cleared before
    // removeDatabase, which warns while a copy of the connection is still in use. For the same
    // reason, queries returned by run() must be gone before the Database is. An empty name means
    // no connection was ever added.
    const QString name = m_connection.connectionName();
    if (name.isEmpty()) return;
    m_connection.close();
    m_connection = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// Qt replaces an existing connection when a name is added again, so each Database gets a name of
// its own.
static QString connectionName() { return QStringLiteral("trov-server-") + QUuid::createUuid().toString(QUuid::Id128); }

bool Database::openSqlite(const QString& path, QString* error)
{
    m_kind = Kind::Sqlite;
    m_sqlitePath = path;
    m_connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName());
    m_connection.setDatabaseName(path);
    if (!m_connection.open()) {
        *error = m_connection.lastError().text();
        return false;
    }
    // The -wal and -shm files hold database content too, so they get the same owner-only
    // permissions. They may not exist yet; SQLite gives new ones the mode of the main file.
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        if (QFile::exists(file)) QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }
    return migrateSqlite(error);
}

bool Database::openPostgres(const DatabaseAddress& address, QString* error)
{
    return connectPostgres(address, error) && migratePostgres(error);
}

// Needs a Database that was opened before. For PostgreSQL the migrations are skipped, as opening
// the first one ran them. SQLite goes through the full opening again, because its synchronous and
// busy_timeout settings belong to one connection; the table statements change nothing the second
// time.
bool Database::openLike(const Database& other, QString* error)
{
    if (other.m_kind == Kind::Postgres) return connectPostgres(other.m_address, error);
    return openSqlite(other.m_sqlitePath, error);
}

bool Database::connectPostgres(const DatabaseAddress& address, QString* error, const QString& role)
{
    m_kind = Kind::Postgres;
    // Kept with its password, so that openLike can connect again without reading the environment.
    m_address = address;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("Qt's PostgreSQL driver is missing (Debian package libqt6sql6-psql)");
        return false;
    }
    m_connection = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName());
    m_connection.setHostName(address.host);
    m_connection.setPort(address.port);
    m_connection.setUserName(address.user);
    m_connection.setDatabaseName(address.name);
    if (!address.password.isEmpty()) m_connection.setPassword(address.password);
    // Gives up after ten seconds. Options are separated by semicolons, so `role` must not contain
    // one.
    m_connection.setConnectOptions(QStringLiteral("connect_timeout=10;application_name=") + role);
    if (!m_connection.open()) {
        // libpq's message names the host and the reason, never the password.
        *error = address.shown() + QStringLiteral(": ") + m_connection.lastError().text();
        return false;
    }
    return true;
}

// Stops at the first failure and does not undo what ran before it; migratePostgres relies on its
// transaction for that.
bool Database::execAll(const QStringList& statements, QString* error)
{
    for (const QString& statement : statements) {
        QSqlQuery query(m_connection);
        if (!query.exec(statement)) {
            *error = statement + QStringLiteral(": ") + query.lastError().text();
            return false;
        }
    }
    return true;
}

bool Database::migrateSqlite(QString* error)
{
    // Every acknowledged write is on disk before the answer leaves.
    const QStringList pragmas{QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA synchronous=FULL"),
                              QStringLiteral("PRAGMA busy_timeout=5000")};
    if (!execAll(pragmas, error) || !execAll(schema(Kind::Sqlite), error)) return false;
    // Wrong guesses at a mailed code (added after the first release of the table).
    QSqlQuery columns(m_connection);
    // SQLite has no "ADD COLUMN IF NOT EXISTS", so the columns are listed first; field 1 of each
    // row is the column's name.
    if (!columns.exec(QStringLiteral("PRAGMA table_info(one_time_tokens)"))) {
        *error = columns.lastError().text();
        return false;
    }
    bool hasAttempts = false;
    while (columns.next()) hasAttempts = hasAttempts || columns.value(1).toString() == QLatin1String("attempts");
    // Ends the read of the table's columns before the ALTER that changes them.
    columns.finish();
    if (hasAttempts) return true;
    // Existing rows need a value at once, and SQLite accepts a new NOT NULL column only with a
    // default that is not NULL.
    return execAll({QStringLiteral("ALTER TABLE one_time_tokens ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0")},
                   error);
}

bool Database::migratePostgres(QString* error)
{
    const QList<QStringList> migrations = postgresMigrations();
    // One transaction per step, so a failure keeps the versions already reached. A database at
    // version 1 passes over target 1, runs the second list and notes 2.
    for (int target = 1; target <= migrations.size(); ++target) {
        Transaction transaction(*this);
        if (!transaction.ok()) {
            *error = transaction.error();
            return false;
        }
        // Two instances starting at once: the second waits here, then finds the work done.
        if (!execAll({QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(migrationLock),
                      QStringLiteral("CREATE TABLE IF NOT EXISTS trov_schema(version INTEGER NOT NULL)")},
                     error))
            return false;
        // Read only after the lock is held; a version read earlier could be out of date by the
        // time the lock is granted.
        auto current = run(QStringLiteral("SELECT version FROM trov_schema"));
        if (!current) {
            *error = current.error();
            return false;
        }
        const bool hasRow = current.value().next();
        const int version = hasRow ? current.value().value(0).toInt() : 0;
        current.value().finish();
        // Refuses to run on tables changed by a newer server, as this one cannot know what they
        // look like now.
        if (version > migrations.size()) {
            *error = QStringLiteral("the database is at schema version %1, newer than this trov-server knows (%2)")
                         .arg(version)
                         .arg(migrations.size());
            return false;
        }
        // Leaving the loop body rolls back the unused transaction, which also releases the
        // advisory lock.
        if (version >= target) continue;
        if (!execAll(migrations[target - 1], error)) return false;
        // The version is written in the same transaction as its statements, so the two cannot
        // disagree. The table holds a single row: a new database inserts it at target 1 and
        // updates it at target 2.
        const auto noted = change(hasRow ? QStringLiteral("UPDATE trov_schema SET version = ?")
                                         : QStringLiteral("INSERT INTO trov_schema(version) VALUES(?)"),
                                  {target});
        if (!noted) {
            *error = noted.error();
            return false;
        }
        if (const auto committed = transaction.commit(); !committed) {
            *error = committed.error();
            return false;
        }
    }
    return true;
}

// Values fill the "?" marks in order. The query comes back before its first row, so callers must
// call next(). With Qt's PostgreSQL driver another statement on the connection can cut off a
// forward-only result, so read the rows or call finish() first.
StoreResult<QSqlQuery> Database::run(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(m_connection);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) return StoreResult<QSqlQuery>::failure(query.lastError().text());
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) return StoreResult<QSqlQuery>::failure(query.lastError().text());
    return StoreResult<QSqlQuery>(std::move(query));
}

// Runs the text directly, without the prepare step and bound values of run().
StoreStatus Database::command(const QString& sql)
{
    QSqlQuery query(m_connection);
    if (!query.exec(sql)) return StoreStatus::failure(query.lastError().text());
    return Done{};
}

// Callers build on the count: 0 can mean that a conflict was skipped or that another request was
// first, and is not an error here.
StoreResult<int> Database::change(const QString& sql, const QVariantList& values)
{
    auto query = run(sql, values);
    if (!query) return StoreResult<int>::failure(query.error());
    return query.value().numRowsAffected();
}

// The value to bind for LIMIT when all rows are wanted: PostgreSQL takes NULL for that, SQLite a
// negative number.
QVariant Database::noLimit() const { return m_kind == Kind::Postgres ? QVariant() : QVariant(-1); }

bool Database::isDuplicate(const QSqlError& error) const
{
    const QString code = error.nativeErrorCode();
    // PostgreSQL reports one SQLSTATE for every unique violation. SQLite's extended codes differ:
    // 1555 for a primary key, 2067 for another unique constraint.
    if (m_kind == Kind::Postgres) return code == QLatin1String("23505");
    return code == QLatin1String("1555") || code == QLatin1String("2067");
}

// Check ok() before doing any work. Transactions do not nest: SQLite refuses a second BEGIN, which
// is why helpers that run inside one never start their own.
Database::Transaction::Transaction(Database& database)
    : m_database(database)
{
    if (m_database.m_kind == Kind::Sqlite) {
        // Takes the write lock at once (waiting out another connection's commit): a transaction
        // that reads first and writes later could otherwise fail when the other commits between.
        QSqlQuery begin(m_database.m_connection);
        m_open = begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
        if (!m_open) m_error = QStringLiteral("cannot begin: ") + begin.lastError().text();
        return;
    }
    m_open = m_database.m_connection.transaction();
    if (!m_open) m_error = QStringLiteral("cannot begin: ") + m_database.m_connection.lastError().text();
}

Database::Transaction::~Transaction()
{
    // Runs on each early return of a caller. After commit(), or when the begin failed, m_open is
    // false and nothing happens.
    if (m_open) m_database.m_connection.rollback();
}

StoreStatus Database::Transaction::commit()
{
    if (!m_open) return StoreStatus::failure(m_error);
    // Cleared first, so the destructor does not roll back a second time whatever the outcome.
    m_open = false;
    if (m_database.m_connection.commit()) return Done{};
    // The error text is taken before the rollback, which could replace it.
    const QString error = m_database.m_connection.lastError().text();
    m_database.m_connection.rollback();
    return StoreStatus::failure(error);
}
