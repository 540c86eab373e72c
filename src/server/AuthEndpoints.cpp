#include "AuthEndpoints.h"

#include "QueryString.h"
#include "Tables.h"
#include "Timestamps.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <cstdio>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace {

// The URL fragment of an implicit-flow redirect: the session's tokens plus `extra`.
QByteArray sessionFragment(const QJsonObject& session, QList<QPair<QString, QString>> extra)
{
    extra += {
        {QStringLiteral("access_token"), session.value(QStringLiteral("access_token")).toString()},
        {QStringLiteral("expires_at"), QString::number(session.value(QStringLiteral("expires_at")).toInteger())},
        {QStringLiteral("expires_in"), QString::number(session.value(QStringLiteral("expires_in")).toInteger())},
        {QStringLiteral("refresh_token"), session.value(QStringLiteral("refresh_token")).toString()},
        {QStringLiteral("sb"), QString()},
        {QStringLiteral("token_type"), QStringLiteral("bearer")},
    };
    return QueryString::encodeSorted(std::move(extra));
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

quint32 randomNumber()
{
    quint32 value = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

QString randomOtp() { return QStringLiteral("%1").arg(randomNumber() % 1000000, 6, 10, QLatin1Char('0')); }

QString tokenHash(const QString& email, const QString& otp)
{
    return QString::fromLatin1(QCryptographicHash::hash((email + otp).toUtf8(), QCryptographicHash::Sha224).toHex());
}

bool validEmail(const QString& email)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    return pattern.match(email).hasMatch();
}

QJsonObject bodyObject(const HttpRequest& request, bool* ok)
{
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(request.body.isEmpty() ? QByteArray("{}") : request.body, &parseError);
    *ok = document.isObject();
    return document.object();
}

QString stringField(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

HttpReply redirect(int status, const QString& location)
{
    HttpReply reply = HttpReply::empty(status);
    reply.header("Location", location.toUtf8());
    return reply;
}

QString withQuery(const QString& base, const QList<QPair<QString, QString>>& items)
{
    QUrl url(base);
    QUrlQuery query(url);
    for (const auto& [key, value] : items) query.addQueryItem(key, QString::fromUtf8(QUrl::toPercentEncoding(value)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

QString withFragment(const QString& base, const QByteArray& fragment)
{
    QString url = base;
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    if (hash >= 0) url.truncate(hash);
    return url + QLatin1Char('#') + QString::fromLatin1(fragment);
}

bool challengeMatches(const QString& method, const QString& challenge, const QString& verifier)
{
    if (method == QLatin1String("plain")) return challenge == verifier;
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        == challenge;
}

} // namespace

AuthEndpoints::AuthEndpoints(ServerContext& context)
    : m_context(context)
{
}

HttpReply AuthEndpoints::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    const QByteArray& method = request.method;
    if (path == QLatin1String("otp") && method == "POST") {
        if (!m_otpPerClient.take(request.client)) return overRequestLimit(request);
        return otp(request);
    }
    if (path == QLatin1String("verify") && (method == "POST" || method == "GET")) {
        if (!m_verifyPerClient.take(request.client)) return overRequestLimit(request);
        return method == "POST" ? verifyPost(request) : verifyGet(request);
    }
    if (path == QLatin1String("token") && method == "POST") return token(request);
    if (path == QLatin1String("user") && method == "GET") return user(request, caller);
    if (path == QLatin1String("logout") && method == "POST") return logout(request, caller);
    if (path == QLatin1String("authorize") && method == "GET") return authorize(request);
    return error(request, 404, QStringLiteral("not_found"), QStringLiteral("Not Found"));
}

HttpReply AuthEndpoints::error(const HttpRequest& request, int status, const QString& code,
                               const QString& message) const
{
    HttpReply reply;
    if (request.header("x-supabase-api-version") >= "2024-01-01") {
        reply =
            HttpReply::json(status, QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}});
        reply.header("X-Supabase-Api-Version", "2024-01-01");
    } else {
        reply = HttpReply::json(status,
                                QJsonObject{{QStringLiteral("code"), status},
                                            {QStringLiteral("error_code"), code},
                                            {QStringLiteral("msg"), message}});
    }
    reply.header("x-sb-error-code", code.toUtf8());
    return reply;
}

HttpReply AuthEndpoints::overRequestLimit(const HttpRequest& request) const
{
    return error(request, 429, QStringLiteral("over_request_rate_limit"), QStringLiteral("Request rate limit reached"));
}

// "*" stands for any run of characters other than "/" and "."; "**" for any run at all.
static bool globMatches(const QString& pattern, const QString& text)
{
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('*')) {
            const bool twice = i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('*');
            expression += twice ? QStringLiteral(".*") : QStringLiteral("[^/.]*");
            i += twice ? 1 : 0;
        } else {
            expression += QRegularExpression::escape(pattern.at(i));
        }
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(expression)).match(text).hasMatch();
}

bool AuthEndpoints::allowedRedirect(const QUrl& url) const
{
    const QUrl site(m_context.baseUrl());
    if (url.scheme() == site.scheme() && url.host() == site.host() && url.port(80) == site.port(80)) return true;
    // The program's own sign-in callback.
    if (url.scheme() == QLatin1String("quorrel") && url.host() == QLatin1String("auth-callback") && url.port() == -1
        && (url.path().isEmpty() || url.path() == QLatin1String("/")))
        return true;
    // Loopback callbacks on any port are for tests only: the implicit flow would hand the
    // tokens to whatever listens there.
    const QHostAddress host(url.host());
    if (m_context.options().testHooks && !host.isNull() && host.isLoopback()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        return true;
    const QString withoutFragment = url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    for (const QString& pattern : m_context.options().redirectAllow) {
        if (globMatches(pattern, withoutFragment)) return true;
    }
    return false;
}

QString AuthEndpoints::validRedirect(const QString& requested) const
{
    const QString site = m_context.baseUrl();
    if (requested.isEmpty() || requested.size() > 2048) return site;
    // Control characters and spaces never reach a Location header, whatever the allow list says.
    for (const QChar c : requested) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return site;
    }
    const QUrl url(requested, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || !url.userInfo().isEmpty() || !allowedRedirect(url)) return site;
    return url.toString(QUrl::FullyEncoded);
}

std::optional<QJsonObject> AuthEndpoints::userJson(const QString& userId)
{
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral(
        "SELECT email, provider, email_confirmed_at, confirmation_sent_at, last_sign_in_at, created_at, updated_at"
        " FROM users WHERE id = ?"));
    query.addBindValue(userId);
    if (!query.exec() || !query.next()) return std::nullopt;
    const QString email = query.value(0).toString();
    const QString provider = query.value(1).toString();
    auto time = [&](int i) { return Timestamps::formatAuth(query.value(i).toLongLong()); };
    QJsonObject user{{QStringLiteral("id"), userId},
                     {QStringLiteral("aud"), QStringLiteral("authenticated")},
                     {QStringLiteral("role"), QStringLiteral("authenticated")},
                     {QStringLiteral("email"), email}};
    if (!query.value(2).isNull()) user.insert(QStringLiteral("email_confirmed_at"), time(2));
    user.insert(QStringLiteral("phone"), QString());
    if (!query.value(3).isNull()) user.insert(QStringLiteral("confirmation_sent_at"), time(3));
    if (!query.value(2).isNull()) user.insert(QStringLiteral("confirmed_at"), time(2));
    if (!query.value(4).isNull()) user.insert(QStringLiteral("last_sign_in_at"), time(4));
    user.insert(
        QStringLiteral("app_metadata"),
        QJsonObject{{QStringLiteral("provider"), provider}, {QStringLiteral("providers"), QJsonArray{provider}}});
    user.insert(QStringLiteral("user_metadata"), QJsonObject{});
    const QJsonObject identity{
        {QStringLiteral("identity_id"), QUuid::createUuidV5(QUuid(userId), provider).toString(QUuid::WithoutBraces)},
        {QStringLiteral("id"), userId},
        {QStringLiteral("user_id"), userId},
        {QStringLiteral("identity_data"),
         QJsonObject{{QStringLiteral("email"), email},
                     {QStringLiteral("email_verified"), !query.value(2).isNull()},
                     {QStringLiteral("phone_verified"), false},
                     {QStringLiteral("sub"), userId}}},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("last_sign_in_at"), time(query.value(4).isNull() ? 5 : 4)},
        {QStringLiteral("created_at"), time(5)},
        {QStringLiteral("updated_at"), time(6)},
        {QStringLiteral("email"), email}};
    user.insert(QStringLiteral("identities"), QJsonArray{identity});
    user.insert(QStringLiteral("created_at"), time(5));
    user.insert(QStringLiteral("updated_at"), time(6));
    user.insert(QStringLiteral("is_anonymous"), false);
    return user;
}

QString AuthEndpoints::findOrCreateUser(const QString& email, const QString& provider, bool* created)
{
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral("SELECT id FROM users WHERE email = ?"));
    query.addBindValue(email);
    if (query.exec() && query.next()) {
        *created = false;
        return query.value(0).toString();
    }
    const QString id = newUuid();
    const qint64 now = Timestamps::nowMicros();
    QSqlQuery insert(m_context.db());
    insert.prepare(
        QStringLiteral("INSERT INTO users(id, email, provider, created_at, updated_at) VALUES(?, ?, ?, ?, ?)"));
    insert.addBindValue(id);
    insert.addBindValue(email);
    insert.addBindValue(provider);
    insert.addBindValue(now);
    insert.addBindValue(now);
    if (!insert.exec()) return {};
    *created = true;
    return id;
}

void AuthEndpoints::markSignedIn(const QString& userId)
{
    const qint64 now = Timestamps::nowMicros();
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral(
        "UPDATE users SET email_confirmed_at = COALESCE(email_confirmed_at, ?), last_sign_in_at = ?, updated_at = ?"
        " WHERE id = ?"));
    query.addBindValue(now);
    query.addBindValue(now);
    query.addBindValue(now);
    query.addBindValue(userId);
    query.exec();
}

bool AuthEndpoints::writeOutbox(const QJsonObject& mail)
{
    const QString path = m_context.options().dataDir + QStringLiteral("/outbox.jsonl");
    QFile file(path);
    if (!file.open(QIODevice::Append)) return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray line = QJsonDocument(mail).toJson(QJsonDocument::Compact) + '\n';
    const bool written = file.write(line) == line.size() && file.flush();
    // The code, the link and the address stay in the outbox; the log only notes the event.
    std::fprintf(stderr, "trov-server: %s mail written to the outbox\n", qPrintable(stringField(mail, "type")));
    return written;
}

HttpReply AuthEndpoints::otp(const HttpRequest& request)
{
    bool ok = false;
    const QJsonObject body = bodyObject(request, &ok);
    if (!ok)
        return error(request, 400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    const QString email = stringField(body, "email").trimmed().toLower();
    const QString phone = stringField(body, "phone");
    if (!email.isEmpty() && !phone.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Only an email address or phone number should be provided"));
    if (email.isEmpty())
        return error(request, 422, QStringLiteral("validation_failed"),
                     QStringLiteral("Phone and email logins are not supported here; an email is required"));
    if (!validEmail(email))
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Unable to validate email address: invalid format"));
    const QString challenge = stringField(body, "code_challenge");
    const QString method = stringField(body, "code_challenge_method").toLower();
    if (challenge.isEmpty() != method.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("PKCE flow requires code_challenge_method and code_challenge"));
    static const QRegularExpression challengePattern(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$"));
    if (!challenge.isEmpty()) {
        if (!challengePattern.match(challenge).hasMatch())
            return error(request, 400, QStringLiteral("validation_failed"),
                         QStringLiteral("code challenge has to be between 43 and 128 characters"));
        if (method != QLatin1String("s256") && method != QLatin1String("plain"))
            return error(request, 400, QStringLiteral("validation_failed"),
                         QStringLiteral("code challenge method not supported"));
    }
    const bool createUser =
        !body.value(QStringLiteral("create_user")).isBool() || body.value(QStringLiteral("create_user")).toBool();
    bool created = false;
    QString userId;
    {
        QSqlQuery query(m_context.db());
        query.prepare(QStringLiteral("SELECT id, email_confirmed_at, confirmation_sent_at FROM users WHERE email = ?"));
        query.addBindValue(email);
        if (query.exec() && query.next()) {
            userId = query.value(0).toString();
            created = query.value(1).isNull();
            if (!query.value(2).isNull()) {
                const qint64 since = (Timestamps::nowMicros() - query.value(2).toLongLong()) / 1000000;
                const qint64 interval = m_context.options().mailInterval;
                if (since < interval) {
                    return error(request, 429, QStringLiteral("over_email_send_rate_limit"),
                                 QStringLiteral("For security purposes, you can only request this after %1 seconds.")
                                     .arg(interval - std::max<qint64>(since, 0)));
                }
            }
        }
    }
    if (userId.isEmpty()) {
        if (!createUser)
            return error(request, 422, QStringLiteral("otp_disabled"), QStringLiteral("Signups not allowed for otp"));
        bool fresh = false;
        userId = findOrCreateUser(email, QStringLiteral("email"), &fresh);
        created = true;
        if (userId.isEmpty())
            return error(request, 500, QStringLiteral("unexpected_failure"),
                         QStringLiteral("Database error saving new user"));
    }
    const QString kind = created ? QStringLiteral("signup") : QStringLiteral("magiclink");
    const QString code = randomOtp();
    const QString hash = (challenge.isEmpty() ? QString() : QStringLiteral("pkce_")) + tokenHash(email, code);
    const qint64 now = Timestamps::nowMicros();
    QSqlQuery store(m_context.db());
    store.prepare(QStringLiteral("INSERT OR REPLACE INTO one_time_tokens(user_id, kind, otp, token_hash, "
                                 "code_challenge, challenge_method, created_at)"
                                 " VALUES(?, ?, ?, ?, ?, ?, ?)"));
    store.addBindValue(userId);
    store.addBindValue(kind);
    store.addBindValue(code);
    store.addBindValue(hash);
    store.addBindValue(challenge.isEmpty() ? QVariant() : QVariant(challenge));
    store.addBindValue(method.isEmpty() ? QVariant() : QVariant(method));
    store.addBindValue(now);
    if (!store.exec())
        return error(request, 500, QStringLiteral("unexpected_failure"),
                     QStringLiteral("Database error saving the one-time token"));
    const auto queryItems = QueryString::parse(request.rawQuery);
    const QString redirectTo =
        validRedirect(request.hasHeader("redirect_to") ? QString::fromUtf8(request.header("redirect_to"))
                                                       : QueryString::value(queryItems, QStringLiteral("redirect_to")));
    const QString link = withQuery(
        m_context.baseUrl() + QStringLiteral("/auth/v1/verify"),
        {{QStringLiteral("token"), hash}, {QStringLiteral("type"), kind}, {QStringLiteral("redirect_to"), redirectTo}});
    if (const auto& smtp = m_context.options().smtp) {
        // Sent on a worker thread: a slow mail server must not hold up everyone else.
        HttpReply later;
        later.deferred = [this, request, settings = *smtp, mail = SignInMail{email, kind, code, link}, userId,
                          now](auto answer) {
            auto* watcher = new QFutureWatcher<QString>;
            QObject::connect(watcher, &QFutureWatcher<QString>::finished, watcher,
                             [this, watcher, request, kind = mail.kind, userId, now, answer] {
                                 const QString failure = watcher->result();
                                 watcher->deleteLater();
                                 if (!failure.isEmpty()) {
                                     std::fprintf(stderr, "trov-server: %s mail not sent: %s\n", qPrintable(kind),
                                                  qPrintable(failure));
                                     // What the hosted auth service answers when its mail server fails; the send
                                     // interval does not start, so the user can ask again at once.
                                     answer(error(request, 500, QStringLiteral("unexpected_failure"),
                                                  kind == u"signup"
                                                      ? QStringLiteral("Error sending confirmation email")
                                                      : QStringLiteral("Error sending magic link email")));
                                     return;
                                 }
                                 std::fprintf(stderr, "trov-server: %s mail sent\n", qPrintable(kind));
                                 noteMailSent(userId, now);
                                 answer(HttpReply::json(200, QJsonObject{}));
                             });
            watcher->setFuture(QtConcurrent::run([settings, mail] { return MailSender::send(settings, mail); }));
        };
        return later;
    }
    writeOutbox(QJsonObject{{QStringLiteral("email"), email},
                            {QStringLiteral("type"), kind},
                            {QStringLiteral("otp"), code},
                            {QStringLiteral("link"), link},
                            {QStringLiteral("created_at"), Timestamps::formatAuth(now)}});
    noteMailSent(userId, now);
    return HttpReply::json(200, QJsonObject{});
}

void AuthEndpoints::noteMailSent(const QString& userId, qint64 now)
{
    QSqlQuery sent(m_context.db());
    sent.prepare(QStringLiteral("UPDATE users SET confirmation_sent_at = ? WHERE id = ?"));
    sent.addBindValue(now);
    sent.addBindValue(userId);
    sent.exec();
}

QString AuthEndpoints::newRefreshToken(const QString& sessionId, const QString& userId)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString token;
    for (int i = 0; i < 12; ++i) token += QLatin1Char(alphabet[randomNumber() % 36]);
    QSqlQuery query(m_context.db());
    query.prepare(
        QStringLiteral("INSERT INTO refresh_tokens(token, session_id, user_id, created_at) VALUES(?, ?, ?, ?)"));
    query.addBindValue(token);
    query.addBindValue(sessionId);
    query.addBindValue(userId);
    query.addBindValue(Timestamps::nowMicros());
    query.exec();
    return token;
}

QJsonObject AuthEndpoints::createSession(const QString& userId, const QString& method)
{
    const QString sessionId = newUuid();
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral("INSERT INTO sessions(id, user_id, created_at) VALUES(?, ?, ?)"));
    query.addBindValue(sessionId);
    query.addBindValue(userId);
    query.addBindValue(Timestamps::nowMicros());
    query.exec();
    markSignedIn(userId);
    return sessionJson(userId, sessionId, newRefreshToken(sessionId, userId), method);
}

QJsonObject AuthEndpoints::sessionJson(const QString& userId, const QString& sessionId, const QString& refreshToken,
                                       const QString& method)
{
    const QJsonObject user = userJson(userId).value_or(QJsonObject{});
    const qint64 now = m_context.issueTime();
    const qint64 expiresAt = now + m_context.options().jwtExpiry;
    const QJsonObject claims{
        {QStringLiteral("iss"), m_context.baseUrl() + QStringLiteral("/auth/v1")},
        {QStringLiteral("sub"), userId},
        {QStringLiteral("aud"), QStringLiteral("authenticated")},
        {QStringLiteral("exp"), expiresAt},
        {QStringLiteral("iat"), now},
        {QStringLiteral("email"), user.value(QStringLiteral("email"))},
        {QStringLiteral("phone"), QString()},
        {QStringLiteral("app_metadata"), user.value(QStringLiteral("app_metadata"))},
        {QStringLiteral("user_metadata"), QJsonObject{}},
        {QStringLiteral("role"), QStringLiteral("authenticated")},
        {QStringLiteral("aal"), QStringLiteral("aal1")},
        {QStringLiteral("amr"),
         QJsonArray{QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("timestamp"), now}}}},
        {QStringLiteral("session_id"), sessionId},
        {QStringLiteral("is_anonymous"), false}};
    return QJsonObject{{QStringLiteral("access_token"), QString::fromUtf8(m_context.signAccessToken(claims))},
                       {QStringLiteral("token_type"), QStringLiteral("bearer")},
                       {QStringLiteral("expires_in"), m_context.options().jwtExpiry},
                       {QStringLiteral("expires_at"), expiresAt},
                       {QStringLiteral("refresh_token"), refreshToken},
                       {QStringLiteral("user"), user}};
}

HttpReply AuthEndpoints::verifyPost(const HttpRequest& request)
{
    bool ok = false;
    const QJsonObject body = bodyObject(request, &ok);
    if (!ok)
        return error(request, 400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    const QString type = stringField(body, "type");
    const QString token = stringField(body, "token").trimmed();
    const QString hash = stringField(body, "token_hash");
    const QString email = stringField(body, "email").trimmed().toLower();
    if (token.isEmpty() == hash.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires either a token or a token hash"));
    static const QStringList emailTypes{QStringLiteral("email"),    QStringLiteral("magiclink"),
                                        QStringLiteral("signup"),   QStringLiteral("invite"),
                                        QStringLiteral("recovery"), QStringLiteral("email_change")};
    if (!emailTypes.contains(type))
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires a verification type"));
    QSqlQuery query(m_context.db());
    if (!hash.isEmpty()) {
        if (!email.isEmpty() || body.contains(QStringLiteral("phone")))
            return error(request, 400, QStringLiteral("validation_failed"),
                         QStringLiteral("Only the token_hash and type should be provided"));
        query.prepare(QStringLiteral("SELECT t.user_id, t.kind, t.created_at FROM one_time_tokens t WHERE t.token_hash "
                                     "= ? OR t.token_hash = ?"));
        query.addBindValue(hash);
        query.addBindValue(QStringLiteral("pkce_") + hash);
    } else {
        if (!validEmail(email))
            return error(request, 422, QStringLiteral("validation_failed"), QStringLiteral("Invalid email format"));
        if (!m_verifyPerAddress.take(email)) return overRequestLimit(request);
        query.prepare(QStringLiteral("SELECT t.user_id, t.kind, t.created_at, t.otp, t.attempts FROM one_time_tokens t"
                                     " JOIN users u ON u.id = t.user_id WHERE u.email = ?"));
        query.addBindValue(email);
    }
    bool found = query.exec() && query.next();
    if (found && hash.isEmpty()) {
        const QByteArray stored = query.value(3).toString().toUtf8();
        const QByteArray given = token.toUtf8();
        if (stored.size() != given.size()
            || CRYPTO_memcmp(stored.constData(), given.constData(), size_t(stored.size())) != 0) {
            // A wrong guess counts against the code; after a few the code is gone for good.
            const QString owner = query.value(0).toString();
            const int attempts = query.value(4).toInt() + 1;
            query.finish();
            QSqlQuery count(m_context.db());
            count.prepare(attempts >= maxCodeAttempts
                              ? QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ?")
                              : QStringLiteral("UPDATE one_time_tokens SET attempts = attempts + 1 WHERE user_id = ?"));
            count.addBindValue(owner);
            count.exec();
            found = false;
        }
    }
    const QString userId = found ? query.value(0).toString() : QString();
    const QString kind = found ? query.value(1).toString() : QString();
    const bool fresh =
        found && Timestamps::nowMicros() - query.value(2).toLongLong() <= m_context.options().otpExpiry * 1000000;
    const bool typeFits = type == QLatin1String("email") || type == kind;
    if (!found || !fresh || !typeFits)
        return error(request, 403, QStringLiteral("otp_expired"), QStringLiteral("Token has expired or is invalid"));
    QSqlQuery consume(m_context.db());
    consume.prepare(QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ?"));
    consume.addBindValue(userId);
    consume.exec();
    return HttpReply::json(200, createSession(userId, QStringLiteral("otp")));
}

HttpReply AuthEndpoints::verifyGet(const HttpRequest& request)
{
    const auto items = QueryString::parse(request.rawQuery);
    const QString token = QueryString::value(items, QStringLiteral("token"));
    const QString type = QueryString::value(items, QStringLiteral("type"));
    if (token.isEmpty() || type.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires a token and a type"));
    const QString redirectTo = validRedirect(QueryString::value(items, QStringLiteral("redirect_to")));
    const bool pkceFlow = token.startsWith(QLatin1String("pkce_"));
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral("SELECT user_id, kind, created_at, code_challenge, challenge_method FROM "
                                 "one_time_tokens WHERE token_hash = ?"));
    query.addBindValue(token);
    const bool found = query.exec() && query.next();
    const bool fresh =
        found && Timestamps::nowMicros() - query.value(2).toLongLong() <= m_context.options().otpExpiry * 1000000;
    const bool typeFits = found && (type == QLatin1String("email") || type == query.value(1).toString());
    if (!found || !fresh || !typeFits) {
        const QList<QPair<QString, QString>> problem{
            {QStringLiteral("error"), QStringLiteral("access_denied")},
            {QStringLiteral("error_code"), QStringLiteral("otp_expired")},
            {QStringLiteral("error_description"), QStringLiteral("Email link is invalid or has expired")}};
        QList<QPair<QString, QString>> fragment = problem;
        fragment.append({QStringLiteral("sb"), QString()});
        const QString base = pkceFlow ? withQuery(redirectTo, problem) : redirectTo;
        return redirect(303, withFragment(base, QueryString::encodeSorted(fragment)));
    }
    const QString userId = query.value(0).toString();
    const QString kind = query.value(1).toString();
    const QString challenge = query.value(3).toString();
    const QString method = query.value(4).toString();
    QSqlQuery consume(m_context.db());
    consume.prepare(QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ?"));
    consume.addBindValue(userId);
    consume.exec();
    if (pkceFlow) {
        const QString code = newUuid();
        QSqlQuery flow(m_context.db());
        flow.prepare(QStringLiteral(
            "INSERT INTO flow_states(auth_code, user_id, code_challenge, challenge_method, provider, created_at)"
            " VALUES(?, ?, ?, ?, ?, ?)"));
        flow.addBindValue(code);
        flow.addBindValue(userId);
        flow.addBindValue(challenge);
        flow.addBindValue(method);
        flow.addBindValue(QStringLiteral("email"));
        flow.addBindValue(Timestamps::nowMicros());
        flow.exec();
        markSignedIn(userId);
        return redirect(303, withQuery(redirectTo, {{QStringLiteral("code"), code}}));
    }
    const QJsonObject session = createSession(userId, QStringLiteral("otp"));
    const QByteArray fragment = sessionFragment(session, {{QStringLiteral("type"), kind}});
    return redirect(303, withFragment(redirectTo, fragment));
}

HttpReply AuthEndpoints::token(const HttpRequest& request)
{
    const QString grant = QueryString::value(QueryString::parse(request.rawQuery), QStringLiteral("grant_type"));
    bool ok = false;
    const QJsonObject body = bodyObject(request, &ok);
    if (!ok)
        return error(request, 400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    if (grant == QLatin1String("refresh_token")) return refresh(request, body);
    if (grant == QLatin1String("pkce")) return pkce(request, body);
    return error(request, 400, QStringLiteral("invalid_credentials"), QStringLiteral("unsupported_grant_type"));
}

HttpReply AuthEndpoints::refresh(const HttpRequest& request, const QJsonObject& body)
{
    const QString token = stringField(body, "refresh_token");
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9]{12}$"));
    if (!shape.match(token).hasMatch())
        return error(request, 400, QStringLiteral("validation_failed"), QStringLiteral("Refresh token is not valid"));
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral("SELECT session_id, user_id, revoked_at, child FROM refresh_tokens WHERE token = ?"));
    query.addBindValue(token);
    if (!query.exec() || !query.next())
        return error(request, 400, QStringLiteral("refresh_token_not_found"),
                     QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    const QString sessionId = query.value(0).toString();
    const QString userId = query.value(1).toString();
    const bool revoked = !query.value(2).isNull();
    const qint64 revokedAt = query.value(2).toLongLong();
    const QString child = query.value(3).toString();
    QSqlQuery session(m_context.db());
    session.prepare(QStringLiteral("SELECT 1 FROM sessions WHERE id = ?"));
    session.addBindValue(sessionId);
    if (!session.exec() || !session.next())
        return error(request, 400, QStringLiteral("session_not_found"),
                     QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
    if (!userJson(userId))
        return error(request, 400, QStringLiteral("session_not_found"),
                     QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
    if (revoked) {
        // A lost answer: the token's direct successor is still the active one
        // and the reuse interval (10 s) has not passed, so hand it out again.
        QSqlQuery successor(m_context.db());
        successor.prepare(QStringLiteral("SELECT revoked_at FROM refresh_tokens WHERE token = ?"));
        successor.addBindValue(child);
        const bool active = successor.exec() && successor.next() && successor.value(0).isNull();
        if (active && Timestamps::nowMicros() - revokedAt <= 10 * 1000000LL)
            return HttpReply::json(200, sessionJson(userId, sessionId, child, QStringLiteral("token_refresh")));
        QSqlQuery revokeFamily(m_context.db());
        revokeFamily.prepare(QStringLiteral("DELETE FROM sessions WHERE id = ?"));
        revokeFamily.addBindValue(sessionId);
        revokeFamily.exec();
        return error(request, 400, QStringLiteral("refresh_token_already_used"),
                     QStringLiteral("Invalid Refresh Token: Already Used"));
    }
    const QString next = newRefreshToken(sessionId, userId);
    QSqlQuery revoke(m_context.db());
    revoke.prepare(QStringLiteral("UPDATE refresh_tokens SET revoked_at = ?, child = ? WHERE token = ?"));
    revoke.addBindValue(Timestamps::nowMicros());
    revoke.addBindValue(next);
    revoke.addBindValue(token);
    revoke.exec();
    HttpReply reply = HttpReply::json(200, sessionJson(userId, sessionId, next, QStringLiteral("token_refresh")));
    reply.header("sb-auth-user-id", userId.toUtf8());
    reply.header("sb-auth-session-id", sessionId.toUtf8());
    return reply;
}

HttpReply AuthEndpoints::pkce(const HttpRequest& request, const QJsonObject& body)
{
    const QString code = stringField(body, "auth_code");
    const QString verifier = stringField(body, "code_verifier");
    if (code.isEmpty() || verifier.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    QSqlQuery query(m_context.db());
    query.prepare(QStringLiteral(
        "SELECT user_id, code_challenge, challenge_method, provider, created_at FROM flow_states WHERE auth_code = ?"));
    query.addBindValue(code);
    if (!query.exec() || !query.next())
        return error(request, 404, QStringLiteral("flow_state_not_found"),
                     QStringLiteral("invalid flow state, no valid flow state found"));
    const QString userId = query.value(0).toString();
    const QString challenge = query.value(1).toString();
    const QString method = query.value(2).toString();
    const QString provider = query.value(3).toString();
    const qint64 createdAt = query.value(4).toLongLong();
    if (Timestamps::nowMicros() - createdAt > m_context.options().flowStateExpiry * 1000000)
        return error(request, 422, QStringLiteral("flow_state_expired"),
                     QStringLiteral("invalid flow state, flow state has expired"));
    if (!challengeMatches(method, challenge, verifier))
        return error(request, 400, QStringLiteral("bad_code_verifier"),
                     QStringLiteral("code challenge does not match previously saved code verifier"));
    QSqlQuery consume(m_context.db());
    consume.prepare(QStringLiteral("DELETE FROM flow_states WHERE auth_code = ?"));
    consume.addBindValue(code);
    consume.exec();
    return HttpReply::json(
        200,
        createSession(userId, provider == QLatin1String("email") ? QStringLiteral("otp") : QStringLiteral("oauth")));
}

std::optional<HttpReply> AuthEndpoints::checkUserToken(const HttpRequest& request, const Caller& caller,
                                                       bool requireSession)
{
    const QByteArray authorization = request.header("authorization");
    if (!authorization.startsWith("Bearer ") || authorization.size() <= 7)
        return error(request, 401, QStringLiteral("no_authorization"),
                     QStringLiteral("This endpoint requires a valid Bearer token"));
    switch (caller.problem) {
    case Caller::Problem::None: break;
    case Caller::Problem::Revoked:
        return error(request, 403, QStringLiteral("user_not_found"),
                     QStringLiteral("User from sub claim in JWT does not exist"));
    case Caller::Problem::Expired:
        return error(
            request, 403, QStringLiteral("bad_jwt"),
            QStringLiteral(
                "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"));
    default:
        return error(request, 403, QStringLiteral("bad_jwt"),
                     QStringLiteral("invalid JWT: unable to parse or verify signature, token is malformed"));
    }
    if (!caller.principal.isUser() || !Tables::isCanonicalUuid(caller.principal.userId))
        return error(request, 400, QStringLiteral("bad_jwt"),
                     QStringLiteral("invalid claim: sub claim must be a UUID"));
    if (!userJson(caller.principal.userId))
        return error(request, 403, QStringLiteral("user_not_found"),
                     QStringLiteral("User from sub claim in JWT does not exist"));
    if (requireSession) {
        QSqlQuery session(m_context.db());
        session.prepare(QStringLiteral("SELECT 1 FROM sessions WHERE id = ?"));
        session.addBindValue(caller.principal.sessionId);
        if (!session.exec() || !session.next())
            return error(request, 403, QStringLiteral("session_not_found"),
                         QStringLiteral("Session from session_id claim in JWT does not exist"));
    }
    return std::nullopt;
}

HttpReply AuthEndpoints::user(const HttpRequest& request, const Caller& caller)
{
    if (auto problem = checkUserToken(request, caller, true)) return *problem;
    return HttpReply::json(200, *userJson(caller.principal.userId));
}

HttpReply AuthEndpoints::logout(const HttpRequest& request, const Caller& caller)
{
    if (auto problem = checkUserToken(request, caller, true)) return *problem;
    const QString scope = QueryString::value(QueryString::parse(request.rawQuery), QStringLiteral("scope"));
    QSqlQuery query(m_context.db());
    if (scope.isEmpty() || scope == QLatin1String("global")) {
        query.prepare(QStringLiteral("DELETE FROM sessions WHERE user_id = ?"));
        query.addBindValue(caller.principal.userId);
    } else if (scope == QLatin1String("local")) {
        query.prepare(QStringLiteral("DELETE FROM sessions WHERE id = ?"));
        query.addBindValue(caller.principal.sessionId);
    } else if (scope == QLatin1String("others")) {
        query.prepare(QStringLiteral("DELETE FROM sessions WHERE user_id = ? AND id <> ?"));
        query.addBindValue(caller.principal.userId);
        query.addBindValue(caller.principal.sessionId);
    } else {
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Unsupported logout scope \"%1\"").arg(scope));
    }
    query.exec();
    QSqlQuery orphans(m_context.db());
    orphans.exec(QStringLiteral("DELETE FROM refresh_tokens WHERE session_id NOT IN (SELECT id FROM sessions)"));
    return HttpReply::empty(204);
}

HttpReply AuthEndpoints::authorize(const HttpRequest& request)
{
    const auto items = QueryString::parse(request.rawQuery);
    const QString provider = QueryString::value(items, QStringLiteral("provider"));
    // The consent stand-in signs anyone in as anyone: it exists for tests alone. Otherwise
    // the provider is answered as a project answers one it has not enabled.
    if (provider != QLatin1String("google") || !m_context.options().testHooks)
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Unsupported provider: provider is not enabled"));
    const QString redirectTo = validRedirect(QueryString::value(items, QStringLiteral("redirect_to")));
    const QString challenge = QueryString::value(items, QStringLiteral("code_challenge"));
    const QString method = QueryString::value(items, QStringLiteral("code_challenge_method")).toLower();
    // Stand-in for the provider's consent step: the account is the one named
    // by "login_hint", else a fixed local Google account, and consent is given at once.
    QString email = QueryString::value(items, QStringLiteral("login_hint")).trimmed().toLower();
    if (!validEmail(email)) email = QStringLiteral("google-user@trov.test");
    bool created = false;
    const QString userId = findOrCreateUser(email, QStringLiteral("google"), &created);
    if (userId.isEmpty())
        return error(request, 500, QStringLiteral("unexpected_failure"),
                     QStringLiteral("Database error saving new user"));
    if (!challenge.isEmpty()) {
        const QString code = newUuid();
        QSqlQuery flow(m_context.db());
        flow.prepare(QStringLiteral(
            "INSERT INTO flow_states(auth_code, user_id, code_challenge, challenge_method, provider, created_at)"
            " VALUES(?, ?, ?, ?, ?, ?)"));
        flow.addBindValue(code);
        flow.addBindValue(userId);
        flow.addBindValue(challenge);
        flow.addBindValue(method.isEmpty() ? QStringLiteral("s256") : method);
        flow.addBindValue(provider);
        flow.addBindValue(Timestamps::nowMicros());
        flow.exec();
        markSignedIn(userId);
        return redirect(302, withQuery(redirectTo, {{QStringLiteral("code"), code}}));
    }
    const QJsonObject session = createSession(userId, QStringLiteral("oauth"));
    const QByteArray fragment =
        sessionFragment(session, {{QStringLiteral("provider_token"), QStringLiteral("local-google-token")}});
    return redirect(302, withFragment(redirectTo, fragment));
}
