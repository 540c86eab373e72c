#pragma once

#include "TrovCore/Expected.h"
#include "TrovCore/backend/BackendError.h"
#include "TrovCore/backend/BackendTransport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// One PostgREST filter "column=op.value", e.g. {"user_id", "eq", id}.
struct RestFilter {
    QString column;
    QString op;
    QString value;
};

struct RestSelect {
    QString columns = QStringLiteral("*");
    QList<RestFilter> filters;
    QString order; // "created_at.desc,id.desc"
    std::optional<int> limit;
    std::optional<int> offset;
};

// The table interface of the backend (schema "public"). Requests for a user carry the token
// that `tokenProvider` returns.
class RestClient {
public:
    using TokenProvider = std::function<QCoro::Task<Expected<QString, BackendError>>()>;

    RestClient(BackendTransport transport, TokenProvider tokenProvider);

    QCoro::Task<Expected<QJsonArray, BackendError>> select(QString table, RestSelect query, HttpLimits limits = {});
    // Without `returnRepresentation` the answer is an empty array.
    QCoro::Task<Expected<QJsonArray, BackendError>> insert(QString table, QJsonObject row,
                                                           bool returnRepresentation = false);
    // The updated rows (return=representation); empty when no row matched.
    QCoro::Task<Expected<QJsonArray, BackendError>> update(QString table, QList<RestFilter> filters,
                                                           QJsonObject values);

private:
    QCoro::Task<Expected<QJsonArray, BackendError>> run(const char* verb, QUrl url, QJsonObject body,
                                                        BackendTransport::Headers headers, HttpLimits limits = {});

    BackendTransport m_transport;
    TokenProvider m_tokenProvider;
};
