// Query strings: the server's reading of them, its PostgREST-style filters (table requests and
// realtime change filters) and column values, and the client's encoding of query items.
// First byte: 0 query string, 1 table request on "clipboard", 2 on "devices", 3 change filter,
// 4 client query items ("name\1value\2name\1value..."), 5 a column value as text and as JSON.

#include "FuzzSupport.h"

#include "QueryString.h"
#include "RestQuery.h"
#include "Tables.h"
#include "TrovCore/QueryItems.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

const Table& table(const char* name) { return *Tables::find(QString::fromLatin1(name)); }

// A stored row of each table, with every column set, and one with every nullable column null.
QList<QVariantMap> sampleRows(const Table& table)
{
    QVariantMap full;
    QVariantMap sparse;
    for (const Column& column : table.columns) {
        const QString text = column.type == ColumnType::Uuid ? QStringLiteral("0b1e5c2a-7d44-4c51-9a0e-3f6b2d8e9c10")
                                                             : QStringLiteral("2025-01-01");
        full.insert(column.name,
                    column.type == ColumnType::Int8              ? QVariant(qint64(42))
                        : column.type == ColumnType::Timestamptz ? QVariant(qint64(1735689600000000))
                                                                 : QVariant(text));
        if (column.notNull) sparse.insert(column.name, full.value(column.name));
    }
    return {full, sparse};
}

void tableRequest(const Table& table, const QByteArray& raw)
{
    const auto parsed = RestQueryParser::parse(table, raw);
    if (const auto* error = std::get_if<RestError>(&parsed)) {
        FUZZ_CHECK(error->status == 400 && !error->code.isEmpty());
        return;
    }
    const RestQuery& query = std::get<RestQuery>(parsed);
    for (const QString& name : query.select) FUZZ_CHECK(table.column(name));
    for (const OrderTerm& term : query.order) FUZZ_CHECK(table.column(term.column));
    FUZZ_CHECK(query.offset >= 0 && query.limit.value_or(0) >= 0);
    for (const Filter& filter : query.filters) {
        FUZZ_CHECK(table.column(filter.column));
        FUZZ_CHECK(filter.op == FilterOp::In || filter.values.size() == 1);
    }
    for (const QVariantMap& row : sampleRows(table)) (void)RestQueryParser::matches(query.filters, row);
}

void changeFilter(const QByteArray& raw)
{
    const Table& clipboard = table("clipboard");
    const auto filters = RestQueryParser::parseChangeFilter(clipboard, QString::fromUtf8(raw));
    if (!filters) return;
    for (const Filter& filter : *filters) FUZZ_CHECK(filter.op != FilterOp::Is);
    for (const QVariantMap& row : sampleRows(clipboard)) (void)RestQueryParser::matches(*filters, row);
}

// The client's encoding, read by the server, gives back the same pairs (the client's names are
// never empty).
void clientItems(const QByteArray& raw)
{
    QueryItems::Items items;
    for (const QByteArray& pair : raw.split('\2')) {
        const qsizetype separator = pair.indexOf('\1');
        const QString name = QString::fromUtf8(pair.left(separator < 0 ? pair.size() : separator));
        if (!name.isEmpty())
            items.append({name, QString::fromUtf8(separator < 0 ? QByteArray() : pair.mid(separator + 1))});
    }
    const QString encoded = QueryItems::encode(items);
    const QueryItems::Items& expected = items;
    const auto read = QueryString::parse(encoded.toUtf8());
    FUZZ_CHECK(read == expected);

    const QUrl url =
        QueryItems::join(QUrl(QStringLiteral("http://127.0.0.1:54321/rest/v1/")), QStringLiteral("/clipboard"), items);
    FUZZ_CHECK(url.isValid());
    FUZZ_CHECK(QueryString::parse(url.query(QUrl::FullyEncoded).toUtf8()) == expected);

    // And the server's own form encoding reads back too.
    auto sorted = expected;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    FUZZ_CHECK(QueryString::parse(QueryString::encodeSorted(expected)) == sorted);
}

void columnValue(const QByteArray& raw)
{
    const QString text = QString::fromUtf8(raw);
    const QJsonDocument document = QJsonDocument::fromJson("[" + raw + "]");
    const QJsonValue json = document.isArray() ? document.array().first() : QJsonValue();
    for (const char* name : {"clipboard", "devices"}) {
        for (const Column& column : table(name).columns) {
            const Tables::Converted fromText = Tables::fromText(column, text);
            if (fromText.error.isEmpty()) {
                // A stored value written out as JSON reads back as the same value.
                const Tables::Converted again = Tables::fromJson(column, Tables::toJson(column, fromText.value));
                FUZZ_CHECK(again.error.isEmpty() && again.value == fromText.value);
            }
            if (document.isArray() && document.array().size() == 1) (void)Tables::fromJson(column, json);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 6);
    switch (selector) {
    case 0: {
        const auto items = QueryString::parse(rest, true);
        (void)QueryString::value(items, QStringLiteral("select"));
        (void)QueryString::parse(rest, false);
        break;
    }
    case 1: tableRequest(table("clipboard"), rest); break;
    case 2: tableRequest(table("devices"), rest); break;
    case 3: changeFilter(rest); break;
    case 4: clientItems(rest); break;
    case 5: columnValue(rest); break;
    }
    return 0;
}
