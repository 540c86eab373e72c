#pragma once

#include "HttpTypes.h"
#include "RestQuery.h"
#include "RowWriter.h"
#include "ServerContext.h"

#include <functional>

// The table interface under /rest/v1, speaking PostgREST's dialect.
class RestService {
public:
    explicit RestService(ServerContext& context);

    // `path` is the part after "/rest/v1/".
    HttpReply handle(const HttpRequest& request, const QString& path, const Caller& caller);

    // Inserts go through `writer` (off this thread) once it is set.
    void setWriter(RowWriter* writer) { m_writer = writer; }

    // Called after each committed insert, once per row, with the commit time.
    std::function<void(const Table&, const QVariantMap&, qint64)> onInsert;

    static QJsonObject rowToJson(const Table& table, const QVariantMap& row, const QStringList& columns);
    static HttpReply errorReply(const RestError& error, bool withJwt = false);

private:
    HttpReply select(const Table& table, const HttpRequest& request, const RestQuery& query, const Principal& who);
    HttpReply insert(const Table& table, const HttpRequest& request, const RestQuery& query, const Principal& who);
    // The answer to an insert once the database has had its say.
    HttpReply inserted(const Table& table, const HttpRequest& request, const RestQuery& query,
                       const QList<QVariantMap>& rows, qint64 now, const RowWriter::Outcome& stored);
    HttpReply update(const Table& table, const HttpRequest& request, const RestQuery& query, const Principal& who);
    HttpReply remove(const Table& table, const HttpRequest& request, const RestQuery& query, const Principal& who);

    // The rows a POST body describes, with defaults filled in and checked against the table's rules.
    static std::variant<QList<QVariantMap>, RestError> newRows(const Table& table, const QByteArray& body,
                                                               const RestQuery& query, const Principal& who,
                                                               qint64 now);
    static std::variant<QVariantMap, RestError> newRow(const Table& table, const QJsonObject& object,
                                                       const QStringList& keys, const Principal& who, qint64 now);
    static RestError refused(const Table& table, const RowStore::Refusal& refusal);

    // Rows visible to `who` that pass the query's filters, ordered and paged.
    std::variant<QList<QVariantMap>, RestError> load(const Table& table, const RestQuery& query, const Principal& who,
                                                     bool paged);
    HttpReply rowsReply(int status, const Table& table, const HttpRequest& request, const QList<QVariantMap>& rows,
                        const QStringList& columns);

    ServerContext& m_context;
    RowWriter* m_writer = nullptr;
};
