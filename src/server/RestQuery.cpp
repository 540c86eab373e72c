/*
 * Turns the query string of a table request into a RestQuery, and tests rows held in memory
 * against the same kind of filters. parse() walks the parameters in order: reserved names set the
 * select list, order, paging or insert columns, and any other name has to be a column with a
 * filter expression. parseFilter() is shared with parseChangeFilter(), so REST requests and
 * realtime subscriptions read "op.value" alike. Values are converted to the column's type while
 * parsing, and matches() relies on that when it compares them with a row. The first error ends
 * parsing, and no partial query is returned.
 */
#include "RestQuery.h"

#include "QueryString.h"

namespace RestQueryParser {

static RestError badParam(const QString& what) { return RestError{400, QStringLiteral("PGRST100"), what}; }

static RestError unknownColumn(const Table& table, const QString& column)
{
    return RestError{400, QStringLiteral("42703"),
                     QStringLiteral("column %1.%2 does not exist").arg(table.name, column)};
}

// Names match exactly and in lower case. An unlisted operator gives nullopt, which parseFilter()
// reports as a parse error.
static std::optional<FilterOp> opFromName(const QString& name)
{
    static const QList<QPair<QString, FilterOp>> names{
        {QStringLiteral("eq"), FilterOp::Eq}, {QStringLiteral("neq"), FilterOp::Neq},
        {QStringLiteral("gt"), FilterOp::Gt}, {QStringLiteral("gte"), FilterOp::Gte},
        {QStringLiteral("lt"), FilterOp::Lt}, {QStringLiteral("lte"), FilterOp::Lte},
        {QStringLiteral("is"), FilterOp::Is}, {QStringLiteral("in"), FilterOp::In}};
    for (const auto& [n, op] : names) {
        if (n == name) return op;
    }
    return std::nullopt;
}

// Parses "op.value" or "not.op.value" for one column.
static std::variant<Filter, RestError> parseFilter(const Table& table, const Column& column, const QString& expression)
{
    Filter filter;
    filter.column = column.name;
    QString rest = expression;
    // Only one "not." is taken off. "not.gte.5" becomes a negated Gte with value "5", while in
    // "not.not.eq.1" the second "not" is looked up as an operator and fails.
    if (rest.startsWith(QLatin1String("not."))) {
        filter.negated = true;
        rest = rest.mid(4);
    }
    // Only the first dot separates, so "eq.a.b" compares with "a.b".
    const qsizetype dot = rest.indexOf(QLatin1Char('.'));
    const auto op = dot < 0 ? std::nullopt : opFromName(rest.left(dot));
    if (!op)
        return badParam(QStringLiteral("\"failed to parse filter (%1)\" (line 1, column %2)")
                            .arg(expression)
                            .arg(dot < 0 ? expression.size() : dot + 1));
    filter.op = *op;
    const QString value = rest.mid(dot + 1);
    if (filter.op == FilterOp::Is) {
        if (value.compare(QLatin1String("null"), Qt::CaseInsensitive) != 0)
            return badParam(
                QStringLiteral("\"failed to parse filter (%1)\" (line 1, column %2)").arg(expression).arg(dot + 2));
        // A placeholder: matchesOne() decides Is from the row alone and does not read this value.
        filter.values.append(QVariant());
        return filter;
    }
    QStringList raw;
    if (filter.op == FilterOp::In) {
        if (!value.startsWith(QLatin1Char('(')) || !value.endsWith(QLatin1Char(')')))
            return badParam(
                QStringLiteral("\"failed to parse filter (%1)\" (line 1, column %2)").arg(expression).arg(dot + 2));
        // "(1,2)" gives two items and "()" gives none. With an empty list matchesOne() finds no
        // match, so plain In is false and negated In is true for a non-null column.
        for (QString item : value.mid(1, value.size() - 2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (item.size() >= 2 && item.startsWith(QLatin1Char('"')) && item.endsWith(QLatin1Char('"')))
                item = item.mid(1, item.size() - 2);
            raw.append(item);
        }
    } else {
        raw.append(value);
    }
    // Operators other than In and Is have exactly one item here, the one matchesOne() reads with
    // value(0). One item that does not fit the column type rejects the whole filter.
    for (const QString& item : raw) {
        const Tables::Converted converted = Tables::fromText(column, item);
        if (!converted.error.isEmpty()) return RestError{400, QStringLiteral("22P02"), converted.error};
        filter.values.append(converted.value);
    }
    Q_UNUSED(table);
    return filter;
}

// Reads comma-separated terms such as "created_at.desc.nullslast". Modifiers may come in either
// order and a later one overrides an earlier one; empty text gives no terms.
static std::variant<QList<OrderTerm>, RestError> parseOrder(const Table& table, const QString& text)
{
    QList<OrderTerm> terms;
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = piece.trimmed().split(QLatin1Char('.'));
        const Column* column = table.column(parts.value(0));
        if (!column) return unknownColumn(table, parts.value(0));
        OrderTerm term{column->name};
        bool nullsGiven = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            if (parts[i] == QLatin1String("asc"))
                term.descending = false;
            else if (parts[i] == QLatin1String("desc"))
                term.descending = true;
            else if (parts[i] == QLatin1String("nullsfirst"))
                term.nullsFirst = nullsGiven = true;
            else if (parts[i] == QLatin1String("nullslast"))
                nullsGiven = true, term.nullsFirst = false;
            else
                return badParam(
                    QStringLiteral("\"failed to parse order (%1)\" (line 1, column %2)").arg(text).arg(piece.size()));
        }
        // PostgreSQL's own default: NULL sorts as the largest value, so it comes first when
        // descending and last when ascending. It is applied after the loop because the direction
        // is not known until all modifiers are read.
        if (!nullsGiven) term.nullsFirst = term.descending;
        terms.append(term);
    }
    return terms;
}

static QStringList splitColumnsList(QString text)
{
    QStringList names;
    for (QString name : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        name = name.trimmed();
        // The size test keeps a lone quote, which is both first and last character, from being
        // treated as a pair.
        if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
            name = name.mid(1, name.size() - 2);
        names.append(name);
    }
    return names;
}

// Repeated parameters add up for filters and order, while a later limit, offset, columns or
// non-empty select replaces the earlier one. Reserved names are tested before columns, so a column
// called "limit" could not be filtered on.
std::variant<RestQuery, RestError> parse(const Table& table, const QByteArray& rawQuery)
{
    RestQuery query;
    // The default when no select is given: every column in table order.
    for (const Column& column : table.columns) query.select.append(column.name);
    for (const auto& [key, value] : QueryString::parse(rawQuery)) {
        if (key == QLatin1String("select")) {
            const QString trimmed = QString(value).remove(QLatin1Char(' '));
            if (trimmed.isEmpty() || trimmed == QLatin1String("*")) continue;
            query.select.clear();
            for (const QString& name : trimmed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (name == QLatin1String("*")) {
                    for (const Column& column : table.columns) query.select.append(column.name);
                    continue;
                }
                // Tested before the column lookup, so PostgREST's embedding, alias and cast syntax
                // is reported as a parse error and not as a missing column.
                if (name.contains(QLatin1Char('(')) || name.contains(QLatin1Char(':')))
                    return badParam(
                        QStringLiteral("\"failed to parse select parameter (%1)\" (line 1, column 1)").arg(value));
                if (!table.column(name)) return unknownColumn(table, name);
                query.select.append(name);
            }
        } else if (key == QLatin1String("order")) {
            auto terms = parseOrder(table, value);
            if (auto* error = std::get_if<RestError>(&terms)) return *error;
            query.order += std::get<QList<OrderTerm>>(terms);
        } else if (key == QLatin1String("limit") || key == QLatin1String("offset")) {
            bool ok = false;
            const qint64 number = value.toLongLong(&ok);
            // Zero is accepted. Text that is not a number, or one beyond 64 bits, clears ok and
            // ends in the same error as a negative value.
            if (!ok || number < 0)
                return badParam(
                    QStringLiteral("\"failed to parse %1 parameter (%2)\" (line 1, column 1)").arg(key, value));
            if (key == QLatin1String("limit"))
                query.limit = number;
            else
                query.offset = number;
        } else if (key == QLatin1String("columns")) {
            const QStringList names = splitColumnsList(value);
            for (const QString& name : names) {
                if (!table.column(name))
                    return RestError{400, QStringLiteral("PGRST204"),
                                     QStringLiteral("Could not find the '%1' column of '%2' in the schema cache")
                                         .arg(name, table.name)};
            }
            // RestService::newRows() takes these in place of the keys found in the body.
            query.columns = names;
        } else if (key == QLatin1String("on_conflict") || key == QLatin1String("apikey")) {
            continue;
        } else {
            const Column* column = table.column(key);
            if (!column) return unknownColumn(table, key);
            auto filter = parseFilter(table, *column, value);
            if (auto* error = std::get_if<RestError>(&filter)) return *error;
            query.filters.append(std::get<Filter>(filter));
        }
    }
    return query;
}

std::optional<QList<Filter>> parseChangeFilter(const Table& table, const QString& text)
{
    QList<Filter> filters;
    // An empty list means no restriction, as matches() accepts every row for it; nullopt means the
    // text was refused. Callers have to keep the two apart.
    if (text.isEmpty()) return filters;
    for (const QString& term : text.split(QLatin1Char(','))) {
        // Split at the first "=": "user_id=eq.abc" gives column "user_id" and expression "eq.abc".
        // A term without "=", such as the empty one after a trailing comma, refuses the whole
        // text.
        const qsizetype eq = term.indexOf(QLatin1Char('='));
        const Column* column = eq < 0 ? nullptr : table.column(term.left(eq));
        if (!column) return std::nullopt;
        auto filter = parseFilter(table, *column, term.mid(eq + 1));
        if (!std::holds_alternative<Filter>(filter) || std::get<Filter>(filter).op == FilterOp::Is) return std::nullopt;
        filters.append(std::get<Filter>(filter));
    }
    return filters;
}

static int compare(const QVariant& a, const QVariant& b)
{
    // One integer side is enough to compare as numbers, where 9 is below 10. As text "10" sorts
    // before "9". Text is compared by code unit, with case mattering.
    if (a.typeId() == QMetaType::LongLong || b.typeId() == QMetaType::LongLong) {
        const qint64 x = a.toLongLong(), y = b.toLongLong();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return QString::compare(a.toString(), b.toString());
}

static bool matchesOne(const Filter& filter, const QVariantMap& row)
{
    // A column absent from the row gives an invalid QVariant and so counts as NULL.
    const QVariant actual = row.value(filter.column);
    const bool isNull = !actual.isValid() || actual.isNull();
    bool result = false;
    // Is comes before the NULL exit below; otherwise is.null could not match, and not.is.null
    // relies on the negation at the end.
    if (filter.op == FilterOp::Is) {
        result = isNull;
    } else if (isNull) {
        return false; // SQL: comparisons with NULL are never true, negated or not
    } else if (filter.op == FilterOp::In) {
        for (const QVariant& v : filter.values) result = result || compare(actual, v) == 0;
    } else {
        const int c = compare(actual, filter.values.value(0));
        switch (filter.op) {
        case FilterOp::Eq: result = c == 0; break;
        case FilterOp::Neq: result = c != 0; break;
        case FilterOp::Gt: result = c > 0; break;
        case FilterOp::Gte: result = c >= 0; break;
        case FilterOp::Lt: result = c < 0; break;
        case FilterOp::Lte: result = c <= 0; break;
        default: break;
        }
    }
    return filter.negated ? !result : result;
}

// Filters are joined by AND, and an empty list matches every row.
bool matches(const QList<Filter>& filters, const QVariantMap& row)
{
    for (const Filter& filter : filters) {
        if (!matchesOne(filter, row)) return false;
    }
    return true;
}

} // namespace RestQueryParser
