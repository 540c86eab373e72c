/*
 * Answers table requests over HTTP in PostgREST's format: handle() settles the caller's token, the
 * schema, the table and the query string, then passes on to select, insert, update or remove. Each
 * of these checks the caller's privilege before touching data. Reads, updates and deletes get
 * their rows through load(), which adds the owner the row rules require; inserts build complete
 * rows in newRows() and check them before storing. An insert is stored at once or, when a writer
 * is set, through a deferred reply, and both ways end in inserted(). Failures travel as RestError
 * values until errorReply() turns them into a reply.
 */
#include "RestService.h"

#include "RowRules.h"
#include "Timestamps.h"

#include <QJsonArray>
#include <QSet>
#include <QUuid>

namespace {

// Gathers items from all Prefer headers in order, so "return=representation, count=exact" gives
// the same list as two separate headers. The comparison relies on header names being held in lower
// case.
QStringList preferences(const HttpRequest& request)
{
    QStringList items;
    for (const auto& [name, value] : request.headers) {
        if (name != "prefer") continue;
        for (const QString& item : QString::fromUtf8(value).split(QLatin1Char(','), Qt::SkipEmptyParts))
            items.append(item.trimmed());
    }
    return items;
}

// The first item with this name wins. A missing preference gives an empty string, which callers
// treat like an empty value.
QString preference(const QStringList& items, const QString& name)
{
    for (const QString& item : items) {
        if (item.startsWith(name + QLatin1Char('='))) return item.mid(name.size() + 1);
    }
    return {};
}

// A substring test, so the type is also found within a longer Accept list or with parameters after
// it.
bool wantsObject(const HttpRequest& request)
{
    return request.header("accept").contains("application/vnd.pgrst.object+json");
}

// An anonymous caller gets 401, to which errorReply() adds a WWW-Authenticate challenge; one with
// another role gets 403, as signing in again would not help.
RestError permissionDenied(const Table& table, const Principal& who)
{
    return RestError{who.role == Principal::Role::Anon ? 401 : 403, QStringLiteral("42501"),
                     QStringLiteral("permission denied for table %1").arg(table.name)};
}

// Used for a row that fails the write check and for one the caller could store but not read back.
RestError policyViolation(const Table& table, const Principal& who)
{
    return RestError{who.role == Principal::Role::Anon ? 401 : 403, QStringLiteral("42501"),
                     QStringLiteral("new row violates row-level security policy for table \"%1\"").arg(table.name)};
}

// Text columns are bounded, as check constraints on the hosted tables would bound them:
// an entry's sealed content is the large one.
constexpr qsizetype maxContentChars = 2 * 1024 * 1024;
// 65,536, for Text columns other than "content".
constexpr qsizetype maxTextChars = 64 * 1024;

// Length is counted in UTF-16 units, so a character outside the basic plane counts as two. A text
// exactly at the limit passes, one unit more is refused; NULL is left to the not-null check.
std::optional<RestError> sizeViolation(const Table& table, const Column& column, const QVariant& value)
{
    if (column.type != ColumnType::Text || value.isNull()) return std::nullopt;
    const qsizetype limit = column.name == QLatin1String("content") ? maxContentChars : maxTextChars;
    if (value.toString().size() <= limit) return std::nullopt;
    return RestError{
        400, QStringLiteral("23514"),
        QStringLiteral("new row for relation \"%1\" violates check constraint \"%1_%2_length\"")
            .arg(table.name, column.name),
        QStringLiteral("Failing row contains a %1 longer than %2 characters.").arg(column.name).arg(limit)};
}

// 503 tells the client that the store failed, as opposed to the 4xx codes for a request that is
// wrong in itself.
RestError databaseFailure(const QString& error) { return RestError{503, QStringLiteral("08006"), error}; }

// QJsonDocument takes only an array or object at the top, so the value is wrapped and the brackets
// are cut off again: 5 becomes "[5]" and then "5".
QByteArray jsonValue(const QJsonValue& value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// Rows keep the column order of the select list, as PostgREST writes them.
QByteArray orderedRow(const Table& table, const QVariantMap& row, const QStringList& columns)
{
    // Written by hand because QJsonObject sorts its keys and would lose the order of the list.
    QByteArray out = "{";
    for (const QString& name : columns) {
        const Column* column = table.column(name);
        if (!column) continue;
        // A length above 1 means a pair already follows the brace, so a skipped column leaves no
        // stray comma.
        if (out.size() > 1) out += ',';
        out += jsonValue(name) + ':' + jsonValue(Tables::toJson(*column, row.value(name)));
    }
    return out + '}';
}

} // namespace

RestService::RestService(ServerContext& context)
    : m_context(context)
{
}

// Unlike orderedRow(), the result has its keys sorted by QJsonObject, so it suits uses where
// column order does not matter. Names that are not columns of the table are left out.
QJsonObject RestService::rowToJson(const Table& table, const QVariantMap& row, const QStringList& columns)
{
    QJsonObject object;
    for (const QString& name : columns) {
        if (const Column* column = table.column(name)) object.insert(name, Tables::toJson(*column, row.value(name)));
    }
    return object;
}

HttpReply RestService::errorReply(const RestError& error, bool withJwt)
{
    const QJsonObject body{{QStringLiteral("code"), error.code},
                           {QStringLiteral("details"), error.details},
                           {QStringLiteral("hint"), error.hint},
                           {QStringLiteral("message"), error.message}};
    HttpReply reply = HttpReply::json(error.status, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                      "application/json; charset=utf-8");
    reply.header("Proxy-Status", "PostgREST; error=" + error.code.toUtf8());
    // HTTP requires a challenge with each 401. withJwt separates a token that was sent but not
    // accepted, where the reason is given, from a request that needs one.
    if (error.status == 401) {
        if (withJwt)
            reply.header("WWW-Authenticate",
                         "Bearer error=\"invalid_token\", error_description=\"" + error.message.toUtf8() + "\"");
        else
            reply.header("WWW-Authenticate", "Bearer");
    }
    return reply;
}

HttpReply RestService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    // Comes before everything else, so a caller with a bad token gets 401 whatever the path or
    // method. There is no default case: a new Problem value needs its own return here, or it would
    // go on to the request like None.
    switch (caller.problem) {
    case Caller::Problem::None: break;
    case Caller::Problem::Expired:
    // A revoked session gives the same answer as an expired one, so the client cannot tell them
    // apart.
    case Caller::Problem::Revoked:
        return errorReply(RestError{401, QStringLiteral("PGRST303"), QStringLiteral("JWT expired")}, true);
    case Caller::Problem::Malformed:
        return errorReply(RestError{401, QStringLiteral("PGRST301"),
                                    QStringLiteral("Expected 3 parts in JWT; got %1").arg(caller.parts)},
                          true);
    case Caller::Problem::BadSignature:
        return errorReply(RestError{401, QStringLiteral("PGRST301"), QStringLiteral("JWSError JWSInvalidSignature")},
                          true);
    case Caller::Problem::MissingClaims:
        return errorReply(RestError{401, QStringLiteral("PGRST301"), QStringLiteral("JWT claims are invalid")}, true);
    }
    for (const char* header : {"accept-profile", "content-profile"}) {
        // A request without these headers is taken to mean "public".
        if (request.hasHeader(header) && request.header(header) != "public")
            return errorReply(RestError{406, QStringLiteral("PGRST106"),
                                        QStringLiteral("The schema must be one of the following: public")});
    }
    const Table* table = Tables::find(path);
    if (!table) {
        return errorReply(
            RestError{404, QStringLiteral("PGRST205"),
                      QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(path)});
    }
    auto parsed = RestQueryParser::parse(*table, request.rawQuery);
    if (auto* error = std::get_if<RestError>(&parsed)) return errorReply(*error);
    // A reference into parsed, valid only until handle() returns. Code that runs later, such as
    // the deferred insert, has to hold a copy.
    const RestQuery& query = std::get<RestQuery>(parsed);
    const Principal& who = caller.principal;
    // HEAD shares the path of GET and loses its body only at the end of select().
    if (request.method == "GET" || request.method == "HEAD") return select(*table, request, query, who);
    if (request.method == "POST") return insert(*table, request, query, who);
    if (request.method == "PATCH") return update(*table, request, query, who);
    if (request.method == "DELETE") return remove(*table, request, query, who);
    return errorReply(RestError{405, QStringLiteral("PGRST117"),
                                QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromUtf8(request.method))});
}

std::variant<QList<QVariantMap>, RestError> RestService::load(const Table& table, const RestQuery& query,
                                                              const Principal& who, bool paged)
{
    // The owner comes from the row rules and not from the query, so the client's filters are added
    // to it and cannot replace it. Every path that reads, changes or deletes existing rows has to
    // go through here to keep that so.
    const RowStore::Selection selection{RowRules::requiredOwner(table, who), query.filters, query.order, query.limit,
                                        query.offset, paged};
    auto rows = m_context.rows().load(table, selection);
    if (!rows) return databaseFailure(rows.error());
    return rows.value();
}

HttpReply RestService::rowsReply(int status, const Table& table, const HttpRequest& request,
                                 const QList<QVariantMap>& rows, const QStringList& columns)
{
    if (wantsObject(request)) {
        // The single-object form needs exactly one row; none and several are both answered with
        // 406 and the number found.
        if (rows.size() != 1) {
            return errorReply(RestError{406, QStringLiteral("PGRST116"),
                                        QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                                        QStringLiteral("The result contains %1 rows").arg(rows.size())});
        }
        return HttpReply::json(status, orderedRow(table, rows.first(), columns),
                               "application/vnd.pgrst.object+json; charset=utf-8");
    }
    QByteArray body = "[";
    for (const QVariantMap& row : rows) {
        // As in orderedRow(), the length tells whether a row is already there. No rows give "[]".
        if (body.size() > 1) body += ", \n ";
        body += orderedRow(table, row, columns);
    }
    body += ']';
    return HttpReply::json(status, body, "application/json; charset=utf-8");
}

HttpReply RestService::select(const Table& table, const HttpRequest& request, const RestQuery& query,
                              const Principal& who)
{
    if (!RowRules::hasPrivilege(table, who, TableAction::Select)) return errorReply(permissionDenied(table, who));
    auto loaded = load(table, query, who, true);
    if (auto* error = std::get_if<RestError>(&loaded)) return errorReply(*error);
    const QList<QVariantMap>& rows = std::get<QList<QVariantMap>>(loaded);
    const QStringList prefs = preferences(request);
    QString total = QStringLiteral("*");
    int status = 200;
    // The total needs a second load with paging off, made only when the client asks for it.
    // Without count=exact the total stays "*".
    if (preference(prefs, QStringLiteral("count")) == QLatin1String("exact")) {
        auto all = load(table, query, who, false);
        if (auto* error = std::get_if<RestError>(&all)) return errorReply(*error);
        const qsizetype count = std::get<QList<QVariantMap>>(all).size();
        total = QString::number(count);
        // Partial content: with 45 matches, offset 20 and 10 rows returned, the reply is 206 with
        // Content-Range "20-29/45".
        if (rows.size() < count) status = 206;
    }
    HttpReply reply = rowsReply(status, table, request, rows, query.select);
    // The end is inclusive, hence the minus one, and an empty page has no range to name.
    const QString range = rows.isEmpty()
        ? QStringLiteral("*")
        : QStringLiteral("%1-%2").arg(query.offset).arg(query.offset + rows.size() - 1);
    reply.header("Content-Range", (range + QLatin1Char('/') + total).toUtf8());
    // Cleared last, so status and headers are those of the matching GET.
    if (request.method == "HEAD") reply.body.clear();
    return reply;
}

HttpReply RestService::insert(const Table& table, const HttpRequest& request, const RestQuery& query,
                              const Principal& who)
{
    if (!RowRules::hasPrivilege(table, who, TableAction::Insert)) return errorReply(permissionDenied(table, who));
    // Read once, so all rows of the request and the onInsert calls share one timestamp.
    const qint64 now = Timestamps::nowMicros();
    auto built = newRows(table, request.body, query, who, now);
    if (auto* error = std::get_if<RestError>(&built)) return errorReply(*error);
    const QList<QVariantMap>& rows = std::get<QList<QVariantMap>>(built);
    // Done before storing: with return=representation the reply shows the rows, so one the caller
    // may not see refuses the whole request and nothing is written.
    if (preference(preferences(request), QStringLiteral("return")) == QLatin1String("representation")) {
        for (const QVariantMap& row : rows) {
            if (!RowRules::canSee(table, who, row)) return errorReply(policyViolation(table, who));
        }
    }
    // Without a writer the rows are stored before this returns. With one, nothing is written until
    // the holder of the reply calls deferred and passes it the function that takes the answer.
    if (!m_writer) return inserted(table, request, query, rows, now, m_context.rows().insert(table, rows));
    // The answer needs the request's headers, not its body.
    HttpRequest head = request;
    head.body.clear();
    HttpReply later;
    // Runs after handle() has returned, so request, query and rows are captured by value. The
    // table and this object are not copied and have to outlive the pending insert.
    later.deferred = [this, &table, head, query, rows, now](std::function<void(const HttpReply&)> answer) {
        m_writer->insert(table, rows, [this, &table, head, query, rows, now, answer](const RowWriter::Outcome& stored) {
            answer(inserted(table, head, query, rows, now, stored));
        });
    };
    return later;
}

// The common end of both insert paths. It takes the rows as built, with defaults filled in, so the
// reply needs no second read from the store.
HttpReply RestService::inserted(const Table& table, const HttpRequest& request, const RestQuery& query,
                                const QList<QVariantMap>& rows, qint64 now, const RowWriter::Outcome& stored)
{
    // Two layers: an outcome without a value means the database failed and gives 503; a value that
    // holds a refusal means a constraint said no and gives 409. An empty optional inside is
    // success.
    if (!stored) return errorReply(databaseFailure(stored.error()));
    if (const auto& refusal = stored.value()) return errorReply(refused(table, *refusal));
    // Reached only once the rows are stored, so listeners do not hear of an insert that failed or
    // was refused.
    if (onInsert) {
        for (const QVariantMap& row : rows) onInsert(table, row, now);
    }
    const QString returning = preference(preferences(request), QStringLiteral("return"));
    HttpReply reply;
    if (returning == QLatin1String("representation")) {
        reply = rowsReply(201, table, request, rows, query.select);
    } else {
        // Also the answer when no return preference was sent: 201 without a body.
        reply = HttpReply::empty(201);
        // Names only the last row: for a table "notes" and id 7 the header is "/notes?id=eq.7".
        if (returning == QLatin1String("headers-only") && !rows.isEmpty())
            reply.header("Location",
                         ("/" + table.name + "?id=eq." + rows.last().value(QStringLiteral("id")).toString()).toUtf8());
    }
    reply.header("Content-Range", "*/*");
    if (!returning.isEmpty()) reply.header("Preference-Applied", ("return=" + returning).toUtf8());
    return reply;
}

// Accepts one object or an array of objects and turns each into a full row. One bad element
// refuses the whole request, as no row is stored until all are built; an empty array gives no rows
// and no error.
std::variant<QList<QVariantMap>, RestError> RestService::newRows(const Table& table, const QByteArray& body,
                                                                 const RestQuery& query, const Principal& who,
                                                                 qint64 now)
{
    const RestError invalidJson{400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json")};
    const QJsonDocument document = QJsonDocument::fromJson(body);
    QList<QJsonObject> objects;
    if (document.isObject()) {
        objects.append(document.object());
    } else if (document.isArray()) {
        for (const QJsonValue& value : document.array()) {
            if (!value.isObject()) return invalidJson;
            objects.append(value.toObject());
        }
    } else {
        return invalidJson;
    }
    QStringList keys;
    // A columns parameter decides the keys alone: body keys outside it are ignored, and the
    // objects need not match each other.
    if (query.columns) {
        keys = *query.columns;
    } else if (!objects.isEmpty()) {
        keys = objects.first().keys();
        const QSet<QString> first(keys.begin(), keys.end());
        for (const QJsonObject& object : objects) {
            const QStringList other = object.keys();
            // Compared as sets. [{"a":1},{"b":2}] is refused, since keys holds one list for all
            // rows and the first object's keys would not describe the second.
            if (QSet<QString>(other.begin(), other.end()) != first)
                return RestError{400, QStringLiteral("PGRST102"), QStringLiteral("All object keys must match")};
        }
    }
    // Names from the columns parameter were checked while parsing; this catches unknown keys that
    // come from the body.
    for (const QString& key : keys) {
        if (!table.column(key))
            return RestError{
                400, QStringLiteral("PGRST204"),
                QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(key, table.name)};
    }
    QList<QVariantMap> rows;
    QSet<QString> ids;
    for (const QJsonObject& object : objects) {
        auto built = newRow(table, object, keys, who, now);
        if (auto* error = std::get_if<RestError>(&built)) return *error;
        QVariantMap& row = std::get<QVariantMap>(built);
        const QString id = row.value(QStringLiteral("id")).toString();
        // Catches an id repeated within the request before anything is stored, with the same 409
        // the client gets for an id already in the table.
        if (ids.contains(id)) return refused(table, RowStore::Refusal{RowStore::Refusal::Kind::DuplicateId, id});
        ids.insert(id);
        rows.append(std::move(row));
    }
    return rows;
}

// Goes through the table's columns and not the keys, so the row has an entry for each column. The
// order matters: given values and defaults first, then not-null, then the row policy, which needs
// the finished row.
std::variant<QVariantMap, RestError> RestService::newRow(const Table& table, const QJsonObject& object,
                                                         const QStringList& keys, const Principal& who, qint64 now)
{
    QVariantMap row;
    for (const Column& column : table.columns) {
        // A key that was given does not fall back to its default, even if its value is null.
        // Sending a null id therefore does not generate one.
        if (keys.contains(column.name)) {
            const Tables::Converted converted = Tables::fromJson(column, object.value(column.name));
            if (!converted.error.isEmpty()) return RestError{400, QStringLiteral("22P02"), converted.error};
            if (const auto tooLong = sizeViolation(table, column, converted.value)) return *tooLong;
            row.insert(column.name, converted.value);
            continue;
        }
        switch (column.defaultValue) {
        case ColumnDefault::None: row.insert(column.name, QVariant()); break;
        case ColumnDefault::RandomUuid: row.insert(column.name, QUuid::createUuid().toString(QUuid::WithoutBraces)); break;
        // A caller who is not a user has no id to fill in, so the column becomes NULL and, if it
        // is not nullable, fails below.
        case ColumnDefault::AuthUid: row.insert(column.name, who.isUser() ? QVariant(who.userId) : QVariant()); break;
        case ColumnDefault::Now: row.insert(column.name, now); break;
        }
    }
    // A separate pass after the defaults, so a column left out of the body is reported only when
    // its default gave nothing.
    for (const Column& column : table.columns) {
        if (column.notNull && row.value(column.name).isNull()) {
            return RestError{
                400, QStringLiteral("23502"),
                QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint")
                    .arg(column.name, table.name)};
        }
    }
    // Sees defaulted columns too, so an owner filled in from the caller is judged like one given
    // in the body.
    if (!RowRules::passesCheck(table, who, row)) return policyViolation(table, who);
    return row;
}

// Turns a refusal from the store, or from the duplicate check in newRows(), into PostgreSQL's
// wording. Any kind other than DuplicateId is reported as a missing user, so a new kind needs a
// branch of its own.
RestError RestService::refused(const Table& table, const RowStore::Refusal& refusal)
{
    if (refusal.kind == RowStore::Refusal::Kind::DuplicateId)
        return RestError{409, QStringLiteral("23505"),
                         QStringLiteral("duplicate key value violates unique constraint \"%1_pkey\"").arg(table.name),
                         QStringLiteral("Key (id)=(%1) already exists.").arg(refusal.key)};
    // A single arg() call replaces both places where %1 stands in the message.
    return RestError{
        409, QStringLiteral("23503"),
        QStringLiteral("insert or update on table \"%1\" violates foreign key constraint \"%1_user_id_fkey\"")
            .arg(table.name),
        QStringLiteral("Key (user_id)=(%1) is not present in table \"users\".").arg(refusal.key)};
}

// Converts the changes once, loads the rows they apply to, merges and checks them in memory, and
// only then writes. The body is validated before the load, so a bad one gives 400 even when no row
// matches.
HttpReply RestService::update(const Table& table, const HttpRequest& request, const RestQuery& query,
                              const Principal& who)
{
    if (!RowRules::hasPrivilege(table, who, TableAction::Update)) return errorReply(permissionDenied(table, who));
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject())
        return errorReply(RestError{400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json")});
    const QJsonObject changes = document.object();
    QVariantMap values;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const Column* column = table.column(it.key());
        if (!column)
            return errorReply(RestError{400, QStringLiteral("PGRST204"),
                                        QStringLiteral("Could not find the '%1' column of '%2' in the schema cache")
                                            .arg(it.key(), table.name)});
        const Tables::Converted converted = Tables::fromJson(*column, it.value());
        if (!converted.error.isEmpty()) return errorReply(RestError{400, QStringLiteral("22P02"), converted.error});
        if (const auto tooLong = sizeViolation(table, *column, converted.value)) return errorReply(*tooLong);
        // Only columns present in the body are tested; those left out keep their stored value.
        if (column->notNull && converted.value.isNull()) {
            return errorReply(
                RestError{400, QStringLiteral("23502"),
                          QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint")
                              .arg(column->name, table.name)});
        }
        values.insert(column->name, converted.value);
    }
    // Limits the change to rows within the caller's required owner. The policy check below judges
    // the same rows after the change, so an update cannot move a row to where the rules forbid it.
    auto loaded = load(table, query, who, false);
    if (auto* error = std::get_if<RestError>(&loaded)) return errorReply(*error);
    QList<QVariantMap> rows = std::get<QList<QVariantMap>>(loaded);
    QStringList originalIds;
    for (QVariantMap& row : rows) {
        // Read before the merge, because the body may change the id and the store still has to
        // find the row under its old one.
        originalIds.append(row.value(QStringLiteral("id")).toString());
        for (auto it = values.begin(); it != values.end(); ++it) row.insert(it.key(), it.value());
        // The first merged row that fails ends the request. The store has not been touched yet, so
        // the other rows stay unchanged as well.
        if (!RowRules::passesCheck(table, who, row)) return errorReply(policyViolation(table, who));
    }
    // Sends just the changed columns, which are the same for every id in the list.
    const auto updated = m_context.rows().update(table, values, originalIds);
    if (!updated) return errorReply(databaseFailure(updated.error()));
    // The call worked but gave false, which is answered as an id conflict; a failed call was
    // already answered with 503 above.
    if (!updated.value())
        return errorReply(
            RestError{409, QStringLiteral("23505"),
                      QStringLiteral("duplicate key value violates unique constraint \"%1_pkey\"").arg(table.name)});
    const QString returning = preference(preferences(request), QStringLiteral("return"));
    // The rows sent back are the merged copies in memory, not read again from the database.
    HttpReply reply = returning == QLatin1String("representation") ? rowsReply(200, table, request, rows, query.select)
                                                                   : HttpReply::empty(204);
    reply.header("Content-Range",
                 rows.isEmpty() ? QByteArray("*/*") : QStringLiteral("0-%1/*").arg(rows.size() - 1).toUtf8());
    if (!returning.isEmpty()) reply.header("Preference-Applied", ("return=" + returning).toUtf8());
    return reply;
}

HttpReply RestService::remove(const Table& table, const HttpRequest& request, const RestQuery& query,
                              const Principal& who)
{
    if (!RowRules::hasPrivilege(table, who, TableAction::Delete)) return errorReply(permissionDenied(table, who));
    // Loaded first for two reasons: the owner rule is applied here, and with return=representation
    // the reply needs the rows after they are gone.
    auto loaded = load(table, query, who, false);
    if (auto* error = std::get_if<RestError>(&loaded)) return errorReply(*error);
    const QList<QVariantMap>& rows = std::get<QList<QVariantMap>>(loaded);
    QStringList ids;
    for (const QVariantMap& row : rows) ids.append(row.value(QStringLiteral("id")).toString());
    // Deletes by id, so only rows that came through load() are named. When nothing matched, the
    // list is empty and the reply is still a success.
    if (const auto removed = m_context.rows().remove(table, ids); !removed)
        return errorReply(databaseFailure(removed.error()));
    const QString returning = preference(preferences(request), QStringLiteral("return"));
    HttpReply reply = returning == QLatin1String("representation") ? rowsReply(200, table, request, rows, query.select)
                                                                   : HttpReply::empty(204);
    if (!returning.isEmpty()) reply.header("Preference-Applied", ("return=" + returning).toUtf8());
    return reply;
}
