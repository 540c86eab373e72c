/*
 * Gets, renews and drops the sign-in session, talking to the auth server through the transport and
 * to the session storage. A sign-in first stores a PKCE verifier; the callback's code is then
 * exchanged together with it for a session. New sessions pass through saveSession() and dropped
 * ones through removeSession(), which update memory, timer, listeners and storage in that order.
 * The methods are coroutines on an object that may be deleted while they wait, so they check a
 * QPointer before touching members again.
 */
#include "backend/AuthClient.h"

#include "TrovCore/SharedFlight.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QPointer>
#include <QUrlQuery>

#include <openssl/rand.h>

#include <algorithm>

namespace {

// Refresh answers that mean the session no longer exists on the server.
bool isSessionGone(const BackendError& error)
{
    static const QStringList codes{QStringLiteral("session_not_found"), QStringLiteral("refresh_token_not_found"),
                                   QStringLiteral("refresh_token_already_used"), QStringLiteral("session_expired"),
                                   QStringLiteral("user_not_found")};
    // Other failures, such as a lost connection, say nothing about the session, so it must survive
    // them.
    if (error.kind != BackendError::Kind::http) return false;
    if (codes.contains(error.code)) return true;
    // "invalid_grant" alone is too general to drop a session for; the message has to name the
    // refresh token as well.
    return error.code == QLatin1String("invalid_grant")
        && error.message.startsWith(QLatin1String("Invalid Refresh Token"));
}

QString scopeName(AuthClient::SignOutScope scope)
{
    switch (scope) {
    case AuthClient::SignOutScope::global: return QStringLiteral("global");
    case AuthClient::SignOutScope::local: return QStringLiteral("local");
    case AuthClient::SignOutScope::others: return QStringLiteral("others");
    }
    return {};
}

// The S256 challenge of PKCE: the 32 bytes of the hash become 43 base64url characters without
// padding.
QString codeChallenge(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

struct AuthClient::RefreshFlight {
    explicit RefreshFlight(QCoro::Task<Expected<AuthSession, BackendError>>&& task)
        : flight(std::move(task))
    {
    }
    SharedFlight<Expected<AuthSession, BackendError>> flight;
};

// The storage is used through a plain pointer and not deleted here, so it must outlive the client.
AuthClient::AuthClient(BackendTransport transport, AuthSessionStorage* storage, Options options, QObject* parent)
    : QObject(parent)
    , m_transport(std::move(transport))
    , m_storage(storage)
    , m_options(std::move(options))
{
    m_autoRefresh.setSingleShot(true);
    QObject::connect(&m_autoRefresh, &QTimer::timeout, this, &AuthClient::autoRefreshTick);
}

QCoro::Task<> AuthClient::loadStoredSession()
{
    QPointer<AuthClient> self(this);
    auto stored = co_await m_storage->retrieve(m_options.storageKey);
    if (!self) co_return;
    // A failed read, an empty store and unreadable data all end as no session. Unlike a sign-in,
    // loading does not emit sessionChanged().
    m_session = (stored && stored->has_value()) ? AuthSession::deserialize(**stored) : std::nullopt;
    scheduleAutoRefresh();
}

QCoro::Task<Expected<AuthSession, BackendError>> AuthClient::session()
{
    if (!m_session) co_return BackendError::missingSession();
    // The last 30 s count as expired, so a caller has time to use the token: with 45 s left it is
    // returned as it is, with 20 s left it is refreshed first.
    if (!m_session->expiresWithin(30)) co_return AuthSession(*m_session); // a copy, never moved from
    co_return co_await refreshSession();
}

QCoro::Task<Expected<AuthSession, BackendError>> AuthClient::refreshSession()
{
    QPointer<AuthClient> self(this);
    if (!m_session) co_return BackendError::missingSession();
    // The local pointer keeps the flight alive while this call waits, even if a sign-out resets
    // m_refresh in the meantime.
    auto flight = m_refresh;
    if (!flight) {
        // The first caller starts the request and later ones join it. Separate requests would send
        // the same refresh token twice, which the server can answer with
        // "refresh_token_already_used".
        flight = std::make_shared<RefreshFlight>(runRefresh(m_session->refreshToken));
        m_refresh = flight;
    }
    auto result = co_await flight->flight.wait();
    // By now a sign-out or sign-in may have put another flight, or none, in place; only the own
    // one is cleared.
    if (self && m_refresh == flight) m_refresh.reset();
    if (!result) co_return BackendError::missingSession();
    co_return *result;
}

// The token is taken by value and doubles as the mark of the session being refreshed: after the
// wait it shows whether that session is still the current one.
QCoro::Task<Expected<AuthSession, BackendError>> AuthClient::runRefresh(QString refreshToken)
{
    QPointer<AuthClient> self(this);
    const QUrl target = m_transport.url(QStringLiteral("/auth/v1/token"),
                                        {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}});
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
    const auto response = co_await m_transport.sendJson("POST", target, {}, body);
    if (!self) co_return BackendError::missingSession();
    if (!response.isSuccess()) {
        const auto error = BackendError::fromResponse(response);
        // The session is kept on other errors, so a later attempt can still succeed.
        if (!isSessionGone(error)) co_return error;
        // Only the session this refresh belonged to is dropped; a newer sign-in stays.
        if (m_session && m_session->refreshToken == refreshToken) {
            co_await removeSession();
            if (self) Q_EMIT signedOut();
        }
        co_return BackendError::missingSession();
    }
    auto session = AuthSession::fromAuthResponse(response.json().object());
    if (!session) co_return BackendError::invalid(QStringLiteral("session"));
    // Signed out or signed in anew during the request: saving this answer would bring back the old
    // session.
    if (!m_session || m_session->refreshToken != refreshToken) co_return BackendError::missingSession();
    co_await saveSession(*session);
    co_return *session;
}

// Prepares a sign-in: stores a fresh verifier and returns only its challenge for the server. No
// member is used after the wait, so the check of the client's lifetime is left to the callers.
QCoro::Task<Expected<QString, BackendError>> AuthClient::startPkce()
{
    unsigned char random[56];
    if (RAND_bytes(random, sizeof random) != 1) co_return BackendError::invalid(QStringLiteral("no randomness"));
    // 56 random bytes give 112 hex digits, within the 43 to 128 characters PKCE allows.
    const QString verifier =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex());
    const auto stored =
        co_await m_storage->store(m_options.storageKey + QStringLiteral("-code-verifier"), verifier.toLatin1());
    // Ends the sign-in before anything is sent, because the exchange could not be completed
    // without the stored verifier.
    if (!stored) co_return BackendError{BackendError::Kind::storageFailed, -1, {}, {}};
    co_return codeChallenge(verifier);
}

QCoro::Task<Expected<void, BackendError>> AuthClient::signInWithOtp(QString email, bool createUser)
{
    QPointer<AuthClient> self(this);
    const auto challenge = co_await startPkce();
    if (!self) co_return BackendError::missingSession();
    if (!challenge) co_return challenge.error();
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("data"), QJsonObject()},
                           {QStringLiteral("create_user"), createUser},
                           {QStringLiteral("code_challenge"), *challenge},
                           {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}};
    QueryItems::Items query;
    if (m_options.redirectTo.isValid()) query.append({QStringLiteral("redirect_to"), m_options.redirectTo.toString()});
    const auto response =
        co_await m_transport.sendJson("POST", m_transport.url(QStringLiteral("/auth/v1/otp"), query), {}, body);
    if (!response.isSuccess()) co_return BackendError::fromResponse(response);
    // Success means only that the server took the request; the session comes later, through
    // sessionFromUrl().
    co_return {};
}

QCoro::Task<Expected<AuthSession, BackendError>> AuthClient::sessionFromUrl(QUrl url)
{
    const QUrlQuery query(url);
    QUrlQuery fragment(url.fragment());
    // An error may stand in the query or in the fragment, and either one wins over a code. The
    // code itself is read from the query alone.
    for (const QUrlQuery& items : {query, fragment}) {
        if (items.hasQueryItem(QStringLiteral("error_description")) || items.hasQueryItem(QStringLiteral("error"))) {
            // Reported as an http error although no response exists here, with the code and text
            // taken from the address.
            co_return BackendError{BackendError::Kind::http, -1, items.queryItemValue(QStringLiteral("error_code")),
                                   items.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded)};
        }
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) co_return BackendError::invalid(QStringLiteral("callback without code"));
    co_return co_await exchangeCodeForSession(code);
}

QCoro::Task<Expected<AuthSession, BackendError>> AuthClient::exchangeCodeForSession(QString authCode)
{
    QPointer<AuthClient> self(this);
    const QString verifierKey = m_options.storageKey + QStringLiteral("-code-verifier");
    const auto verifier = co_await m_storage->retrieve(verifierKey);
    if (!self) co_return BackendError::missingSession();
    // A store that can't be read is kept apart from one without a verifier, which means that no
    // sign-in was started.
    if (!verifier) co_return BackendError{BackendError::Kind::storageFailed, -1, {}, {}};
    if (!verifier->has_value() || (*verifier)->isEmpty())
        co_return BackendError{BackendError::Kind::noPendingSignIn, -1, {}, {}};
    const QJsonObject body{{QStringLiteral("auth_code"), authCode},
                           {QStringLiteral("code_verifier"), QString::fromLatin1(**verifier)}};
    const QUrl target =
        m_transport.url(QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), QStringLiteral("pkce")}});
    const auto response = co_await m_transport.sendJson("POST", target, {}, body);
    if (!self) co_return BackendError::missingSession();
    if (!response.isSuccess()) co_return BackendError::fromResponse(response);
    auto session = AuthSession::fromAuthResponse(response.json().object());
    if (!session) co_return BackendError::invalid(QStringLiteral("session"));
    // Removed only once a valid session has arrived; a failed exchange leaves the verifier in the
    // store.
    co_await m_storage->remove(verifierKey);
    if (!self) co_return BackendError::missingSession();
    // A refresh still running belongs to the previous session. It is let go before saveSession()
    // emits sessionChanged(), so that a refresh started from there gets its own flight.
    if (m_refresh) m_refresh->flight.cancel();
    m_refresh.reset();
    co_await saveSession(*session);
    co_return *session;
}

// Sends no request itself: the browser opens the address, and the callback goes on in
// sessionFromUrl().
QCoro::Task<Expected<QUrl, BackendError>> AuthClient::googleAuthorizeUrl()
{
    QPointer<AuthClient> self(this);
    const auto challenge = co_await startPkce();
    if (!self) co_return BackendError::missingSession();
    if (!challenge) co_return challenge.error();
    co_return m_transport.url(QStringLiteral("/auth/v1/authorize"),
                              {{QStringLiteral("provider"), QStringLiteral("google")},
                               {QStringLiteral("redirect_to"), m_options.redirectTo.toString()},
                               {QStringLiteral("code_challenge"), *challenge},
                               {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}});
}

QCoro::Task<Expected<QJsonObject, BackendError>> AuthClient::user(QString accessToken)
{
    QPointer<AuthClient> self(this);
    // Without a token the client's own session is used, which may cause a refresh first; a given
    // token is sent unchecked.
    if (accessToken.isEmpty()) {
        const auto current = co_await session();
        if (!self) co_return BackendError::missingSession();
        if (!current) co_return current.error();
        accessToken = current->accessToken;
    }
    const auto response =
        co_await m_transport.send("GET", m_transport.url(QStringLiteral("/auth/v1/user")), accessToken);
    if (!response.isSuccess()) {
        auto error = BackendError::fromResponse(response);
        // Only reported to the caller: the local session is not removed here.
        if (error.code == QLatin1String("session_not_found")) co_return BackendError::missingSession();
        co_return error;
    }
    const QJsonObject user = response.json().object();
    // A body that isn't a JSON object also ends up empty and is caught here.
    if (user.isEmpty()) co_return BackendError::invalid(QStringLiteral("user"));
    co_return user;
}

QCoro::Task<> AuthClient::signOut(SignOutScope scope)
{
    QPointer<AuthClient> self(this);
    // A copy, because m_session may change while the request is under way.
    const auto session = m_session;
    // Dropped before the request, so that a refresh after this point does not join the old flight.
    if (m_refresh) m_refresh->flight.cancel();
    m_refresh.reset();
    if (session) {
        const QUrl target =
            m_transport.url(QStringLiteral("/auth/v1/logout"), {{QStringLiteral("scope"), scopeName(scope)}});
        co_await m_transport.send("POST", target, session->accessToken);
        if (!self) co_return;
    }
    // Signing out the other sessions leaves this one valid, so it stays in memory and in the store
    // and signedOut() is not emitted.
    if (scope == SignOutScope::others) co_return;
    co_await removeSession();
    if (self) Q_EMIT signedOut();
}

QCoro::Task<> AuthClient::saveSession(AuthSession session)
{
    QPointer<AuthClient> self(this);
    // Memory comes first, so slots of sessionChanged() already see the new session in
    // currentSession(), before it has been written to the store.
    m_session = session;
    scheduleAutoRefresh();
    Q_EMIT sessionChanged();
    co_await m_storage->store(m_options.storageKey, session.serialize());
}

QCoro::Task<> AuthClient::removeSession()
{
    m_session.reset();
    // With the session gone, this stops the timer.
    scheduleAutoRefresh();
    Q_EMIT sessionChanged();
    co_await m_storage->remove(m_options.storageKey);
}

// One timer, due when the session comes within 90 s of its end, rather than a periodic check.
void AuthClient::scheduleAutoRefresh()
{
    if (!m_options.autoRefreshToken || !m_session) {
        m_autoRefresh.stop();
        return;
    }
    // At most an hour ahead, so a wall clock that jumps is noticed.
    const double seconds = std::clamp(m_session->secondsLeft() - autoRefreshMargin, 0.0, 3600.0);
    // With 3600 s left the timer is set to 3510 s, with 7200 s to the cap of 3600 s, and with 50 s
    // to zero, which refreshes from the event loop without delay.
    m_autoRefresh.start(std::chrono::milliseconds(qint64(seconds * 1000)));
}

void AuthClient::autoRefreshTick()
{
    if (!m_session) return;
    // The case after the hourly cap: of 7200 s some 3600 are left, so the timer is set again
    // without a refresh.
    if (!m_session->expiresWithin(autoRefreshMargin)) {
        scheduleAutoRefresh();
        return;
    }
    // A refresh that succeeds stores a new session and schedules again; one that fails is
    // tried again after this.
    m_autoRefresh.start(std::chrono::seconds(30));
    // Not awaited: the task starts at once and runs on by itself. If a refresh is already under
    // way, its outcome is enough.
    if (!m_refresh) refreshSession();
}
