/*
 * Signs a user in, keeps that session fresh and uses it for table, storage and account deletion
 * calls. Both ways of signing in end in apply(), which installs the session; calls that act for a
 * signed-in user first ask validSession(), which answers from m_current or joins one shared
 * refresh. m_generation takes a new value at sign-in, sign-out and deletion, so code resuming
 * after a wait can tell whether its session is still the current one. The client may be destroyed
 * during a wait, so operations that need members afterwards hold a QPointer to it and check that
 * first.
 */
#include "TrovCore/Identifiers.h"
#include "TrovCore/TrovAPI.h"

#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/Timestamp.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrlQuery>

#include <openssl/rand.h>

namespace {

const QString callbackURL = Identifiers::authCallbackURL;

// Seconds since 1970 with a fraction, the same unit as TrovSession::expires_at, so the two compare
// directly.
double now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Without an HTTP answer there is no status to report, so the result is invalidResponse; otherwise
// the status is kept, so a 404 becomes server(404, message).
TrovError failure(const HttpResponse& response, const QString& message = QStringLiteral("Request failed"))
{
    if (!response.isHttp()) return TrovError::invalidResponse();
    return TrovError::server(response.status, message);
}

// Maps table client errors: a missing session reads as signed out, and only a real HTTP status
// survives as a server error. Time-outs and unreadable answers both become invalidResponse.
TrovError failure(const BackendError& error)
{
    if (error.kind == BackendError::Kind::sessionMissing) return TrovError::signedOut();
    if (error.kind != BackendError::Kind::http) return TrovError::invalidResponse();
    return TrovError::server(error.status, QStringLiteral("Request failed"));
}

// The auth service's own words ("Error sending magic link email"), kept short and printable.
QString authMessage(const HttpResponse& response)
{
    const QJsonObject body = response.json().object();
    // The first key with printable text wins. A missing or non-string value reads as an empty
    // string and falls through, so {"msg": 5, "message": "Too many requests"} gives "Too many
    // requests". A body that is not an object ends at the default text.
    for (const char* key : {"msg", "message", "error_description"}) {
        QString text = body.value(QLatin1String(key)).toString().left(200);
        text.removeIf([](QChar c) { return !c.isPrint(); });
        if (!text.isEmpty()) return text;
    }
    return QStringLiteral("Request failed");
}

// 56 random bytes become 112 hex characters, within the 43 to 128 that PKCE allows. Nothing is
// returned when the random source fails, so no sign-in starts with a predictable verifier.
std::optional<QString> newPkceVerifier()
{
    unsigned char random[56];
    if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex());
}

// The hash covers the verifier's text, not the random bytes behind it, because the server hashes
// the text it later receives. The 32-byte digest gives 43 characters of unpadded base64url.
QString codeChallenge(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The id of the first row of a representation answer.
std::optional<QUuid> firstRowId(const QJsonArray& rows)
{
    if (rows.isEmpty()) return std::nullopt;
    const QString id = rows.first().toObject().value(QStringLiteral("id")).toString();
    // QUuid::fromString answers bad text with a null id, so the text is checked first to keep a
    // null id from passing as a real one.
    if (!CanonicalUuid::isValid(id)) return std::nullopt;
    return QUuid::fromString(id);
}

} // namespace

// The initialisers depend on the member order: m_transport needs m_configuration and m_http, and
// both clients need m_transport. accessToken() may be called before m_current exists because it
// only builds the provider and reads no session. An HTTP client created here is a child of this
// object; one passed in stays the caller's.
TrovAPI::TrovAPI(BackendConfiguration configuration, std::optional<TrovSession> session, QUrl accountServiceUrl,
                 HttpClient* http, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_accountServiceUrl(std::move(accountServiceUrl))
    , m_http(http ? http : new HttpClient(this))
    , m_transport(m_configuration.url(), m_configuration.publicKey(), m_http)
    , m_rest(m_transport, accessToken())
    , m_storage(m_transport, accessToken())
    , m_current(std::move(session))
    , m_generation(QUuid::createUuid())
{
}

// Releases callers still waiting for a refresh at once instead of leaving them until the server
// answers.
TrovAPI::~TrovAPI() { cancelRefresh(); }

QCoro::Task<HttpResponse> TrovAPI::authRequest(QString path, QueryItems::Items query, QJsonObject body)
{
    // The transport is a copy: this client may be gone when the answer comes.
    const BackendTransport transport = m_transport;
    co_return co_await transport.send("POST", transport.url(path, query), {},
                                      QJsonDocument(body).toJson(QJsonDocument::Compact), {}, answerLimits);
}

// Lets the table and storage clients fetch a token per call through validSession(), so they share
// its refresh. Whatever error validSession() gives, the provider reports a missing session.
RestClient::TokenProvider TrovAPI::accessToken()
{
    return [self = QPointer<TrovAPI>(this)]() -> QCoro::Task<Expected<QString, BackendError>> {
        if (!self) co_return BackendError::missingSession();
        // Captures live in the lambda object, not in the coroutine, so `self` is used only before
        // this wait and the local `session` after it.
        const auto session = co_await self->validSession();
        if (!session) co_return BackendError::missingSession();
        co_return session->access_token;
    };
}

// Installs a new session. The generation changes and the old refresh is cancelled before m_current
// is replaced, so a late refresh result cannot overwrite it. Clearing the verifier means a sign-in
// link still in the mailbox is refused after, say, a sign-in by code.
TrovSession TrovAPI::apply(TrovSession session)
{
    m_generation = QUuid::createUuid();
    cancelRefresh();
    m_pendingVerifier.clear();
    m_current = session;
    Q_EMIT sessionChanged();
    return session;
}

void TrovAPI::forgetSession()
{
    m_generation = QUuid::createUuid();
    m_current.reset();
    cancelRefresh();
    Q_EMIT sessionChanged();
}

void TrovAPI::cancelRefresh()
{
    // Resetting alone would only drop this handle: the running operation and its waiters share the
    // state, and the waiters would stay until the answer came.
    if (m_refreshing) m_refreshing->cancel();
    m_refreshing.reset();
}

QCoro::Task<Expected<void, TrovError>> TrovAPI::sendSignInLink(QString email)
{
    QPointer<TrovAPI> self(this);
    const auto verifier = newPkceVerifier();
    if (!verifier) co_return TrovError::invalidResponse();
    const QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                           {QStringLiteral("create_user"), true},
                           {QStringLiteral("code_challenge"), codeChallenge(*verifier)},
                           {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}};
    // GCC 12 miscompiles a braced list inside a co_await expression: the query is built first.
    const QueryItems::Items query{{QStringLiteral("redirect_to"), callbackURL}};
    const auto response = co_await authRequest(QStringLiteral("/auth/v1/otp"), query, body);
    if (!self) co_return TrovError::invalidResponse();
    if (!response.isSuccess()) co_return failure(response, authMessage(response));
    // Stored only once the request has succeeded, so a failed one leaves an earlier link usable. A
    // second successful request replaces the verifier, and the first link then no longer matches.
    m_pendingVerifier = *verifier;
    co_return {};
}

// Signs in with the code typed from the e-mail; unlike acceptCallback(), this needs no pending
// verifier.
QCoro::Task<Expected<TrovSession, TrovError>> TrovAPI::verifyCode(QString email, QString code)
{
    QPointer<TrovAPI> self(this);
    const QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                           {QStringLiteral("token"), code.trimmed()},
                           {QStringLiteral("type"), QStringLiteral("email")}};
    const auto response = co_await authRequest(QStringLiteral("/auth/v1/verify"), {}, body);
    if (!self) co_return TrovError::signedOut();
    if (!response.isSuccess()) co_return failure(response);
    const auto session = TrovSession::fromAuthResponse(response.json().object());
    if (!session) co_return TrovError::invalidResponse();
    co_return apply(*session);
}

QCoro::Task<Expected<TrovSession, TrovError>> TrovAPI::acceptCallback(QUrl callback)
{
    QPointer<TrovAPI> self(this);
    if (callback.scheme() != Identifiers::urlScheme || callback.host() != Identifiers::authCallbackHost)
        co_return TrovError::invalidResponse();
    const QString code = QUrlQuery(callback).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // An empty verifier means that no link of this client is pending, so the callback is refused
    // without a request. A failed exchange below keeps the verifier; apply() and signOut() clear
    // it.
    if (code.isEmpty() || m_pendingVerifier.isEmpty()) co_return TrovError::invalidResponse();
    const QJsonObject body{{QStringLiteral("auth_code"), code}, {QStringLiteral("code_verifier"), m_pendingVerifier}};
    const QueryItems::Items query{{QStringLiteral("grant_type"), QStringLiteral("pkce")}};
    const auto response = co_await authRequest(QStringLiteral("/auth/v1/token"), query, body);
    if (!self) co_return TrovError::signedOut();
    if (!response.isSuccess()) co_return failure(response);
    const auto session = TrovSession::fromAuthResponse(response.json().object());
    if (!session) co_return TrovError::invalidResponse();
    co_return apply(*session);
}

QCoro::Task<Expected<TrovSession, TrovError>> TrovAPI::validSession()
{
    QPointer<TrovAPI> self(this);
    // With expires_at at 1000, a call at 930 returns the current session (1000 > 990), while one
    // at 940 refreshes (1000 > 1000 is false).
    if (!m_current) co_return TrovError::signedOut();
    // A copy: co_return of an lvalue of another type moves from it (QCoro 0.8).
    if (m_current->expires_at > now() + 60) co_return TrovSession(*m_current);

    const QUuid generation = m_generation;
    // Only the caller that finds no flight starts one; later callers join it, so the refresh token
    // is sent once however many are waiting.
    const bool started = !m_refreshing;
    if (started) m_refreshing.emplace(refresh(m_current->refresh_token));
    // A copy shares the flight's state, which stays alive even if m_refreshing is reset during the
    // wait.
    const SharedFlight<RefreshResult> flight = *m_refreshing;
    const auto result = co_await flight.wait();
    if (!self || !result) co_return TrovError::signedOut(); // cancelled by a sign-in or sign-out
    // A flight that has already landed can no longer be cancelled, so a waiter may resume with a
    // result after the session was replaced. The generation catches that case, and it also keeps
    // an old starter from dropping a flight begun for a newer session.
    const bool sameGeneration = m_generation == generation;
    if (sameGeneration && started) m_refreshing.reset();
    if (!*result) co_return result->error();
    if (!sameGeneration) co_return TrovError::signedOut();
    // The first waiter to get here stores the session and signals; the others find it equal and do
    // not signal again.
    if (m_current != **result) {
        m_current = **result;
        Q_EMIT sessionChanged();
    }
    co_return TrovSession(**result);
}

// Only fetches the new session; validSession() stores it. No member is used after the wait, so the
// client may be gone by then.
QCoro::Task<TrovAPI::RefreshResult> TrovAPI::refresh(QString refreshToken)
{
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
    const QueryItems::Items query{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}};
    const auto response = co_await authRequest(QStringLiteral("/auth/v1/token"), query, body);
    if (!response.isSuccess()) co_return failure(response);
    const auto session = TrovSession::fromAuthResponse(response.json().object());
    if (!session) co_return TrovError::invalidResponse();
    co_return *session;
}

// The local session ends before the network is asked, so the user is signed out even when the
// request fails; its answer is ignored. The old access token is kept aside because the server
// needs it to know which session to end.
QCoro::Task<> TrovAPI::signOut()
{
    m_generation = QUuid::createUuid();
    const auto old = std::exchange(m_current, std::nullopt);
    cancelRefresh();
    m_pendingVerifier.clear();
    Q_EMIT sessionChanged();
    if (old) {
        const BackendTransport transport = m_transport;
        const QUrl target =
            transport.url(QStringLiteral("/auth/v1/logout"), {{QStringLiteral("scope"), QStringLiteral("local")}});
        co_await transport.send("POST", target, old->access_token, {}, {}, answerLimits);
    }
}

QCoro::Task<Expected<void, TrovError>> TrovAPI::deleteAccount()
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    // The service has an address of its own, so it gets its own configuration; an address that
    // create() rejects ends here, before the token is sent anywhere.
    const auto service = BackendConfiguration::create(m_accountServiceUrl.toString(), m_configuration.publicKey(),
                                                      BackendConfiguration::localTestingAllowed());
    if (!service) co_return TrovError::notConfigured();
    // Taken after validSession() and compared once the answer is in: if someone signs in
    // meanwhile, that newer session is kept.
    const QUuid generation = m_generation;
    HttpRequest deletion(service->endpoint(QStringLiteral("/api/delete-account")));
    deletion.setHeader("Authorization", "Bearer " + session->access_token.toUtf8());
    deletion.setHeader("Content-Type", "application/json");
    const auto response = co_await HttpExchange::send(m_http, deletion, QByteArrayLiteral("POST"),
                                                      QByteArrayLiteral("{\"confirm\":\"DELETE\"}"),
                                                      std::chrono::seconds(30), answerDeadline, maxAnswer);
    if (!self) co_return TrovError::signedOut();
    // Deletion counts only with status 200 and "ok": true. A 204, or a 200 with "ok": false, is an
    // error and leaves the session in place.
    if (response.status != 200) co_return failure(response, QStringLiteral("Account deletion failed"));
    const QJsonDocument answer = response.json();
    if (!answer.isObject() || answer.object().value(QStringLiteral("ok")) != QJsonValue(true))
        co_return TrovError::invalidResponse();
    if (m_generation == generation) forgetSession();
    co_return {};
}

// Without an id, inserts a row and returns the id the backend gave it. With one, updates the name
// and last_seen of that row.
QCoro::Task<Expected<QUuid, TrovError>> TrovAPI::registerDevice(QString name, QString platform,
                                                                std::optional<QUuid> existingID)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    if (!existingID) {
        const QJsonObject row{{QStringLiteral("name"), name},
                              {QStringLiteral("platform"), platform},
                              {QStringLiteral("user_id"), session->userId()}};
        const auto rows = co_await m_rest.insert(QStringLiteral("devices"), row, true);
        if (!rows) co_return failure(rows.error());
        const auto id = firstRowId(*rows);
        if (!id) co_return TrovError::invalidResponse();
        co_return *id;
    }
    const QJsonObject values{
        {QStringLiteral("name"), name},
        {QStringLiteral("last_seen"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
    const QList<RestFilter> thisDevice{{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(*existingID)}};
    const auto rows = co_await m_rest.update(QStringLiteral("devices"), thisDevice, values);
    if (!rows) co_return failure(rows.error());
    const auto id = firstRowId(*rows);
    // An update that matches no row succeeds with an empty list, which here means that the device
    // is no longer registered.
    if (!id) co_return TrovError::server(403, QStringLiteral("Device was removed. Pair again."));
    co_return *id;
}

QCoro::Task<Expected<QList<ClipboardEntry>, TrovError>> TrovAPI::history()
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    QList<ClipboardEntry> entries;
    RestSelect query;
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), session->userId()}};
    // The id breaks ties, so rows with the same created_at keep a fixed order from one page
    // request to the next.
    query.order = QStringLiteral("created_at.desc,id.desc");
    query.limit = pageSize;
    for (int page = 0; page < maximumPages; ++page) {
        query.offset = page * pageSize;
        const auto rows = co_await m_rest.select(QStringLiteral("clipboard"), query, historyPageLimits);
        if (!self) co_return TrovError::signedOut();
        // An error on a later page fails the whole call; entries already read are not returned.
        if (!rows) co_return failure(rows.error());
        for (const QJsonValue& row : *rows) {
            auto entry = ClipboardEntry::fromJson(row.toObject());
            if (!entry || !entry->id) {
                // One malformed row does not hide the rest: it is listed with what can be
                // read of it and no content, so it shows as unreadable. Rows without an id are skipped.
                const QJsonObject object = row.toObject();
                const QString id = object.value(QStringLiteral("id")).toString();
                if (!CanonicalUuid::isValid(id)) continue;
                ClipboardEntry unreadable;
                unreadable.id = QUuid::fromString(id);
                unreadable.user_id = session->userId();
                unreadable.device_source = object.value(QStringLiteral("device_source")).toString();
                unreadable.content_type = object.value(QStringLiteral("content_type")).toString();
                unreadable.created_at = Timestamp::parse(object.value(QStringLiteral("created_at")).toString());
                entry = std::move(unreadable);
            }
            entries.append(std::move(*entry));
        }
        // A short page is the last one. With exactly 400 rows a third request is made, which comes
        // back empty.
        if (rows->size() < pageSize) break;
    }
    co_return entries;
}

QCoro::Task<Expected<void, TrovError>> TrovAPI::send(ClipboardEntry entry)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    // Refused before any request: an entry without an id, one of another user, or one whose
    // content lacks the encrypted payload prefix. userId() is already lower case, so only the
    // entry's side is converted.
    if (!entry.id || entry.user_id.toLower() != session->userId()
        || !entry.content.startsWith(E2ECrypto::payloadPrefix))
        co_return TrovError::invalidResponse();
    const auto inserted = co_await m_rest.insert(QStringLiteral("clipboard"), entry.toJson());
    if (!self) co_return TrovError::signedOut();
    if (inserted) co_return {};
    // A 409 can follow a send whose first answer was lost: the row was stored, and the retry
    // collides with it. Other errors are final.
    if (inserted.error().kind != BackendError::Kind::http || inserted.error().status != 409)
        co_return failure(inserted.error());
    // A row with this id exists: the send is done when it is this very entry.
    RestSelect lookup;
    lookup.filters = {{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(*entry.id)}};
    const auto existing = co_await m_rest.select(QStringLiteral("clipboard"), lookup);
    if (!self) co_return TrovError::signedOut();
    if (existing && !existing->isEmpty()) {
        const auto row = ClipboardEntry::fromJson(existing->first().toObject());
        if (row && row->content == entry.content && row->file_url == entry.file_url
            && row->user_id.toLower() == entry.user_id.toLower())
            co_return {};
    }
    // A different row under this id, or a failed lookup, reports the original conflict and not the
    // lookup's own error.
    co_return failure(inserted.error());
}

QCoro::Task<Expected<QString, TrovError>> TrovAPI::upload(QByteArray data)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    // Only data with the sealed attachment header and within the size limit is uploaded.
    if (!data.startsWith(AttachmentCrypto::header) || data.size() > AttachmentCrypto::maximumSealedSize)
        co_return TrovError::invalidResponse();
    // Each call picks a new random name in the user's folder, so repeating an upload stores a
    // second object instead of replacing the first.
    const QUrl object = m_storage.objectUrl(
        QStringLiteral("clipboard-files"),
        session->userId() + u'/' + CanonicalUuid::lowerCase(QUuid::createUuid()) + QStringLiteral(".trov"));
    const auto response = co_await m_storage.uploadExchange(session->access_token, object, data, uploadLimits);
    if (!response.isSuccess()) co_return failure(response);
    co_return object.toString(QUrl::FullyEncoded);
}

QCoro::Task<Expected<QByteArray, TrovError>> TrovAPI::download(QString fileURL)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    // The address comes from an entry, so it is checked against the configuration and the user's
    // id before the access token goes out with the request.
    const auto checked = m_configuration.attachmentURL(fileURL, session->userId());
    if (!checked) co_return checked.error();
    const auto response = co_await m_storage.downloadExchange(session->access_token, *checked, downloadLimits);
    if (!response.isSuccess()) co_return failure(response);
    // The bytes are returned as received; opening the sealed attachment is left to the caller.
    co_return response.body;
}
