/*
 * Turns table descriptions, filters and row maps into SQL, with values bound to question marks and
 * table and column names placed in the text as they are, so callers must pass known names only.
 * Reads run as single statements. insert(), update() and remove() each hold a transaction of their
 * own, whereas insertWithin() relies on one its caller already holds. Refusals and broken unique
 * keys come back as ordinary results, apart from database failures.
 */
#include "RowStore.h"

#include "Timestamps.h"

#include <QSqlError>

namespace {

// Is and In give an empty string here because load() writes their terms itself.
QString operatorSql(FilterOp op)
{
    switch (op) {
    case FilterOp::Eq: return QStringLiteral("=");
    case FilterOp::Neq: return QStringLiteral("<>");
    case FilterOp::Gt: return QStringLiteral(">");
    case FilterOp::Gte: return QStringLiteral(">=");
    case FilterOp::Lt: return QStringLiteral("<");
    case FilterOp::Lte: return QStringLiteral("<=");
    default: return {};
    }
}

// The order of table.columns fixes the order of the names, which load() relies on to read by index
// and insertWithin() to bind its values.
QString columnNames(const Table& table)
{
    QStringList names;
    for (const Column& column : table.columns) names.append(column.name);
    return names.join(QStringLiteral(", "));
}

} // namespace

RowStore::RowStore(Database& database)
    : m_db(database)
{
}

StoreResult<QList<QVariantMap>> RowStore::load(const Table& table, const Selection& selection)
{
    QStringList where;
    QVariantList binds;
    // Binds are matched to question marks by position, so each value must be appended in the same
    // order as its term: owner first, then filters, then limit and offset.
    if (selection.owner) {
        where.append(QStringLiteral("user_id = ?"));
        binds.append(*selection.owner);
    }
    for (const Filter& filter : selection.filters) {
        QString term;
        // Is tests for null alone and looks at no filter value; a negated one becomes NOT (column
        // IS NULL).
        if (filter.op == FilterOp::Is) {
            term = filter.column + QStringLiteral(" IS NULL");
        } else if (filter.op == FilterOp::In) {
            QStringList marks;
            // Each value gets its own mark, so three values make IN (?,?,?) and add three binds.
            for (const QVariant& value : filter.values) {
                marks.append(QStringLiteral("?"));
                binds.append(value);
            }
            term = filter.column + QStringLiteral(" IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
        } else {
            term = filter.column + QLatin1Char(' ') + operatorSql(filter.op) + QStringLiteral(" ?");
            // With an empty value list this binds null, and a comparison with null matches no row,
            // negated or not.
            binds.append(filter.values.value(0));
        }
        where.append(filter.negated ? QStringLiteral("NOT (%1)").arg(term) : term);
    }
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(columnNames(table), table.name);
    if (!where.isEmpty()) sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    QStringList order;
    for (const OrderTerm& term : selection.order) {
        order.append(term.column + (term.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"))
                     + (term.nullsFirst ? QStringLiteral(" NULLS FIRST") : QStringLiteral(" NULLS LAST")));
    }
    // Rows that tie on the requested order, or come with none, still need a fixed sequence, or
    // pages could repeat or skip rows.
    order.append(QStringLiteral("rowid ASC"));
    sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
    // SQLite accepts OFFSET only after a LIMIT, so an offset without a limit passes noLimit() in
    // that place. Offset 0 without a limit needs neither.
    if (selection.paged && (selection.limit || selection.offset)) {
        sql += QStringLiteral(" LIMIT ? OFFSET ?");
        binds.append(selection.limit ? QVariant(*selection.limit) : m_db.noLimit());
        binds.append(selection.offset);
    }
    auto query = m_db.run(sql, binds);
    if (!query) return StoreResult<QList<QVariantMap>>::failure(query.error());
    QList<QVariantMap> rows;
    QSqlQuery& q = query.value();
    while (q.next()) {
        QVariantMap row;
        for (int i = 0; i < table.columns.size(); ++i) {
            const QVariant value = q.value(i);
            // A null from the driver can still carry a column type; storing a plain QVariant makes
            // every null in the row look the same.
            row.insert(table.columns[i].name, value.isNull() ? QVariant() : value);
        }
        rows.append(row);
    }
    return rows;
}

StoreResult<std::optional<RowStore::Refusal>> RowStore::insert(const Table& table, const QList<QVariantMap>& rows)
{
    using Outcome = std::optional<Refusal>;
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return StoreResult<Outcome>::failure(transaction.error());
    auto inserted = insertWithin(table, rows);
    // Returning before commit() keeps none of the rows, whether the cause is a refusal or a
    // failure.
    if (!inserted || inserted.value()) return inserted;
    if (auto committed = transaction.commit(); !committed) return StoreResult<Outcome>::failure(committed.error());
    return Outcome();
}

StoreResult<std::optional<RowStore::Refusal>> RowStore::insertWithin(const Table& table,
                                                                     const QList<QVariantMap>& rows)
{
    using Outcome = std::optional<Refusal>;
    QStringList marks(table.columns.size(), QStringLiteral("?"));
    const QString insertSql = QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                                  .arg(table.name, columnNames(table), marks.join(QLatin1Char(',')));
    // Rows are checked and written one at a time, so a later row sees the earlier ones: two rows
    // with the same id in one list end in DuplicateId at the second.
    for (const QVariantMap& row : rows) {
        const QString id = row.value(QStringLiteral("id")).toString();
        auto exists = m_db.run(QStringLiteral("SELECT 1 FROM %1 WHERE id = ?").arg(table.name), {id});
        if (!exists) return StoreResult<Outcome>::failure(exists.error());
        if (exists.value().next()) return Outcome(Refusal{Refusal::Kind::DuplicateId, id});
        const QString owner = row.value(QStringLiteral("user_id")).toString();
        auto user = m_db.run(QStringLiteral("SELECT 1 FROM users WHERE id = ?"), {owner});
        if (!user) return StoreResult<Outcome>::failure(user.error());
        // The owner is looked up first so that an unknown user is reported as a refusal naming the
        // id. A row without user_id is looked up under an empty id.
        if (!user.value().next()) return Outcome(Refusal{Refusal::Kind::MissingOwner, owner});
        QVariantList values;
        // A column the row lacks is bound as null rather than left to a default in the database,
        // so defaults must be filled in before this point.
        for (const Column& column : table.columns) values.append(row.value(column.name));
        QSqlQuery statement(m_db.connection());
        statement.prepare(insertSql);
        for (const QVariant& value : values) statement.addBindValue(value);
        if (!statement.exec()) {
            // Another instance inserted the id between the look and the insert.
            if (m_db.isDuplicate(statement.lastError())) return Outcome(Refusal{Refusal::Kind::DuplicateId, id});
            return StoreResult<Outcome>::failure(statement.lastError().text());
        }
    }
    return Outcome();
}

StoreResult<bool> RowStore::update(const Table& table, const QVariantMap& values, const QStringList& ids)
{
    // Without values the SET list would be empty and the SQL invalid; with nothing to do the
    // update counts as done.
    if (values.isEmpty() || ids.isEmpty()) return true;
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return StoreResult<bool>::failure(transaction.error());
    QStringList assignments;
    // The map iterates in key order here and again when binding, which keeps marks and values
    // paired. Keys a and b give "a = ?, b = ?", and the id is bound last.
    for (auto it = values.begin(); it != values.end(); ++it) assignments.append(it.key() + QStringLiteral(" = ?"));
    const QString sql =
        QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table.name, assignments.join(QStringLiteral(", ")));
    for (const QString& id : ids) {
        QSqlQuery statement(m_db.connection());
        statement.prepare(sql);
        for (auto it = values.begin(); it != values.end(); ++it) statement.addBindValue(it.value());
        statement.addBindValue(id);
        if (!statement.exec()) {
            // Leaving here skips the commit, so rows already changed for earlier ids are not kept
            // either.
            if (m_db.isDuplicate(statement.lastError())) return false;
            return StoreResult<bool>::failure(statement.lastError().text());
        }
    }
    if (auto committed = transaction.commit(); !committed) return StoreResult<bool>::failure(committed.error());
    return true;
}

StoreStatus RowStore::remove(const Table& table, const QStringList& ids)
{
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return StoreStatus::failure(transaction.error());
    // An id that matches no row is not an error, so removing the same rows twice succeeds.
    for (const QString& id : ids) {
        auto removed = m_db.change(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table.name), {id});
        if (!removed) return StoreStatus::failure(removed.error());
    }
    return transaction.commit();
}

StoreStatus RowStore::storeDiagBatch(const QString& batchId, const QString& userId, const QByteArray& body)
{
    // A batch sent again conflicts with the stored one and changes nothing: the first body and its
    // received_at stay, and the caller still gets success.
    auto stored = m_db.change(QStringLiteral("INSERT INTO diag_batches(batch_id, user_id, body, received_at)"
                                             " VALUES(?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                              {batchId, userId, body, Timestamps::nowMicros()});
    if (!stored) return StoreStatus::failure(stored.error());
    return Done{};
}
