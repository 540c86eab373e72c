#pragma once

#include "Database.h"
#include "RestQuery.h"

#include <QVariantMap>

// Rows of the tables the REST interface exposes, and diagnostics batches.
class RowStore {
public:
    // Which rows a request reaches: the owner its role is bound to, its filters, order and page.
    struct Selection {
        std::optional<QString> owner;
        QList<Filter> filters;
        QList<OrderTerm> order;
        std::optional<qint64> limit;
        qint64 offset = 0;
        bool paged = false;
    };
    // Why an insert was refused as a whole.
    struct Refusal {
        enum class Kind { DuplicateId, MissingOwner } kind;
        QString key;
    };

    explicit RowStore(Database& database);

    StoreResult<QList<QVariantMap>> load(const Table& table, const Selection& selection);
    // Inserts every row or none.
    StoreResult<std::optional<Refusal>> insert(const Table& table, const QList<QVariantMap>& rows);
    // The same inside a transaction the caller holds; a refusal or failure may leave some rows
    // written, for the caller to roll back.
    StoreResult<std::optional<Refusal>> insertWithin(const Table& table, const QList<QVariantMap>& rows);
    // Sets `values` on the rows with these ids, all or none; false when that breaks a unique key.
    StoreResult<bool> update(const Table& table, const QVariantMap& values, const QStringList& ids);
    StoreStatus remove(const Table& table, const QStringList& ids);

    // Keeps a diagnostics batch once, however often it is sent.
    StoreStatus storeDiagBatch(const QString& batchId, const QString& userId, const QByteArray& body);

private:
    Database& m_db;
};
