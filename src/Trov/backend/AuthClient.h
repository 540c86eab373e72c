#pragma once

#include "TrovCore/Identifiers.h"
#include "TrovCore/Expected.h"
#include "backend/AuthSession.h"
#include "backend/AuthSessionStorage.h"
#include "TrovCore/backend/BackendError.h"
#include "TrovCore/backend/BackendTransport.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

// The auth part of the backend client: e-mail sign-in with PKCE, the code exchange of the
// callback, refresh, the user, sign-out and the Google authorize address. The session is kept
// in the session store under `storageKey`, the pending PKCE verifier under
// `storageKey` + "-code-verifier".
class AuthClient : public QObject {
    Q_OBJECT
public:
    enum class SignOutScope { global, local, others };

    struct Options {
        QString storageKey = Identifiers::authSessionItem;
        QUrl redirectTo;
        bool autoRefreshToken = true;
    };

    AuthClient(BackendTransport transport, AuthSessionStorage* storage, Options options, QObject* parent = nullptr);

    // Reads the stored session into memory (no network). Missing or unreadable: no session.
    QCoro::Task<> loadStoredSession();
    // The session held locally, expired or not.
    std::optional<AuthSession> currentSession() const { return m_session; }

    // The session, refreshed first when it has expired.
    QCoro::Task<Expected<AuthSession, BackendError>> session();
    // A new session from the refresh token (the current session's when none is given).
    // Concurrent calls share one request.
    QCoro::Task<Expected<AuthSession, BackendError>> refreshSession();

    QCoro::Task<Expected<void, BackendError>> signInWithOtp(QString email, bool createUser = true);
    // Completes a pending sign-in from a callback address carrying "code" (or an error).
    QCoro::Task<Expected<AuthSession, BackendError>> sessionFromUrl(QUrl url);
    QCoro::Task<Expected<AuthSession, BackendError>> exchangeCodeForSession(QString authCode);
    // The address that starts a Google sign-in in the browser; it leaves a PKCE verifier pending.
    QCoro::Task<Expected<QUrl, BackendError>> googleAuthorizeUrl();
    QCoro::Task<Expected<QJsonObject, BackendError>> user(QString accessToken = {});
    // Ends the session on the server (errors ignored) and always forgets it locally.
    QCoro::Task<> signOut(SignOutScope scope = SignOutScope::global);

Q_SIGNALS:
    // The session was replaced (refresh, sign-in) or removed (`signedOut`).
    void sessionChanged();
    void signedOut();

private:
    struct RefreshFlight;

    QCoro::Task<Expected<QString, BackendError>> startPkce();
    QCoro::Task<Expected<AuthSession, BackendError>> runRefresh(QString refreshToken);
    QCoro::Task<> saveSession(AuthSession session);
    QCoro::Task<> removeSession();
    void scheduleAutoRefresh();
    void autoRefreshTick();

    BackendTransport m_transport;
    AuthSessionStorage* m_storage;
    Options m_options;
    std::optional<AuthSession> m_session;
    std::shared_ptr<RefreshFlight> m_refresh;
    static constexpr double autoRefreshMargin = 90;
    QTimer m_autoRefresh;
};
