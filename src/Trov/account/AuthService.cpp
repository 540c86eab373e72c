/*
 * Holds the signed-in account for the program: it builds the backend client from the settings,
 * runs sign-in, token renewal, sign-out and account deletion on it, and copies the resulting
 * session into the properties that listeners watch. Session changes pass through apply(), which
 * signals only what differs and tells diagnostics the user. Browser sign-in spans two coroutines:
 * one opens the page and waits for a signal, which handleOpenURL() emits once the callback address
 * has been handled. Coroutines that use members after a wait hold a QPointer and test it first,
 * because the service may be destroyed while they are suspended.
 */
#include "TrovCore/Identifiers.h"
#include "AuthService.h"

#include "settings/Config.h"
#include "SecretSessionStorage.h"
#include "settings/ServiceUrl.h"
#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/HttpExchange.h"
#include "diag/DiagLog.h"
#include "diag/ErrorFields.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPointer>

#include <QCoroSignal>

namespace {

// Returns a configuration in either case; `configured` tells whether it is the real one, which
// needs two non-empty values that create() accepts. An address with an empty key, for instance,
// skips the check and yields the placeholder address with the key "anon".
BackendConfiguration configurationFor(const QString& url, const QString& publicKey, bool* configured)
{
    if (!url.isEmpty() && !publicKey.isEmpty()) {
        if (auto checked = BackendConfiguration::create(url, publicKey, BackendConfiguration::localTestingAllowed())) {
            *configured = true;
            return *checked;
        }
    }
    // A client is still built so that the rest of the program can hold it; nothing is sent.
    *configured = false;
    // The result is dereferenced without a test, so this literal address has to remain one that
    // create() accepts with local testing off. The .invalid domain is reserved and does not
    // resolve.
    return *BackendConfiguration::create(QStringLiteral("https://unconfigured.invalid"),
                                         publicKey.isEmpty() ? QStringLiteral("anon") : publicKey, false);
}

BackendClient::Options clientOptions()
{
    BackendClient::Options options;
    // signOut() and clearLocalSession() remove this same item by hand when nothing is configured,
    // so all three places must use one key.
    options.auth.storageKey = Identifiers::authSessionItem;
    options.auth.redirectTo = AuthService::callbackURL;
    options.auth.autoRefreshToken = true;
    options.disconnectRealtimeOnSessionLoss = true;
    options.realtime.heartbeatInterval = std::chrono::seconds(25);
    options.realtime.timeout = std::chrono::seconds(10);
    // The sync connection's back-off is the one retry loop on this socket: a drop ends the socket
    // and its channels, and the sync connection schedules the next attempt.
    options.realtime.maxRetryAttempts = 0;
    options.realtime.connectOnSubscribe = true;
    return options;
}

// Separates a session that is gone, on which the token methods clear the account, from other
// backend errors, which they pass on while the user stays signed in.
bool isSessionMissing(const BackendError& error) { return error.kind == BackendError::Kind::sessionMissing; }

using DiagErrors::errorFields;
using DiagErrors::merged;

void record(const QString& name, DiagLevel level, DiagFields fields = {})
{
    DiagLog::engine().submit(name, level, std::nullopt, std::move(fields));
}

} // namespace

AuthService::AuthService(const QString& url, const QString& publicKey, const QString& serviceUrl, QObject* parent)
    : QObject(parent)
    , m_serviceUrl(serviceUrl)
    , m_storage(std::make_unique<SecretSessionStorage>())
{
    const BackendConfiguration configuration = configurationFor(url, publicKey, &m_configured);
    // Left empty for the placeholder, so that configuration() does not hand out an address that
    // leads nowhere.
    if (m_configured) m_configuration = configuration;
    // The client receives a plain pointer to the store, which therefore has to exist first and
    // outlive it.
    m_client = new BackendClient(configuration, m_storage.get(), clientOptions(), this);
}

AuthService::~AuthService()
{
    // As a child object the client would otherwise be deleted by the QObject destructor, which
    // runs after the members, m_storage among them, are gone.
    delete m_client; // before the session store it uses
    m_client = nullptr;
}

// Empty settings are not an error here: the service is still created, and its sign-in and token
// calls then answer notConfigured.
AuthService* AuthService::fromSettings(const Config& config, QObject* parent)
{
    return new AuthService(
        config.supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL")),
        config.supabaseCredential(Config::CredentialField::supabaseAnonKey, QStringLiteral("SUPABASE_ANON_KEY")),
        ServiceUrl::configured(), parent);
}

void AuthService::setAccountNotice(const QString& notice)
{
    if (notice == m_accountNotice) return;
    m_accountNotice = notice;
    Q_EMIT accountNoticeChanged();
}

// Without a session all three properties become empty. Each value is stored and signalled before
// the next one is touched, so on a fresh sign-in a slot on userIdChanged still reads the old,
// empty accessToken() and email().
void AuthService::apply(const std::optional<AuthSession>& session)
{
    // Lower case keeps the same id in other letters from counting as a change of user: "AB12" and
    // "ab12" both end as "ab12".
    const QString userId = session ? session->userId.toLower() : QString();
    const QString accessToken = session ? session->accessToken : QString();
    const QString email = session ? session->email : QString();
    if (userId != m_userId) {
        m_userId = userId;
        Q_EMIT userIdChanged();
    }
    if (accessToken != m_accessToken) {
        m_accessToken = accessToken;
        Q_EMIT accessTokenChanged();
    }
    if (email != m_email) {
        m_email = email;
        Q_EMIT emailChanged();
    }
    // Runs on each call, even when nothing changed; an empty id is passed on as no account.
    DiagLog::engine().setAccount(userId.isEmpty() ? std::nullopt : std::optional<QString>(userId));
}

void AuthService::setDeleting(bool deleting)
{
    if (deleting == m_isDeletingAccount) return;
    m_isDeletingAccount = deleting;
    Q_EMIT isDeletingAccountChanged();
}

// Publishes whatever the client holds after loading. With nothing stored the properties stay empty
// and the event carries signed_in = false.
QCoro::Task<> AuthService::restoreSession()
{
    QPointer<AuthService> self(this);
    co_await m_client->auth().loadStoredSession();
    if (!self) co_return;
    apply(m_client->auth().currentSession());
    record(QStringLiteral("auth.session.restored"), DiagLevel::info,
           {{QStringLiteral("signed_in"), !m_userId.isEmpty()}});
}

// Gives false for an address that is not the sign-in callback, true for a completed sign-in, and
// an error for a callback that could not be used. The address is compared before the configuration
// is looked at, so a foreign link gets false even when nothing is configured.
QCoro::Task<Expected<bool, AuthError>> AuthService::handleOpenURL(QUrl url)
{
    QPointer<AuthService> self(this);
    if (url.scheme() != Identifiers::urlScheme || url.host() != Identifiers::authCallbackHost) co_return false;
    if (!m_configured) co_return AuthError::of(AuthError::Kind::notConfigured);
    const auto session = co_await m_client->auth().sessionFromUrl(url);
    if (!self) co_return AuthError::of(AuthError::Kind::invalidCallback);
    // Read and cleared in one step, ahead of both outcomes: this callback ends a waiting Google
    // sign-in whether it succeeds or fails, and a second callback finds false and emits nothing.
    const bool google = std::exchange(m_googlePending, false);
    if (session) {
        // Applied before googleCallbackHandled goes out, so that the coroutine waiting for it
        // resumes with the account already in place.
        apply(*session);
        setAccountNotice(QString());
        record(QStringLiteral("auth.callback"), DiagLevel::info, {{QStringLiteral("ok"), true}});
        if (google) Q_EMIT googleCallbackHandled(true);
        co_return true;
    }
    record(QStringLiteral("auth.callback"), DiagLevel::warning,
           merged({{QStringLiteral("ok"), false}}, errorFields(AuthError::passing(session.error()))));
    // Someone already signed in is not bothered, for example when an old link is opened again.
    if (m_userId.isEmpty())
        setAccountNotice(
            QStringLiteral("This sign-in link couldn’t be used. Request a new one and open it on this computer."));
    if (google) Q_EMIT googleCallbackHandled(false);
    // The backend's own error goes into the event only; the caller gets the general
    // invalidCallback.
    co_return AuthError::of(AuthError::Kind::invalidCallback);
}

// Success means that the request for the mail was accepted, not that the user is signed in. The
// session comes later, when the link in the mail reaches handleOpenURL().
QCoro::Task<Expected<void, AuthError>> AuthService::signInWithMagicLink(QString email)
{
    if (!m_configured) co_return AuthError::of(AuthError::Kind::notConfigured);
    const QString trimmed = email.trimmed();
    // An address of spaces only is trimmed to nothing and refused here, before any event or
    // request.
    if (trimmed.isEmpty()) co_return AuthError::of(AuthError::Kind::invalidCallback);
    const DiagFields method{{QStringLiteral("method"), QStringLiteral("magic_link")}};
    record(QStringLiteral("auth.signin.start"), DiagLevel::info, method);
    // After this wait only locals and free functions are used, so no test for a destroyed service
    // is needed.
    const auto sent = co_await m_client->auth().signInWithOtp(trimmed, true);
    if (!sent) {
        const AuthError error = AuthError::passing(sent.error());
        record(QStringLiteral("auth.signin.result"), DiagLevel::warning,
               merged(merged(method, {{QStringLiteral("ok"), false}}), errorFields(error)));
        co_return error;
    }
    record(QStringLiteral("auth.signin.result"), DiagLevel::info, merged(method, {{QStringLiteral("ok"), true}}));
    co_return {};
}

// Wraps runGoogleSignIn() so that its many exits share one start event and one result event. If
// the service is destroyed meanwhile, the result is returned without an event.
QCoro::Task<Expected<void, AuthError>> AuthService::signInWithGoogle()
{
    QPointer<AuthService> self(this);
    if (!m_configured) co_return AuthError::of(AuthError::Kind::notConfigured);
    const DiagFields method{{QStringLiteral("method"), QStringLiteral("google")}};
    record(QStringLiteral("auth.signin.start"), DiagLevel::info, method);
    auto result = co_await runGoogleSignIn();
    if (!self) co_return result;
    if (result)
        record(QStringLiteral("auth.signin.result"), DiagLevel::info, merged(method, {{QStringLiteral("ok"), true}}));
    else
        record(QStringLiteral("auth.signin.result"), DiagLevel::warning,
               merged(merged(method, {{QStringLiteral("ok"), false}}), errorFields(result.error())));
    co_return result;
}

QCoro::Task<Expected<void, AuthError>> AuthService::runGoogleSignIn()
{
    QPointer<AuthService> self(this);
    const auto address = co_await m_client->auth().googleAuthorizeUrl();
    if (!self) co_return AuthError::of(AuthError::Kind::invalidCallback);
    if (!address) co_return AuthError::passing(address.error());
    // Set before the browser opens, so that a callback is matched to this attempt, and taken back
    // if the browser cannot be opened.
    m_googlePending = true;
    if (!QDesktopServices::openUrl(*address)) {
        m_googlePending = false;
        co_return AuthError::of(AuthError::Kind::invalidCallback);
    }
    // The wait gives an empty optional after googleSignInTimeout, otherwise the signal's argument.
    // Empty therefore means a timeout, where the flag must be cleared here, and false means a
    // failed callback, where handleOpenURL() has already cleared it.
    const auto outcome = co_await qCoro(this, &AuthService::googleCallbackHandled, googleSignInTimeout);
    if (!self) co_return AuthError::of(AuthError::Kind::invalidCallback);
    if (!outcome) m_googlePending = false; // timed out
    if (!outcome || !*outcome) co_return AuthError::of(AuthError::Kind::invalidCallback);
    co_return {};
}

// A session the client returns is published before its token is handed out, so the accessToken
// property and the answer agree.
QCoro::Task<Expected<QString, AuthError>> AuthService::validAccessToken()
{
    QPointer<AuthService> self(this);
    if (!m_configured) co_return AuthError::of(AuthError::Kind::notConfigured);
    if (!m_client->auth().currentSession()) {
        // Recorded only while the properties still name a user, that is when a session has
        // vanished. The apply() below empties the id, so repeated calls do not record it again.
        if (!m_userId.isEmpty())
            record(QStringLiteral("auth.session.missing"), DiagLevel::warning,
                   {{QStringLiteral("src"), QStringLiteral("valid_token")}});
        apply(std::nullopt);
        co_return AuthError::of(AuthError::Kind::notSignedIn);
    }
    const auto session = co_await m_client->auth().session();
    if (!self) co_return AuthError::of(AuthError::Kind::notSignedIn);
    if (session) {
        apply(*session);
        co_return session->accessToken;
    }
    if (isSessionMissing(session.error())) {
        record(QStringLiteral("auth.session.missing"), DiagLevel::warning,
               {{QStringLiteral("src"), QStringLiteral("valid_token_refresh")}});
        apply(std::nullopt);
        co_return AuthError::of(AuthError::Kind::notSignedIn);
    }
    co_return AuthError::passing(session.error());
}

// Does not wait or refresh, so it suits callers that can do without a token. The limit itself is
// too short: asked for 60, it withholds a token with exactly 60 seconds left and returns one with
// 61.
std::optional<QString> AuthService::currentAccessToken(double minimumValidity) const
{
    const auto session = m_client->auth().currentSession();
    if (!m_configured || !session || session->secondsLeft() <= minimumValidity) return std::nullopt;
    return session->accessToken;
}

// Returns the token at hand while it outlasts `minimumValidity` and otherwise refreshes: asked for
// 60 with 45 seconds left, it goes to the backend. The lifetime of the refreshed token is not
// compared again.
QCoro::Task<Expected<QString, AuthError>> AuthService::freshAccessToken(double minimumValidity)
{
    QPointer<AuthService> self(this);
    if (!m_configured) co_return AuthError::of(AuthError::Kind::notConfigured);
    const auto local = m_client->auth().currentSession();
    if (!local) {
        if (!m_userId.isEmpty())
            record(QStringLiteral("auth.session.missing"), DiagLevel::warning,
                   {{QStringLiteral("src"), QStringLiteral("fresh_token")}});
        apply(std::nullopt);
        co_return AuthError::of(AuthError::Kind::notSignedIn);
    }
    if (local->secondsLeft() > minimumValidity) co_return QString(local->accessToken);
    QElapsedTimer clock;
    clock.start();
    const auto refreshed = co_await m_client->auth().refreshSession();
    if (!self) co_return AuthError::of(AuthError::Kind::notSignedIn);
    const DiagFields elapsed{{QStringLiteral("ms"), qint64(clock.elapsed())}};
    if (refreshed) {
        apply(*refreshed);
        record(QStringLiteral("auth.refresh"), DiagLevel::info, merged(elapsed, {{QStringLiteral("ok"), true}}));
        co_return refreshed->accessToken;
    }
    if (isSessionMissing(refreshed.error())) {
        record(QStringLiteral("auth.session.missing"), DiagLevel::warning,
               {{QStringLiteral("src"), QStringLiteral("refresh")}});
        apply(std::nullopt);
        co_return AuthError::of(AuthError::Kind::notSignedIn);
    }
    // Other failures leave the session and the published properties as they were, so a later call
    // can try again.
    const AuthError error = AuthError::passing(refreshed.error());
    record(QStringLiteral("auth.refresh"), DiagLevel::warning,
           merged(merged(elapsed, {{QStringLiteral("ok"), false}}), errorFields(error)));
    co_return error;
}

QCoro::Task<> AuthService::signOut()
{
    QPointer<AuthService> self(this);
    // Recorded before apply() and reset(), while diagnostics still has the account.
    record(QStringLiteral("auth.signout"), DiagLevel::info);
    if (m_configured) {
        // The answer is not looked at: the account is cleared below even if the backend reports a
        // failure.
        co_await m_client->auth().signOut(AuthClient::SignOutScope::global);
    } else {
        // With the placeholder client there is no backend session to end, so the stored item is
        // removed directly.
        co_await m_storage->remove(Identifiers::authSessionItem);
    }
    if (!self) co_return;
    apply(std::nullopt);
    DiagLog::engine().reset();
}

// Unlike signOut(), this clears the account before its wait, so listeners see the user gone at
// once and nothing here touches the service afterwards.
QCoro::Task<> AuthService::clearLocalSession()
{
    apply(std::nullopt);
    DiagLog::engine().reset();
    if (m_configured) {
        co_await m_client->auth().signOut(AuthClient::SignOutScope::local);
    } else {
        co_await m_storage->remove(Identifiers::authSessionItem);
    }
}

QCoro::Task<Expected<void, AuthError>> AuthService::deleteAccount(std::function<void()> onDeleted)
{
    QPointer<AuthService> self(this);
    // A call made while a deletion runs returns at once without an error, and its `onDeleted` is
    // not called.
    if (m_isDeletingAccount) co_return {};
    setDeleting(true);
    auto result = co_await runDeletion(std::move(onDeleted));
    // Reset here rather than in runDeletion(), so that every way out of it ends the busy state.
    if (self) setDeleting(false);
    co_return result;
}

QCoro::Task<Expected<void, AuthError>> AuthService::runDeletion(std::function<void()> onDeleted)
{
    QPointer<AuthService> self(this);
    const auto token = co_await validAccessToken();
    if (!self) co_return AuthError::of(AuthError::Kind::notSignedIn);
    if (!token) co_return token.error();
    // Used only to check the address and build the endpoint; "-" fills the key argument and is not
    // put in the headers below. An address that create() refuses ends as notConfigured before
    // anything is sent.
    const auto service =
        BackendConfiguration::create(m_serviceUrl, QStringLiteral("-"), BackendConfiguration::localTestingAllowed());
    if (!service) co_return AuthError::of(AuthError::Kind::notConfigured);

    HttpRequest request(service->endpoint(QStringLiteral("/api/delete-account")));
    request.setHeader("Authorization", "Bearer " + token->toUtf8());
    request.setHeader("Content-Type", "application/json");
    const auto response =
        co_await HttpExchange::send(&m_http, request, QByteArrayLiteral("POST"),
                                    QByteArrayLiteral("{\"confirm\":\"DELETE\"}"), std::chrono::seconds(60));
    if (!self) co_return AuthError::of(AuthError::Kind::notSignedIn);
    // Without an HTTP answer there is no status to judge, so the error is passed on and the
    // session is kept.
    if (!response.isHttp()) co_return AuthError::passing(BackendError::fromResponse(response));
    const int status = response.status;
    record(QStringLiteral("auth.delete_account"), status == 200 ? DiagLevel::info : DiagLevel::warning,
           {{QStringLiteral("status"), status}});
    // The service refused the token, so this device is signed out as well, and the caller still
    // gets a failure with the status.
    if (status == 401 || status == 403) {
        co_await clearLocalSession();
        co_return AuthError::of(AuthError::Kind::accountDeletionFailed, status);
    }
    const QJsonDocument body = response.json();
    // Both the status and a boolean true are required: a 200 with {"ok": false} or {"ok": 1} falls
    // through to accountDeletionFailed with status 200.
    if (status == 200 && body.isObject() && body.object().value(QStringLiteral("ok")) == QJsonValue(true)) {
        // Runs while the account properties are still set. The callback may destroy the service,
        // hence the test after it, which still reports success because the account is gone.
        if (onDeleted) onDeleted();
        if (!self) co_return {};
        setAccountNotice(QStringLiteral("Your Trov account was deleted."));
        co_await clearLocalSession();
        co_return {};
    }
    co_return AuthError::of(AuthError::Kind::accountDeletionFailed, status);
}
