#pragma once

#include "StoreResult.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

// Where trov-server keeps its rows: an SQLite file in the data folder (the default), or a
// PostgreSQL database that several instances share.
struct DatabaseAddress {
    QString user;
    QString host; // a name, an address, or a socket folder (starts with "/")
    int port = 5432;
    QString name;
    QString password; // from TROV_DATABASE_PASSWORD or TROV_DATABASE_PASSWORD_FILE, never from the URL

    // Reads postgresql://USER@HOST[:PORT]/DB (a socket folder as ?host=/path). A password in the
    // URL is refused: it would show in process lists and logs.
    static std::optional<DatabaseAddress> parse(const QString& url, QString* problem);
    // The address without secrets, for logs.
    QString shown() const;
};

class Database {
public:
    enum class Kind { Sqlite, Postgres };

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (and on first start creates) the SQLite file, or connects to PostgreSQL and brings
    // its tables up to date.
    [[nodiscard]] bool openSqlite(const QString& path, QString* error);
    [[nodiscard]] bool openPostgres(const DatabaseAddress& address, QString* error);
    // Connects to PostgreSQL without touching the tables. `role` names the connection in
    // pg_stat_activity (application_name).
    [[nodiscard]] bool connectPostgres(const DatabaseAddress& address, QString* error,
                                       const QString& role = QStringLiteral("trov-server"));
    // Another connection to the database `other` has open (for a thread of its own).
    [[nodiscard]] bool openLike(const Database& other, QString* error);

    Kind kind() const { return m_kind; }
    // Where a PostgreSQL database is, for a second connection (the realtime listener).
    const DatabaseAddress& address() const { return m_address; }
    bool isOpen() const { return m_connection.isOpen(); }
    QSqlDatabase& connection() { return m_connection; }

    // Prepares and runs one statement with positional ("?") values.
    StoreResult<QSqlQuery> run(const QString& sql, const QVariantList& values = {});
    // Runs a statement without values that cannot be prepared (SAVEPOINT and the like).
    StoreStatus command(const QString& sql);
    // Runs a change; the number of rows it touched.
    StoreResult<int> change(const QString& sql, const QVariantList& values = {});

    // The LIMIT value that means "no limit".
    QVariant noLimit() const;
    // Whether the error is a broken unique or primary key.
    bool isDuplicate(const QSqlError& error) const;

    // Statements that must agree: begun on construction, rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(Database& database);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool ok() const { return m_error.isEmpty(); }
        QString error() const { return m_error; }
        StoreStatus commit();

    private:
        Database& m_database;
        QString m_error;
        bool m_open = false;
    };

private:
    bool migrateSqlite(QString* error);
    bool migratePostgres(QString* error);
    bool execAll(const QStringList& statements, QString* error);

    Kind m_kind = Kind::Sqlite;
    QString m_sqlitePath;
    DatabaseAddress m_address;
    QSqlDatabase m_connection;
};
