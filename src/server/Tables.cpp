/*
 * Describes the two tables clients can work with and converts their column values. find and
 * Table::column look up a description by name; fromJson and fromText turn input into the form that
 * is stored, and toJson turns a stored value back into JSON. Conversion depends on the column type
 * alone: UUIDs become lower-case text and timestamps become microseconds. Bad input comes back as
 * an error text in Converted.
 */
#include "Tables.h"

#include "Timestamps.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>
#include <QVariant>

// Exact, case-sensitive match; null for an unknown name. The pointer leads into this table's own
// list and lasts as long as that does.
const Column* Table::column(const QString& columnName) const
{
    for (const Column& c : columns) {
        if (c.name == columnName) return &c;
    }
    return nullptr;
}

namespace Tables {

// Built on first use and kept until the program ends, so pointers from find stay valid. Unlike
// "clipboard", "devices" does not list TableAction::Delete.
const QList<Table>& all()
{
    static const QList<Table> tables{
        Table{QStringLiteral("clipboard"),
              {{QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::RandomUuid, true},
               {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::AuthUid, true},
               {QStringLiteral("content"), ColumnType::Text},
               {QStringLiteral("content_type"), ColumnType::Text},
               {QStringLiteral("device_source"), ColumnType::Text},
               {QStringLiteral("file_url"), ColumnType::Text},
               {QStringLiteral("file_name"), ColumnType::Text},
               {QStringLiteral("file_size"), ColumnType::Int8},
               {QStringLiteral("created_at"), ColumnType::Timestamptz, ColumnDefault::Now, true},
               {QStringLiteral("otp_sender"), ColumnType::Text}},
              {TableAction::Select, TableAction::Insert, TableAction::Update, TableAction::Delete}},
        Table{QStringLiteral("devices"),
              {{QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::RandomUuid, true},
               {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::AuthUid, true},
               {QStringLiteral("name"), ColumnType::Text},
               {QStringLiteral("platform"), ColumnType::Text},
               {QStringLiteral("push_token"), ColumnType::Text},
               {QStringLiteral("last_seen"), ColumnType::Timestamptz, ColumnDefault::Now},
               {QStringLiteral("pair_public"), ColumnType::Text},
               {QStringLiteral("pair_wrap"), ColumnType::Text}},
              {TableAction::Select, TableAction::Insert, TableAction::Update}},
    };
    return tables;
}

const Table* find(const QString& name)
{
    for (const Table& table : all()) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

QString typeName(ColumnType type)
{
    switch (type) {
    case ColumnType::Uuid: return QStringLiteral("uuid");
    case ColumnType::Text: return QStringLiteral("text");
    case ColumnType::Int8: return QStringLiteral("int8");
    case ColumnType::Timestamptz: return QStringLiteral("timestamptz");
    }
    return {};
}

// Wants the 8-4-4-4-12 form with hyphens, in either case; braces or missing hyphens are refused.
bool isCanonicalUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern.match(text).hasMatch();
}

// Fills the first member with the value or the second with an error text. Text columns take any
// string, the empty one included.
Converted fromText(const Column& column, const QString& text)
{
    switch (column.type) {
    case ColumnType::Text: return {text, {}};
    case ColumnType::Uuid:
        if (!isCanonicalUuid(text)) return {{}, QStringLiteral("invalid input syntax for type uuid: \"%1\"").arg(text)};
        // One spelling per id, so stored ids can be compared as plain text.
        return {text.toLower(), {}};
    case ColumnType::Int8: {
        bool ok = false;
        // Surrounding spaces are allowed. Empty text, "4.2" and numbers beyond 64 bits leave ok
        // false.
        const qint64 number = text.trimmed().toLongLong(&ok);
        if (!ok) return {{}, QStringLiteral("invalid input syntax for type bigint: \"%1\"").arg(text)};
        return {number, {}};
    }
    case ColumnType::Timestamptz: {
        const auto micros = Timestamps::parse(text);
        if (!micros)
            return {{}, QStringLiteral("invalid input syntax for type timestamp with time zone: \"%1\"").arg(text)};
        return {*micros, {}};
    }
    }
    return {};
}

Converted fromJson(const Column& column, const QJsonValue& value)
{
    // Null and a missing value both become an empty QVariant without an error; whether the column
    // may be null is not checked here.
    if (value.isNull() || value.isUndefined()) return {QVariant(), {}};
    if (value.isString()) return fromText(column, value.toString());
    if (value.isDouble()) {
        // Two different fallbacks are compared because one alone could be a real value: 3.5 gives
        // 0 and 1 and is refused, while 0 gives 0 both times and passes.
        if (column.type == ColumnType::Int8) {
            // toInteger gives its fallback for anything that is not an exact 64-bit integer.
            if (value.toInteger(0) != value.toInteger(1))
                return {{}, QStringLiteral("invalid input syntax for type bigint: \"%1\"").arg(value.toDouble())};
            return {value.toInteger(), {}};
        }
        // 17 significant digits are enough to get the same double back: 5 becomes "5", 0.1 becomes
        // "0.10000000000000001".
        if (column.type == ColumnType::Text) return {QString::number(value.toDouble(), 'g', 17), {}};
    }
    if (value.isBool() && column.type == ColumnType::Text)
        return {value.toBool() ? QStringLiteral("true") : QStringLiteral("false"), {}};
    // The value is wrapped in an array because a QJsonDocument holds only an array or object at
    // the top; the brackets are then cut off. For true, "[true]" becomes "true", and an Int8
    // column reports: invalid input syntax for type int8: true.
    const QString shown =
        QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{value.toVariant()}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1);
    return {{}, QStringLiteral("invalid input syntax for type %1: %2").arg(typeName(column.type), shown)};
}

QJsonValue toJson(const Column& column, const QVariant& stored)
{
    // Must come before the switch, where a null would turn into an empty string or 0.
    if (!stored.isValid() || stored.isNull()) return QJsonValue::Null;
    switch (column.type) {
    case ColumnType::Uuid:
    case ColumnType::Text: return stored.toString();
    case ColumnType::Int8: return stored.toLongLong();
    case ColumnType::Timestamptz: return Timestamps::formatPostgres(stored.toLongLong());
    }
    return QJsonValue::Null;
}

} // namespace Tables
