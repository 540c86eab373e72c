/*
 * Opens its own named Qt SQL connection to the database behind a TrovServerFixture, choosing
 * PostgreSQL when the fixture has a database URL and SQLite otherwise. Tests count rows through
 * it, or use refuse() and allow() to install and drop triggers that make the server's own
 * statements fail. Errors are reported by return value, with the text kept in lastError().
 */
#pragma once

#include "TrovServerFixture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QUuid>

// A second connection to a running trov-server's own database (its SQLite file, or its
// PostgreSQL database), through which a test reads rows and makes statements fail.
class ServerDatabase {
public:
    // The random connection name lets several instances exist side by side. A failed open is not
    // reported here, so callers check isOpen().
    explicit ServerDatabase(const TrovServerFixture& server)
        : m_name(QUuid::createUuid().toString(QUuid::Id128))
        , m_postgres(!server.databaseUrl().isEmpty())
    {
        if (m_postgres) {
            const QUrl url(server.databaseUrl());
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
            // The host is taken from the URL's query part, and the database name is the path
            // without its slash: /trov becomes trov.
            db.setHostName(QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
            db.setUserName(url.userName());
            db.setDatabaseName(url.path().mid(1));
            db.open();
        } else {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            db.setDatabaseName(server.dataPath() + QStringLiteral("/trov.sqlite"));
            // Waits up to 5000 ms for a lock held by the server instead of failing at once.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            db.open();
        }
    }
    ~ServerDatabase()
    {
        // The temporary handle is gone by the end of this statement; removeDatabase warns if a
        // connection is still in use. Passing false keeps the lookup from opening it again.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    bool isOpen() const { return QSqlDatabase::database(m_name, false).isOpen(); }
    QString lastError() const { return m_lastError; }

    bool exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (query.exec(sql)) return true;
        m_lastError = query.lastError().text();
        return false;
    }

    // The number the query counts (SELECT count(*) ...), or -1 when it failed.
    qint64 count(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        query.prepare(sql);
        // Values are bound by position to the question marks in the query.
        for (const QVariant& value : values) query.addBindValue(value);
        if (!query.exec() || !query.next()) {
            m_lastError = query.lastError().text();
            return -1;
        }
        return query.value(0).toLongLong();
    }

    // From now on every `operation` ("INSERT", "UPDATE" or "DELETE") on the table fails in the
    // database itself, as a full disk or a broken connection would make it fail.
    bool refuse(const QString& table, const QString& operation)
    {
        // The trigger is stored in the database, so it lasts beyond this object until allow()
        // drops it. Both variants fire per row: an UPDATE that matches no row still succeeds.
        const QString trigger = triggerName(table, operation);
        if (!m_postgres)
            return exec(QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 BEGIN SELECT RAISE(ABORT, 'refused by the "
                                       "test'); END")
                            .arg(trigger, operation, table));
        // OR REPLACE lets several refused tables share this function.
        return exec(QStringLiteral("CREATE OR REPLACE FUNCTION refused_by_test() RETURNS trigger LANGUAGE plpgsql AS"
                                   " $$BEGIN RAISE EXCEPTION 'refused by the test'; END$$"))
            && exec(QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 FOR EACH ROW EXECUTE FUNCTION refused_by_test()")
                        .arg(trigger, operation, table));
    }

    bool allow(const QString& table, const QString& operation)
    {
        // Must name the same table and operation as the earlier refuse(); without such a trigger
        // the DROP fails and this returns false.
        const QString trigger = triggerName(table, operation);
        return exec(m_postgres ? QStringLiteral("DROP TRIGGER %1 ON %2").arg(trigger, table)
                               : QStringLiteral("DROP TRIGGER %1").arg(trigger));
    }

private:
    static QString triggerName(const QString& table, const QString& operation)
    {
        // For example, table items with INSERT gives refuse_items_insert.
        return QStringLiteral("refuse_%1_%2").arg(table, operation.toLower());
    }

    QString m_name;
    bool m_postgres;
    QString m_lastError;
};
