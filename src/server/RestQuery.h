#pragma once

#include "Tables.h"

#include <QByteArray>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <variant>

// A REST error in PostgREST's shape.
struct RestError {
    int status = 400;
    QString code;
    QString message;
    QJsonValue details = QJsonValue::Null;
    QJsonValue hint = QJsonValue::Null;
};

enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, Is, In };

struct Filter {
    QString column;
    FilterOp op = FilterOp::Eq;
    bool negated = false;
    QVariantList values; // converted to the column's stored form; null QVariant for is.null
};

struct OrderTerm {
    QString column;
    bool descending = false;
    bool nullsFirst = false;
};

// The parsed query string of a table request.
struct RestQuery {
    QStringList select; // column names in output order
    QList<Filter> filters;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    qint64 offset = 0;
    std::optional<QStringList> columns; // the "columns" parameter of inserts
};

namespace RestQueryParser {

// Parses a raw query string ("+" is a space) for `table`.
// Returns the query or a PGRST100 / 42703 / 22P02 error.
std::variant<RestQuery, RestError> parse(const Table& table, const QByteArray& rawQuery);

// The filter of realtime postgres_changes subscriptions: "col=op.value"
// terms joined by ",". Returns nullopt when it is not understood.
std::optional<QList<Filter>> parseChangeFilter(const Table& table, const QString& text);

// Whether a stored row satisfies every filter.
bool matches(const QList<Filter>& filters, const QVariantMap& row);

} // namespace RestQueryParser
