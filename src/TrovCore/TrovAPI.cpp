#include "TrovCore/Identifiers.h"
#include "TrovCore/TrovAPI.h"

#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/Timestamp.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include <openssl/rand.h>

namespace {

const QString callbackURL = Identifiers::authCallbackURL;

double now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

TrovError failure(const HttpResponse& response, const QString& message = QStringLiteral("Request failed"))
{
    if (!response.isHttp()) return TrovError::invalidResponse();
    return TrovError::server(response.status, message);
}

// The auth service's own words ("Error sending magic link email"), kept short and printable.
QString authMessage(const HttpResponse& response)
{
    const QJsonObject body = response.json().object();
    for (const char* key : {"msg", "message", "error_description"}) {
        QString text = body.value(QLatin1String(key)).toString().left(200);
        text.removeIf([](QChar c) { return !c.isPrint(); });
        if (!text.isEmpty()) return text;
    }
    return QStringLiteral("Request failed");
}

std::optional<QString> newPkceVerifier()
{
    unsigned char random[56];
    if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex());
}

QString codeChallenge(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The id of the first row of a representation answer.
std::optional<QUuid> firstRowId(const HttpResponse& response)
{
    const QJsonArray rows = response.json().array();
    if (rows.isEmpty()) return std::nullopt;
    const QString id = rows.first().toObject().value(QStringLiteral("id")).toString();
    if (!CanonicalUuid::isValid(id)) return std::nullopt;
    return QUuid::fromString(id);
}

} // namespace

TrovAPI::TrovAPI(BackendConfiguration configuration, std::optional<TrovSession> session, QUrl accountServiceUrl,
                 QNetworkAccessManager* network, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_accountServiceUrl(std::move(accountServiceUrl))
    , m_network(network ? network : new QNetworkAccessManager(this))
    , m_current(std::move(session))
    , m_generation(QUuid::createUuid())
{
}

TrovAPI::~TrovAPI() { cancelRefresh(); }

QUrl TrovAPI::url(const QString& path, const QueryItems::Items& items) const
{
    return QueryItems::join(m_configuration.url(), path, items);
}

QCoro::Task<HttpResponse> TrovAPI::request(const char* verb, QUrl url, QString accessToken, QByteArray body,
                                           Headers headers, qint64 maxBody, std::chrono::milliseconds deadline)
{
    QNetworkRequest request(url);
    request.setRawHeader("apikey", m_configuration.publicKey().toUtf8());
    if (!accessToken.isEmpty()) request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    co_return co_await HttpExchange::send(m_network, request, QByteArray(verb), body, std::chrono::seconds(30),
                                          deadline, maxBody);
}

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
    const QUrl target = url(QStringLiteral("/auth/v1/otp"), {{QStringLiteral("redirect_to"), callbackURL}});
    const auto response = co_await request("POST", target, {}, compact(body));
    if (!self) co_return TrovError::invalidResponse();
    if (!response.isSuccess()) co_return failure(response, authMessage(response));
    m_pendingVerifier = *verifier;
    co_return {};
}

QCoro::Task<Expected<TrovSession, TrovError>> TrovAPI::verifyCode(QString email, QString code)
{
    QPointer<TrovAPI> self(this);
    const QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                           {QStringLiteral("token"), code.trimmed()},
                           {QStringLiteral("type"), QStringLiteral("email")}};
    const auto response = co_await request("POST", url(QStringLiteral("/auth/v1/verify")), {}, compact(body));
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
    if (code.isEmpty() || m_pendingVerifier.isEmpty()) co_return TrovError::invalidResponse();
    const QJsonObject body{{QStringLiteral("auth_code"), code}, {QStringLiteral("code_verifier"), m_pendingVerifier}};
    const QUrl target = url(QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), QStringLiteral("pkce")}});
    const auto response = co_await request("POST", target, {}, compact(body));
    if (!self) co_return TrovError::signedOut();
    if (!response.isSuccess()) co_return failure(response);
    const auto session = TrovSession::fromAuthResponse(response.json().object());
    if (!session) co_return TrovError::invalidResponse();
    co_return apply(*session);
}

QCoro::Task<Expected<TrovSession, TrovError>> TrovAPI::validSession()
{
    QPointer<TrovAPI> self(this);
    if (!m_current) co_return TrovError::signedOut();
    // A copy: co_return of an lvalue of another type moves from it (QCoro 0.8).
    if (m_current->expires_at > now() + 60) co_return TrovSession(*m_current);

    const QUuid generation = m_generation;
    const bool started = !m_refreshing;
    if (started) m_refreshing.emplace(refresh(m_current->refresh_token));
    const SharedFlight<RefreshResult> flight = *m_refreshing;
    const auto result = co_await flight.wait();
    if (!self || !result) co_return TrovError::signedOut(); // cancelled by a sign-in or sign-out
    const bool sameGeneration = m_generation == generation;
    if (sameGeneration && started) m_refreshing.reset();
    if (!*result) co_return result->error();
    if (!sameGeneration) co_return TrovError::signedOut();
    if (m_current != **result) {
        m_current = **result;
        Q_EMIT sessionChanged();
    }
    co_return TrovSession(**result);
}

QCoro::Task<TrovAPI::RefreshResult> TrovAPI::refresh(QString refreshToken)
{
    const QUrl target =
        url(QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}});
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
    const auto response = co_await request("POST", target, {}, compact(body));
    if (!response.isSuccess()) co_return failure(response);
    const auto session = TrovSession::fromAuthResponse(response.json().object());
    if (!session) co_return TrovError::invalidResponse();
    co_return *session;
}

QCoro::Task<> TrovAPI::signOut()
{
    m_generation = QUuid::createUuid();
    const auto old = std::exchange(m_current, std::nullopt);
    cancelRefresh();
    m_pendingVerifier.clear();
    Q_EMIT sessionChanged();
    if (old) {
        const QUrl target =
            url(QStringLiteral("/auth/v1/logout"), {{QStringLiteral("scope"), QStringLiteral("local")}});
        co_await request("POST", target, old->access_token);
    }
}

QCoro::Task<Expected<void, TrovError>> TrovAPI::deleteAccount()
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    const auto service = BackendConfiguration::create(m_accountServiceUrl.toString(), m_configuration.publicKey(),
                                                      BackendConfiguration::localTestingAllowed());
    if (!service) co_return TrovError::notConfigured();
    const QUuid generation = m_generation;
    QNetworkRequest deletion(service->endpoint(QStringLiteral("/api/delete-account")));
    deletion.setRawHeader("Authorization", "Bearer " + session->access_token.toUtf8());
    deletion.setRawHeader("Content-Type", "application/json");
    const auto response = co_await HttpExchange::send(m_network, deletion, QByteArrayLiteral("POST"),
                                                      QByteArrayLiteral("{\"confirm\":\"DELETE\"}"),
                                                      std::chrono::seconds(30), answerDeadline, maxAnswer);
    if (!self) co_return TrovError::signedOut();
    if (response.status != 200) co_return failure(response, QStringLiteral("Account deletion failed"));
    const QJsonDocument answer = response.json();
    if (!answer.isObject() || answer.object().value(QStringLiteral("ok")) != QJsonValue(true))
        co_return TrovError::invalidResponse();
    if (m_generation == generation) forgetSession();
    co_return {};
}

QCoro::Task<Expected<QUuid, TrovError>> TrovAPI::registerDevice(QString name, QString platform,
                                                                std::optional<QUuid> existingID)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    const Headers prefer{{"Prefer", "return=representation"}};
    if (!existingID) {
        const QJsonObject row{{QStringLiteral("name"), name},
                              {QStringLiteral("platform"), platform},
                              {QStringLiteral("user_id"), session->userId()}};
        const auto response = co_await request("POST", url(QStringLiteral("/rest/v1/devices")), session->access_token,
                                               compact(row), prefer);
        if (!response.isSuccess()) co_return failure(response);
        const auto id = firstRowId(response);
        if (!id) co_return TrovError::invalidResponse();
        co_return *id;
    }
    const QJsonObject values{
        {QStringLiteral("name"), name},
        {QStringLiteral("last_seen"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
    const QUrl target = url(QStringLiteral("/rest/v1/devices"),
                            {{QStringLiteral("id"), QStringLiteral("eq.") + CanonicalUuid::lowerCase(*existingID)}});
    const auto response = co_await request("PATCH", target, session->access_token, compact(values), prefer);
    if (!response.isSuccess()) co_return failure(response);
    const auto id = firstRowId(response);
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
    for (int page = 0; page < maximumPages; ++page) {
        const QUrl target = url(QStringLiteral("/rest/v1/clipboard"),
                                {{QStringLiteral("user_id"), QStringLiteral("eq.") + session->userId()},
                                 {QStringLiteral("order"), QStringLiteral("created_at.desc,id.desc")},
                                 {QStringLiteral("limit"), QString::number(pageSize)},
                                 {QStringLiteral("offset"), QString::number(page * pageSize)}});
        const auto response = co_await request("GET", target, session->access_token, {}, {}, maxHistoryPage);
        if (!self) co_return TrovError::signedOut();
        if (!response.isSuccess()) co_return failure(response);
        const QJsonDocument rows = response.json();
        if (!rows.isArray()) co_return TrovError::invalidResponse();
        for (const QJsonValue& row : rows.array()) {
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
        if (rows.array().size() < pageSize) break;
    }
    co_return entries;
}

QCoro::Task<Expected<void, TrovError>> TrovAPI::send(ClipboardEntry entry)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    if (!entry.id || entry.user_id.toLower() != session->userId()
        || !entry.content.startsWith(E2ECrypto::payloadPrefix))
        co_return TrovError::invalidResponse();
    const auto response = co_await request("POST", url(QStringLiteral("/rest/v1/clipboard")), session->access_token,
                                           compact(entry.toJson()));
    if (!self) co_return TrovError::signedOut();
    if (response.isSuccess()) co_return {};
    if (response.status != 409) co_return failure(response);
    // A row with this id exists: the send is done when it is this very entry.
    const QUrl lookup = url(QStringLiteral("/rest/v1/clipboard"),
                            {{QStringLiteral("id"), QStringLiteral("eq.") + CanonicalUuid::lowerCase(*entry.id)}});
    const auto existing = co_await request("GET", lookup, session->access_token);
    if (!self) co_return TrovError::signedOut();
    const QJsonArray rows = existing.isSuccess() ? existing.json().array() : QJsonArray();
    if (!rows.isEmpty()) {
        const auto row = ClipboardEntry::fromJson(rows.first().toObject());
        if (row && row->content == entry.content && row->file_url == entry.file_url
            && row->user_id.toLower() == entry.user_id.toLower())
            co_return {};
    }
    co_return failure(response);
}

QCoro::Task<Expected<QString, TrovError>> TrovAPI::upload(QByteArray data)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    if (!data.startsWith(AttachmentCrypto::header) || data.size() > AttachmentCrypto::maximumSealedSize)
        co_return TrovError::invalidResponse();
    const QString path = QStringLiteral("/storage/v1/object/clipboard-files/") + session->userId() + u'/'
        + CanonicalUuid::lowerCase(QUuid::createUuid()) + QStringLiteral(".trov");
    const Headers octets{{"Content-Type", "application/octet-stream"}};
    const auto response =
        co_await request("POST", url(path), session->access_token, data, octets, maxAnswer, transferDeadline);
    if (!response.isSuccess()) co_return failure(response);
    co_return url(path).toString(QUrl::FullyEncoded);
}

QCoro::Task<Expected<QByteArray, TrovError>> TrovAPI::download(QString fileURL)
{
    QPointer<TrovAPI> self(this);
    const auto session = co_await validSession();
    if (!self) co_return TrovError::signedOut();
    if (!session) co_return session.error();
    const auto checked = m_configuration.attachmentURL(fileURL, session->userId());
    if (!checked) co_return checked.error();
    const auto response = co_await request("GET", *checked, session->access_token, {}, {},
                                           AttachmentCrypto::maximumSealedSize + 1024, transferDeadline);
    if (!response.isSuccess()) co_return failure(response);
    co_return response.body;
}
