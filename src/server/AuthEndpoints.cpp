/*
 * Answers the auth requests: handle() picks a method by path and verb. A sign-in runs in stages
 * kept in AuthStore: otp() stores a code and mails it, verifyPost() or verifyGet() redeems it, and
 * the result is a session or, for a link with a code challenge, a flow code that pkce() trades for
 * a session. refresh() later rotates the session's refresh token. sessionJson() builds the session
 * answers, error() shapes failures for the API version the client names, and redirect targets pass
 * validRedirect() before use.
 */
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
    // toInteger() keeps the expiry as plain digits: 1234567890 would come out as 1.23457e+09 if
    // formatted as a double. The order of this list does not matter, as encodeSorted() sets it.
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

quint32 randomNumber()
{
    quint32 value = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

// Six digits with leading zeros: a random number ending in 000042 gives "000042". The code is text
// from here on, because as a number it would lose the zeros.
QString randomOtp() { return QStringLiteral("%1").arg(randomNumber() % 1000000, 6, 10, QLatin1Char('0')); }

// SHA-224 over the address followed by the code, as 56 hex digits. The address must be spelled the
// same way each time, which is why otp() trims and lower-cases it first.
QString tokenHash(const QString& email, const QString& otp)
{
    return QString::fromLatin1(QCryptographicHash::hash((email + otp).toUtf8(), QCryptographicHash::Sha224).toHex());
}

bool validEmail(const QString& email)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    return pattern.match(email).hasMatch();
}

// An empty body counts as {}, so a request without one fails later on its missing fields, not as
// bad JSON. Broken JSON or an array sets *ok to false and returns an empty object; callers must
// look at *ok first.
QJsonObject bodyObject(const HttpRequest& request, bool* ok)
{
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(request.body.isEmpty() ? QByteArray("{}") : request.body, &parseError);
    *ok = document.isObject();
    return document.object();
}

// A field that is missing or not a string reads as empty, so callers test for emptiness only.
QString stringField(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

HttpReply redirect(int status, const QString& location)
{
    HttpReply reply = HttpReply::empty(status);
    reply.header("Location", location.toUtf8());
    return reply;
}

// Adds the items to whatever query the base address already has and leaves its fragment in place.
QString withQuery(const QString& base, const QList<QPair<QString, QString>>& items)
{
    QUrl url(base);
    QUrlQuery query(url);
    // Values are encoded before they are added because QUrlQuery leaves a "+" as it is, and many
    // readers take that for a space. A value "a&b+c" goes in as a%26b%2Bc and remains one item.
    for (const auto& [key, value] : items) query.addQueryItem(key, QString::fromUtf8(QUrl::toPercentEncoding(value)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

// Replaces a fragment the address already has, as an address can hold only one: "x#a" with "b=1"
// gives "x#b=1".
QString withFragment(const QString& base, const QByteArray& fragment)
{
    QString url = base;
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    if (hash >= 0) url.truncate(hash);
    return url + QLatin1Char('#') + QString::fromLatin1(fragment);
}

// Checks a PKCE verifier against the challenge stored at the start of the flow. With "plain" the
// two are equal; any other method is treated as s256, where the challenge is the SHA-256 of the
// verifier.
bool challengeMatches(const QString& method, const QString& challenge, const QString& verifier)
{
    if (method == QLatin1String("plain")) return challenge == verifier;
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    // 32 digest bytes make 44 base64 characters, the last of them "=". Challenges use the URL
    // alphabet without padding, 43 characters, so both options are needed for the texts to match.
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        == challenge;
}

} // namespace

// Keeps a reference, so the context must outlive this object.
AuthEndpoints::AuthEndpoints(ServerContext& context)
    : m_context(context)
{
}

// The path is matched exactly and without a leading slash. A known path with the wrong verb falls
// through to the same 404 as an unknown one.
HttpReply AuthEndpoints::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    const QByteArray& method = request.method;
    if (path == QLatin1String("otp") && method == "POST") {
        // The limit is charged before the body is read, so malformed requests use it up as well.
        if (auto refused = spend(request, otpPerClient, request.client)) return *refused;
        return otp(request);
    }
    if (path == QLatin1String("verify") && (method == "POST" || method == "GET")) {
        // GET and POST draw on one allowance per client, so switching between them gains no extra
        // tries.
        if (auto refused = spend(request, verifyPerClient, request.client)) return *refused;
        return method == "POST" ? verifyPost(request) : verifyGet(request);
    }
    if (path == QLatin1String("token") && method == "POST") return token(request);
    if (path == QLatin1String("user") && method == "GET") return user(request, caller);
    if (path == QLatin1String("logout") && method == "POST") return logout(request, caller);
    if (path == QLatin1String("authorize") && method == "GET") return authorize(request);
    if (path == QLatin1String("settings") && method == "GET") return settings();
    return error(request, 404, QStringLiteral("not_found"), QStringLiteral("Not Found"));
}

// Writes a failure in one of two body shapes. From API version 2024-01-01 on, "code" is the
// error's name; before that, "code" is the HTTP status and the name is in "error_code". The
// x-sb-error-code header carries the name in both.
HttpReply AuthEndpoints::error(const HttpRequest& request, int status, const QString& code,
                               const QString& message) const
{
    HttpReply reply;
    // Dates written year first sort as text in time order, so comparing bytes is enough. An empty
    // value sorts before the date and gets the older shape.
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

// Takes one unit from the bucket for this key. Nothing returned means the request may go on;
// otherwise the caller must return the reply it gets. A failing database refuses the request with
// 500 instead of letting it pass uncounted.
std::optional<HttpReply> AuthEndpoints::spend(const HttpRequest& request, const LimitStore::Bucket& bucket,
                                              const QString& key)
{
    const auto taken = m_context.limits().take(bucket, key);
    if (!taken) return databaseError(request, taken.error(), QStringLiteral("Database error"));
    if (!taken.value()) return overRequestLimit(request);
    return std::nullopt;
}

// "*" stands for any run of characters other than "/" and "."; "**" for any run at all.
static bool globMatches(const QString& pattern, const QString& text)
{
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('*')) {
            const bool twice = i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('*');
            expression += twice ? QStringLiteral(".*") : QStringLiteral("[^/.]*");
            // Skips the second star of a pair, which would otherwise be translated again as a
            // single one.
            i += twice ? 1 : 0;
        } else {
            expression += QRegularExpression::escape(pattern.at(i));
        }
    }
    // The pattern has to cover the whole text. Without the anchors an allowed address inside a
    // longer one would be enough.
    return QRegularExpression(QRegularExpression::anchoredPattern(expression)).match(text).hasMatch();
}

// Accepts an address of this server itself, the program's callback, a loopback address when test
// hooks are on, or a match in the configured allow list. The tests run in that order and the first
// match decides.
bool AuthEndpoints::allowedRedirect(const QUrl& url) const
{
    const QUrl site(m_context.baseUrl());
    // port(80) fills in 80 when no port is written, so an http address with ":80" equals the same
    // address without it.
    if (url.scheme() == site.scheme() && url.host() == site.host() && url.port(80) == site.port(80)) return true;
    // The program's own sign-in callback.
    if (url.scheme() == QLatin1String("quorrel") && url.host() == QLatin1String("auth-callback") && url.port() == -1
        && (url.path().isEmpty() || url.path() == QLatin1String("/")))
        return true;
    // Loopback callbacks on any port are for tests only: the implicit flow would hand the
    // tokens to whatever listens there.
    const QHostAddress host(url.host());
    // QHostAddress reads numeric addresses only. A name such as "localhost" gives a null host and
    // is not accepted by this rule.
    if (m_context.options().testHooks && !host.isNull() && host.isLoopback()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        return true;
    // The patterns see the encoded address with its query but without its fragment, so they have
    // to be written in encoded form.
    const QString withoutFragment = url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    for (const QString& pattern : m_context.options().redirectAllow) {
        if (globMatches(pattern, withoutFragment)) return true;
    }
    return false;
}

// Returns the address to redirect to: the requested one when it passes every test, else the
// server's own base address. Callers get no error, so a refused target shows only in where the
// browser ends up.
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
    // Hands back the encoded form of the parsed address, so what goes into the Location header is
    // what was checked.
    return url.toString(QUrl::FullyEncoded);
}

// Builds the account's public JSON from its stored record. Nothing is returned both for an unknown
// account and for a failed lookup; the second is logged here, as the caller cannot tell them
// apart.
std::optional<QJsonObject> AuthEndpoints::userJson(const QString& userId)
{
    const auto found = m_context.auth().user(userId);
    if (!found) {
        logFailure(found.error());
        return std::nullopt;
    }
    if (!found.value()) return std::nullopt;
    const AuthStore::User& record = *found.value();
    const QString& email = record.email;
    const QString& provider = record.provider;
    auto time = [](qint64 micros) { return Timestamps::formatAuth(micros); };
    QJsonObject user{{QStringLiteral("id"), userId},
                     {QStringLiteral("aud"), QStringLiteral("authenticated")},
                     {QStringLiteral("role"), QStringLiteral("authenticated")},
                     {QStringLiteral("email"), email}};
    // Times that are not set are left out rather than sent as null. An account that never
    // confirmed its address has neither email_confirmed_at nor confirmed_at.
    if (record.emailConfirmedAt) user.insert(QStringLiteral("email_confirmed_at"), time(*record.emailConfirmedAt));
    user.insert(QStringLiteral("phone"), QString());
    if (record.confirmationSentAt)
        user.insert(QStringLiteral("confirmation_sent_at"), time(*record.confirmationSentAt));
    if (record.emailConfirmedAt) user.insert(QStringLiteral("confirmed_at"), time(*record.emailConfirmedAt));
    if (record.lastSignInAt) user.insert(QStringLiteral("last_sign_in_at"), time(*record.lastSignInAt));
    user.insert(
        QStringLiteral("app_metadata"),
        QJsonObject{{QStringLiteral("provider"), provider}, {QStringLiteral("providers"), QJsonArray{provider}}});
    user.insert(QStringLiteral("user_metadata"), QJsonObject{});
    // A version 5 UUID is computed from the user id and the provider's name, so the identity id
    // comes out the same on every call. last_sign_in_at falls back to the creation time here,
    // while the field of that name on the user is omitted.
    const QJsonObject identity{
        {QStringLiteral("identity_id"), QUuid::createUuidV5(QUuid(userId), provider).toString(QUuid::WithoutBraces)},
        {QStringLiteral("id"), userId},
        {QStringLiteral("user_id"), userId},
        {QStringLiteral("identity_data"),
         QJsonObject{{QStringLiteral("email"), email},
                     {QStringLiteral("email_verified"), record.emailConfirmedAt.has_value()},
                     {QStringLiteral("phone_verified"), false},
                     {QStringLiteral("sub"), userId}}},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("last_sign_in_at"), time(record.lastSignInAt.value_or(record.createdAt))},
        {QStringLiteral("created_at"), time(record.createdAt)},
        {QStringLiteral("updated_at"), time(record.updatedAt)},
        {QStringLiteral("email"), email}};
    user.insert(QStringLiteral("identities"), QJsonArray{identity});
    user.insert(QStringLiteral("created_at"), time(record.createdAt));
    user.insert(QStringLiteral("updated_at"), time(record.updatedAt));
    user.insert(QStringLiteral("is_anonymous"), false);
    return user;
}

void AuthEndpoints::logFailure(const QString& error) const
{
    std::fprintf(stderr, "trov-server: database: %s\n", qPrintable(error));
}

// The database's own text goes to the log only; the client gets the general message with status
// 500.
HttpReply AuthEndpoints::databaseError(const HttpRequest& request, const QString& error,
                                       const QString& message) const
{
    logFailure(error);
    return this->error(request, 500, QStringLiteral("unexpected_failure"), message);
}



// Appends one mail as a line of JSON. The result is true only when the whole line was written and
// flushed.
bool AuthEndpoints::writeOutbox(const QJsonObject& mail)
{
    const QString path = m_context.options().dataDir + QStringLiteral("/outbox.jsonl");
    QFile file(path);
    if (!file.open(QIODevice::Append)) return false;
    // The access rights are set before the line is written, as it holds a working code and link.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and each line is one mail.
    const QByteArray line = QJsonDocument(mail).toJson(QJsonDocument::Compact) + '\n';
    const bool written = file.write(line) == line.size() && file.flush();
    // The code, the link and the address stay in the outbox; the log only notes the event.
    std::fprintf(stderr, "trov-server: %s mail written to the outbox\n", qPrintable(stringField(mail, "type")));
    return written;
}

// Starts a sign-in by e-mail. The request is validated, the account found or created, a code
// stored, and the mail sent over SMTP or, without SMTP settings, put in the outbox. The validation
// and the send interval come first, so a refused request neither makes an account nor stores a new
// code.
HttpReply AuthEndpoints::otp(const HttpRequest& request)
{
    bool ok = false;
    const QJsonObject body = bodyObject(request, &ok);
    if (!ok)
        return error(request, 400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    // Trimmed and lower-cased as in verifyPost(), so that both look up the same account however
    // the user typed the address.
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
    // Either both fields are given or neither: a challenge without its method could not be checked
    // later, and a method alone has nothing to check.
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
    // Creating accounts is the default. Only an explicit false turns it off; a missing field or a
    // value such as "false" in quotes counts as true.
    const bool createUser =
        !body.value(QStringLiteral("create_user")).isBool() || body.value(QStringLiteral("create_user")).toBool();
    bool created = false;
    QString userId;
    const auto existing = m_context.auth().userByEmail(email);
    if (!existing) return databaseError(request, existing.error(), QStringLiteral("Database error finding user"));
    if (const auto& user = existing.value()) {
        userId = user->id;
        // An account whose address was never confirmed is treated as new again, so a repeated
        // request sends another signup mail and not a magic link.
        created = !user->emailConfirmedAt;
        if (user->confirmationSentAt) {
            // Microseconds become whole seconds. With an interval of 60 and a mail sent 20 seconds
            // ago, the user is told to wait 40. If the clock was set back and since is negative,
            // max() keeps the stated wait at 60.
            const qint64 since = (Timestamps::nowMicros() - *user->confirmationSentAt) / 1000000;
            const qint64 interval = m_context.options().mailInterval;
            if (since < interval) {
                return error(request, 429, QStringLiteral("over_email_send_rate_limit"),
                             QStringLiteral("For security purposes, you can only request this after %1 seconds.")
                                 .arg(interval - std::max<qint64>(since, 0)));
            }
        }
    }
    // An id found above skips this block, so create_user false still lets existing accounts sign
    // in.
    if (userId.isEmpty()) {
        if (!createUser)
            return error(request, 422, QStringLiteral("otp_disabled"), QStringLiteral("Signups not allowed for otp"));
        const auto account = m_context.auth().findOrCreateUser(email, QStringLiteral("email"));
        if (!account)
            return databaseError(request, account.error(), QStringLiteral("Database error saving new user"));
        userId = account->id;
        created = true;
    }
    const QString kind = created ? QStringLiteral("signup") : QStringLiteral("magiclink");
    const QString code = randomOtp();
    // The prefix marks a code that was requested with a challenge. verifyGet() sees only the token
    // from the link and chooses the flow by it.
    const QString hash = (challenge.isEmpty() ? QString() : QStringLiteral("pkce_")) + tokenHash(email, code);
    const qint64 now = Timestamps::nowMicros();
    // Stored before the mail goes out, so a code that reaches the user can already be looked up.
    const auto stored = m_context.auth().storeCode(AuthStore::Code{userId, kind, code, hash, challenge, method, now});
    if (!stored)
        return databaseError(request, stored.error(), QStringLiteral("Database error saving the one-time token"));
    const auto queryItems = QueryString::parse(request.rawQuery);
    // A redirect_to header wins over the query item, even when it is empty. An unacceptable target
    // turns into the base address here, before it is put into the mail.
    const QString redirectTo =
        validRedirect(request.hasHeader("redirect_to") ? QString::fromUtf8(request.header("redirect_to"))
                                                       : QueryString::value(queryItems, QStringLiteral("redirect_to")));
    // The link carries the hash, not the six digits. Its type must stay equal to the stored kind,
    // or verifyGet() will reject it unless it says "email".
    const QString link = withQuery(
        m_context.baseUrl() + QStringLiteral("/auth/v1/verify"),
        {{QStringLiteral("token"), hash}, {QStringLiteral("type"), kind}, {QStringLiteral("redirect_to"), redirectTo}});
    if (const auto& smtp = m_context.options().smtp) {
        // Sent on a worker thread: a slow mail server must not hold up everyone else.
        HttpReply later;
        // The lambda runs after otp() has returned, so request, settings and mail are held as
        // copies. Only this is a plain pointer: the object has to live until the answer is given.
        later.deferred = [this, request, settings = *smtp, mail = SignInMail{email, kind, code, link}, userId,
                          now](auto answer) {
            auto* watcher = new QFutureWatcher<QString>;
            // Connected before setFuture() below, so a send that finishes at once is not missed.
            // The watcher is also the context object, which makes the handler run in the watcher's
            // thread and not on the worker.
            QObject::connect(watcher, &QFutureWatcher<QString>::finished, watcher,
                             [this, watcher, request, kind = mail.kind, userId, now, answer] {
                                 const QString failure = watcher->result();
                                 // deleteLater() is used because the watcher is still emitting the
                                 // signal that led here.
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
                                 // Passes the time at which the code was made, so the time spent
                                 // sending counts toward the interval.
                                 noteMailSent(userId, now);
                                 answer(HttpReply::json(200, QJsonObject{}));
                             });
            // The worker gets only its own copies and touches neither this object nor the
            // database. An empty string from send() means success.
            watcher->setFuture(QtConcurrent::run([settings, mail] { return MailSender::send(settings, mail); }));
        };
        return later;
    }
    // Without SMTP settings the outbox line is the delivery; it holds both the digits and the
    // link, so either way of signing in can be used from it.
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
    // The mail is out: a failure here only shortens the interval before the next one.
    if (const auto noted = m_context.auth().noteMailSent(userId, now); !noted) logFailure(noted.error());
}



// Builds the session answer around a newly signed access token. It stores nothing: the session and
// refresh token must already exist. method is recorded in the token's "amr" claim as the way the
// user signed in.
QJsonObject AuthEndpoints::sessionJson(const QString& userId, const QString& sessionId, const QString& refreshToken,
                                       const QString& method)
{
    const QJsonObject user = userJson(userId).value_or(QJsonObject{});
    const qint64 now = m_context.issueTime();
    // One value serves the token's "exp" and the answer's expires_at, so they cannot differ. An
    // issue time of 1000 with jwtExpiry 3600 gives 4600 in both.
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

// Redeems a code sent as JSON, either the digits together with the address or a token hash alone.
// The code is looked up first, then tested for age and type, and only then redeemed.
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
    // The two are equal when both are empty or both are given, and either case is refused.
    if (token.isEmpty() == hash.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires either a token or a token hash"));
    static const QStringList emailTypes{QStringLiteral("email"),    QStringLiteral("magiclink"),
                                        QStringLiteral("signup"),   QStringLiteral("invite"),
                                        QStringLiteral("recovery"), QStringLiteral("email_change")};
    if (!emailTypes.contains(type))
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires a verification type"));
    AuthStore& auth = m_context.auth();
    std::optional<AuthStore::Code> code;
    if (!hash.isEmpty()) {
        if (!email.isEmpty() || body.contains(QStringLiteral("phone")))
            return error(request, 400, QStringLiteral("validation_failed"),
                         QStringLiteral("Only the token_hash and type should be provided"));
        // Tries the hash as given and with the prefix, so a client may send the bare hash of a
        // code that was requested with a challenge.
        const auto found = auth.codeByHash({hash, QStringLiteral("pkce_") + hash});
        if (!found) return databaseError(request, found.error(), QStringLiteral("Database error finding token"));
        code = found.value();
    } else {
        if (!validEmail(email))
            return error(request, 422, QStringLiteral("validation_failed"), QStringLiteral("Invalid email format"));
        // Six digits can be guessed, so tries are also limited per address, whichever client they
        // come from. The lookup by hash has no such limit.
        if (auto refused = spend(request, verifyPerAddress, email)) return *refused;
        const auto found = auth.codeByEmail(email);
        if (!found) return databaseError(request, found.error(), QStringLiteral("Database error finding token"));
        code = found.value();
        const QByteArray stored = code ? code->otp.toUtf8() : QByteArray();
        const QByteArray given = token.toUtf8();
        // CRYPTO_memcmp takes the same time wherever the first difference lies. It reads the same
        // number of bytes from both sides, so the sizes must be compared first.
        if (code
            && (stored.size() != given.size()
                || CRYPTO_memcmp(stored.constData(), given.constData(), size_t(stored.size())) != 0)) {
            // A wrong guess counts against the code; after a few the code is gone for good.
            const auto counted = auth.countWrongGuess(code->userId, code->attempts + 1, maxCodeAttempts);
            if (!counted) return databaseError(request, counted.error(), QStringLiteral("Database error"));
            // Dropping the code makes a wrong guess end in the same answer as an unknown or
            // expired one.
            code.reset();
        }
    }
    // Times are in microseconds and otpExpiry in seconds: 60 allows 60000000. A code of exactly
    // that age is still accepted.
    const bool fresh = code && Timestamps::nowMicros() - code->createdAt <= m_context.options().otpExpiry * 1000000;
    // "email" fits a code of any kind. Other types must equal the stored kind, which otp() sets to
    // "signup" or "magiclink".
    const bool typeFits = type == QLatin1String("email") || (code && type == code->kind);
    if (!code || !fresh || !typeFits)
        return error(request, 403, QStringLiteral("otp_expired"), QStringLiteral("Token has expired or is invalid"));
    // The code is used up in the transaction that opens the session: a failure leaves neither done.
    const auto session = auth.redeemCode(code->userId, code->tokenHash);
    if (!session) return databaseError(request, session.error(), QStringLiteral("Database error granting user"));
    // No error but also no session means the code could not be redeemed after all, for instance
    // because it is no longer there. The client gets the same answer as for an expired one.
    if (!session.value())
        return error(request, 403, QStringLiteral("otp_expired"), QStringLiteral("Token has expired or is invalid"));
    return HttpReply::json(
        200, sessionJson(code->userId, session.value()->id, session.value()->refreshToken, QStringLiteral("otp")));
}

// Handles the link from the mail. The outcome goes to the app by redirect: a PKCE link yields a
// flow code in the query, other links the session's tokens in the fragment. Missing items and
// database errors are answered directly with an error body.
HttpReply AuthEndpoints::verifyGet(const HttpRequest& request)
{
    const auto items = QueryString::parse(request.rawQuery);
    const QString token = QueryString::value(items, QStringLiteral("token"));
    const QString type = QueryString::value(items, QStringLiteral("type"));
    if (token.isEmpty() || type.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Verify requires a token and a type"));
    // Checked again although otp() already did so, because the query can be changed before the
    // link is opened.
    const QString redirectTo = validRedirect(QueryString::value(items, QStringLiteral("redirect_to")));
    const bool pkceFlow = token.startsWith(QLatin1String("pkce_"));
    // The error goes into the fragment in both flows. A PKCE client reads the query, so there it
    // is repeated in the query as well.
    auto invalidLink = [&] {
        const QList<QPair<QString, QString>> problem{
            {QStringLiteral("error"), QStringLiteral("access_denied")},
            {QStringLiteral("error_code"), QStringLiteral("otp_expired")},
            {QStringLiteral("error_description"), QStringLiteral("Email link is invalid or has expired")}};
        QList<QPair<QString, QString>> fragment = problem;
        fragment.append({QStringLiteral("sb"), QString()});
        const QString base = pkceFlow ? withQuery(redirectTo, problem) : redirectTo;
        // withQuery() has to run before withFragment(): a query added after the "#" would be part
        // of the fragment. Status 303 makes the browser fetch the target with GET.
        return redirect(303, withFragment(base, QueryString::encodeSorted(fragment)));
    };
    AuthStore& auth = m_context.auth();
    // Only the exact token is looked up, without the second spelling that verifyPost() tries,
    // since the link already contains the prefix.
    const auto found = auth.codeByHash({token});
    if (!found) return databaseError(request, found.error(), QStringLiteral("Database error finding token"));
    const std::optional<AuthStore::Code>& code = found.value();
    const bool fresh = code && Timestamps::nowMicros() - code->createdAt <= m_context.options().otpExpiry * 1000000;
    const bool typeFits = code && (type == QLatin1String("email") || type == code->kind);
    if (!code || !fresh || !typeFits) return invalidLink();
    if (pkceFlow) {
        // The stored challenge and method move on to the flow, where pkce() checks the verifier
        // against them. No tokens are issued at this point, so the link alone does not sign anyone
        // in.
        const auto flow = auth.redeemCodeForFlow(code->userId, code->tokenHash, code->challenge, code->method);
        if (!flow) return databaseError(request, flow.error(), QStringLiteral("Database error granting user"));
        if (!flow.value()) return invalidLink();
        return redirect(303, withQuery(redirectTo, {{QStringLiteral("code"), *flow.value()}}));
    }
    const auto session = auth.redeemCode(code->userId, code->tokenHash);
    if (!session) return databaseError(request, session.error(), QStringLiteral("Database error granting user"));
    if (!session.value()) return invalidLink();
    const QJsonObject json =
        sessionJson(code->userId, session.value()->id, session.value()->refreshToken, QStringLiteral("otp"));
    // Tokens travel in the fragment because browsers do not send that part to the server of the
    // target page.
    return redirect(303, withFragment(redirectTo, sessionFragment(json, {{QStringLiteral("type"), code->kind}})));
}

// The grant type comes from the query and the rest from the body. The body is parsed first, so
// broken JSON is reported even for an unknown grant type.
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

// Trades a refresh token for a new session answer. A token in use is rotated; one already rotated
// is either answered with its successor, when the client seems to have missed the reply, or taken
// as misuse, which ends the session.
HttpReply AuthEndpoints::refresh(const HttpRequest& request, const QJsonObject& body)
{
    const QString token = stringField(body, "refresh_token");
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9]{12}$"));
    // Tokens of any other form are refused without asking the database.
    if (!shape.match(token).hasMatch())
        return error(request, 400, QStringLiteral("validation_failed"), QStringLiteral("Refresh token is not valid"));
    AuthStore& auth = m_context.auth();
    // Two passes at most: a token another request rotated meanwhile is answered as a reused one.
    for (int pass = 0; pass < 2; ++pass) {
        const auto found = auth.refreshToken(token);
        if (!found) return databaseError(request, found.error(), QStringLiteral("Database error finding token"));
        if (!found.value())
            return error(request, 400, QStringLiteral("refresh_token_not_found"),
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        const AuthStore::RefreshToken record = *found.value();
        const auto live = auth.sessionExists(record.sessionId);
        if (!live) return databaseError(request, live.error(), QStringLiteral("Database error finding session"));
        // userJson() is called only to learn whether the account can still be read; a session
        // without one is not refreshed.
        if (!live.value() || !userJson(record.userId))
            return error(request, 400, QStringLiteral("session_not_found"),
                         QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
        if (record.revokedAt) {
            // A lost answer: the token's direct successor is still the active one
            // and the reuse interval (10 s) has not passed, so hand it out again.
            const auto active = auth.isActive(record.child);
            if (!active) return databaseError(request, active.error(), QStringLiteral("Database error"));
            // Revoked 4 seconds ago with its successor unused, the token yields that same
            // successor again. After 11 seconds, or once the successor has itself been rotated,
            // the code below ends the session.
            if (active.value() && Timestamps::nowMicros() - *record.revokedAt <= 10 * 1000000LL)
                return HttpReply::json(
                    200, sessionJson(record.userId, record.sessionId, record.child, QStringLiteral("token_refresh")));
            // Late reuse suggests that two parties hold the token. Ending the session stops both,
            // including the holder of the newest token.
            if (const auto ended = auth.endSession(record.sessionId); !ended)
                return databaseError(request, ended.error(), QStringLiteral("Database error revoking session"));
            return error(request, 400, QStringLiteral("refresh_token_already_used"),
                         QStringLiteral("Invalid Refresh Token: Already Used"));
        }
        const auto next = auth.rotate(token, record.sessionId, record.userId);
        if (!next) return databaseError(request, next.error(), QStringLiteral("Database error rotating token"));
        // No new token and no error: the state changed after the lookup. The next pass reads the
        // record again and normally finds it revoked.
        if (!next.value()) continue;
        HttpReply reply = HttpReply::json(
            200, sessionJson(record.userId, record.sessionId, *next.value(), QStringLiteral("token_refresh")));
        reply.header("sb-auth-user-id", record.userId.toUtf8());
        reply.header("sb-auth-session-id", record.sessionId.toUtf8());
        return reply;
    }
    // Reached only when rotation came back empty in both passes.
    return error(request, 400, QStringLiteral("refresh_token_already_used"),
                 QStringLiteral("Invalid Refresh Token: Already Used"));
}

// Completes a PKCE sign-in by trading the flow code and its verifier for a session. Expiry and
// verifier are checked before redeemFlow(), so a failed check does not redeem the flow.
HttpReply AuthEndpoints::pkce(const HttpRequest& request, const QJsonObject& body)
{
    const QString code = stringField(body, "auth_code");
    const QString verifier = stringField(body, "code_verifier");
    if (code.isEmpty() || verifier.isEmpty())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    AuthStore& auth = m_context.auth();
    auto notFound = [&] {
        return error(request, 404, QStringLiteral("flow_state_not_found"),
                     QStringLiteral("invalid flow state, no valid flow state found"));
    };
    const auto found = auth.flow(code);
    if (!found) return databaseError(request, found.error(), QStringLiteral("Database error finding flow state"));
    if (!found.value()) return notFound();
    const AuthStore::Flow flow = *found.value();
    // Only an age above the limit is refused; with flowStateExpiry 300, a flow exactly 300 seconds
    // old still passes.
    if (Timestamps::nowMicros() - flow.createdAt > m_context.options().flowStateExpiry * 1000000)
        return error(request, 422, QStringLiteral("flow_state_expired"),
                     QStringLiteral("invalid flow state, flow state has expired"));
    if (!challengeMatches(flow.method, flow.challenge, verifier))
        return error(request, 400, QStringLiteral("bad_code_verifier"),
                     QStringLiteral("code challenge does not match previously saved code verifier"));
    const auto session = auth.redeemFlow(code, flow.userId);
    if (!session) return databaseError(request, session.error(), QStringLiteral("Database error granting user"));
    // The flow was found above but could not be redeemed, so the client is told the same as for an
    // unknown code.
    if (!session.value()) return notFound();
    // Flows from a mail link record "otp" as the sign-in method, those from an external provider
    // "oauth".
    const QString method = flow.provider == QLatin1String("email") ? QStringLiteral("otp") : QStringLiteral("oauth");
    return HttpReply::json(200,
                           sessionJson(flow.userId, session.value()->id, session.value()->refreshToken, method));
}

// Shared gate for requests that act on the caller's account. It returns the refusal to send, or
// nothing when the caller may go on. Each test relies on the ones before it: the claims are used
// only after the token itself was found to be in order.
std::optional<HttpReply> AuthEndpoints::checkUserToken(const HttpRequest& request, const Caller& caller,
                                                       bool requireSession)
{
    const QByteArray authorization = request.header("authorization");
    // "Bearer " is 7 bytes long, so a header with nothing after it is refused as well.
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
    // A valid token need not belong to a user. The id must also be a canonical UUID before it is
    // used in a lookup.
    if (!caller.principal.isUser() || !Tables::isCanonicalUuid(caller.principal.userId))
        return error(request, 400, QStringLiteral("bad_jwt"),
                     QStringLiteral("invalid claim: sub claim must be a UUID"));
    if (!userJson(caller.principal.userId))
        return error(request, 403, QStringLiteral("user_not_found"),
                     QStringLiteral("User from sub claim in JWT does not exist"));
    // An access token stays valid until it expires, even after a sign-out. Looking up its session
    // is what makes the sign-out take effect here.
    if (requireSession) {
        const auto live = m_context.auth().sessionExists(caller.principal.sessionId);
        if (!live) return databaseError(request, live.error(), QStringLiteral("Database error finding session"));
        if (!live.value())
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

// Ends sessions of the calling user. The token's own session must still exist, so a second
// sign-out with the same token gets session_not_found.
HttpReply AuthEndpoints::logout(const HttpRequest& request, const Caller& caller)
{
    if (auto problem = checkUserToken(request, caller, true)) return *problem;
    const QString scope = QueryString::value(QueryString::parse(request.rawQuery), QStringLiteral("scope"));
    // Global applies when no scope is given. Unknown scopes are refused below, so a misspelt
    // "local" does not sign the user out everywhere.
    AuthStore::SignOutScope which = AuthStore::SignOutScope::Global;
    if (scope == QLatin1String("local")) {
        which = AuthStore::SignOutScope::Local;
    } else if (scope == QLatin1String("others")) {
        which = AuthStore::SignOutScope::Others;
    } else if (!scope.isEmpty() && scope != QLatin1String("global")) {
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Unsupported logout scope \"%1\"").arg(scope));
    }
    const auto signedOut = m_context.auth().signOut(which, caller.principal.userId, caller.principal.sessionId);
    if (!signedOut) return databaseError(request, signedOut.error(), QStringLiteral("Database error signing out"));
    return HttpReply::empty(204);
}

// What a client may offer: sign-in by e-mail, and an external provider only where /authorize takes it.
HttpReply AuthEndpoints::settings() const
{
    // Google is reported through the same offersGoogle() test that authorize() uses, so a client
    // is not shown a provider that would then be refused.
    const QJsonObject external{{QStringLiteral("anonymous_users"), false},
                               {QStringLiteral("email"), true},
                               {QStringLiteral("phone"), false},
                               {QStringLiteral("google"), offersGoogle()}};
    return HttpReply::json(200, QJsonObject{{QStringLiteral("external"), external},
                                            {QStringLiteral("disable_signup"), false},
                                            {QStringLiteral("mailer_autoconfirm"), false},
                                            {QStringLiteral("phone_autoconfirm"), false},
                                            {QStringLiteral("sms_provider"), QString()},
                                            {QStringLiteral("saml_enabled"), false},
                                            {QStringLiteral("mfa_enabled"), false}});
}

// Signs in through the external provider and redirects back at once. With a code challenge the app
// receives a flow code for pkce(), otherwise the session's tokens in the fragment.
HttpReply AuthEndpoints::authorize(const HttpRequest& request)
{
    const auto items = QueryString::parse(request.rawQuery);
    const QString provider = QueryString::value(items, QStringLiteral("provider"));
    // The consent stand-in signs anyone in as anyone: it exists for tests alone. Otherwise
    // the provider is answered as a project answers one it has not enabled.
    if (provider != QLatin1String("google") || !offersGoogle())
        return error(request, 400, QStringLiteral("validation_failed"),
                     QStringLiteral("Unsupported provider: provider is not enabled"));
    const QString redirectTo = validRedirect(QueryString::value(items, QStringLiteral("redirect_to")));
    const QString challenge = QueryString::value(items, QStringLiteral("code_challenge"));
    const QString method = QueryString::value(items, QStringLiteral("code_challenge_method")).toLower();
    // Stand-in for the provider's consent step: the account is the one named
    // by "login_hint", else a fixed local Google account, and consent is given at once.
    QString email = QueryString::value(items, QStringLiteral("login_hint")).trimmed().toLower();
    // A hint that is missing or not shaped like an address falls back to the fixed account and is
    // not an error.
    if (!validEmail(email)) email = QStringLiteral("google-user@trov.test");
    AuthStore& auth = m_context.auth();
    const auto account = auth.findOrCreateUser(email, QStringLiteral("google"));
    if (!account) return databaseError(request, account.error(), QStringLiteral("Database error saving new user"));
    const QString userId = account->id;
    // An empty challenge selects the implicit flow further down, which opens the session right
    // here.
    if (!challenge.isEmpty()) {
        const auto code =
            auth.startFlow(userId, challenge, method.isEmpty() ? QStringLiteral("s256") : method, provider);
        if (!code) return databaseError(request, code.error(), QStringLiteral("Database error saving flow state"));
        return redirect(302, withQuery(redirectTo, {{QStringLiteral("code"), code.value()}}));
    }
    const auto session = auth.openSession(userId);
    if (!session) return databaseError(request, session.error(), QStringLiteral("Database error granting user"));
    const QJsonObject json = sessionJson(userId, session->id, session->refreshToken, QStringLiteral("oauth"));
    // The provider token is a fixed text, as no real provider takes part in this sign-in.
    const QByteArray fragment =
        sessionFragment(json, {{QStringLiteral("provider_token"), QStringLiteral("local-google-token")}});
    return redirect(302, withFragment(redirectTo, fragment));
}
