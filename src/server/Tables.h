#pragma once

#include "Principal.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// The tables the REST interface exposes, their columns and their grants.
enum class ColumnType { Uuid, Text, Int8, Timestamptz };

enum class ColumnDefault { None, RandomUuid, AuthUid, Now };

struct Column {
    QString name;
    ColumnType type;
    ColumnDefault defaultValue = ColumnDefault::None;
    bool notNull = false;
};

enum class TableAction { Select, Insert, Update, Delete };

struct Table {
    QString name;
    QList<Column> columns;
    QList<TableAction> userGrants; // what the "authenticated" role may do

    const Column* column(const QString& columnName) const;
};

namespace Tables {

const Table* find(const QString& name);
const QList<Table>& all();

// PostgreSQL's type name, as realtime change events report it.
QString typeName(ColumnType type);

// A typed value as stored: text for uuid and text, integer for int8,
// microseconds for timestamptz; a null QVariant for SQL NULL.
struct Converted {
    QVariant value;
    QString error; // PostgreSQL's message for 22P02 and friends when not empty
};
Converted fromJson(const Column& column, const QJsonValue& value);
Converted fromText(const Column& column, const QString& text);
QJsonValue toJson(const Column& column, const QVariant& stored);

bool isCanonicalUuid(const QString& text);

} // namespace Tables
