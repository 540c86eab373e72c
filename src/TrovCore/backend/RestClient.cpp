/*
 * Reads and writes table rows over HTTP. select(), insert() and update() only assemble the
 * address, query items and headers; run() then fetches a token, sends the request and turns the
 * answer into a JSON array or a BackendError. Nothing is sent when no token can be had.
 */
#include "TrovCore/backend/RestClient.h"

RestClient::RestClient(BackendTransport transport, TokenProvider tokenProvider)
    : m_transport(std::move(transport))
    , m_tokenProvider(std::move(tokenProvider))
{
}

namespace {

// Turns {"user_id", "eq", "5"} into the query item user_id=eq.5. Filters are appended, not merged,
// so two on the same column both reach the backend.
QueryItems::Items filterItems(const QList<RestFilter>& filters)
{
    QueryItems::Items items;
    for (const auto& filter : filters) items.append({filter.column, filter.op + u'.' + filter.value});
    return items;
}

} // namespace

QCoro::Task<Expected<QJsonArray, BackendError>> RestClient::select(QString table, RestSelect query, HttpLimits limits)
{
    QueryItems::Items items{{QStringLiteral("select"), query.columns}};
    items += filterItems(query.filters);
    if (!query.order.isEmpty()) items.append({QStringLiteral("order"), query.order});
    // Tests whether a limit was given, not its value, so a limit of 0 is sent too.
    if (query.limit) items.append({QStringLiteral("limit"), QString::number(*query.limit)});
    if (query.offset) items.append({QStringLiteral("offset"), QString::number(*query.offset)});
    // Reads name their schema in Accept-Profile, whereas the writes below use Content-Profile.
    const BackendTransport::Headers headers{{"Accept-Profile", "public"}};
    co_return co_await run("GET", m_transport.url(QStringLiteral("/rest/v1/") + table, items), {}, headers, limits);
}

QCoro::Task<Expected<QJsonArray, BackendError>> RestClient::insert(QString table, QJsonObject row,
                                                                   bool returnRepresentation)
{
    const BackendTransport::Headers headers{
        {"Content-Profile", "public"}, {"Prefer", returnRepresentation ? "return=representation" : "return=minimal"}};
    co_return co_await run("POST", m_transport.url(QStringLiteral("/rest/v1/") + table), row, headers);
}

QCoro::Task<Expected<QJsonArray, BackendError>> RestClient::update(QString table, QList<RestFilter> filters,
                                                                   QJsonObject values)
{
    const BackendTransport::Headers headers{{"Content-Profile", "public"}, {"Prefer", "return=representation"}};
    // The filters alone choose the rows to change; an empty list puts no condition on the request.
    co_return co_await run("PATCH", m_transport.url(QStringLiteral("/rest/v1/") + table, filterItems(filters)), values,
                           headers);
}

QCoro::Task<Expected<QJsonArray, BackendError>> RestClient::run(const char* verb, QUrl url, QJsonObject body,
                                                                BackendTransport::Headers headers, HttpLimits limits)
{
    // The client may be gone when a suspension ends: everything used after one is a copy.
    const BackendTransport transport = m_transport;
    const TokenProvider tokenProvider = m_tokenProvider;
    const auto token = co_await tokenProvider();
    // A token failure is handed on unchanged, so the caller sees the provider's own reason.
    if (!token) co_return token.error();
    HttpResponse response;
    // qstrcmp compares the text of the verb, where == would compare pointers. A GET goes out
    // without a body.
    if (qstrcmp(verb, "GET") == 0)
        response = co_await transport.send(verb, url, *token, {}, headers, limits);
    else
        response = co_await transport.sendJson(verb, url, *token, body, headers, limits);
    if (!response.isSuccess()) co_return BackendError::fromResponse(response);
    // An insert with return=minimal succeeds with no body, which must not be mistaken for
    // unreadable JSON.
    if (response.body.trimmed().isEmpty()) co_return QJsonArray();
    const QJsonDocument document = response.json();
    // Rows come as an array, so a single object or broken JSON counts as an invalid response even
    // with a success status.
    if (!document.isArray()) co_return BackendError::invalid(QStringLiteral("rows"));
    co_return document.array();
}
