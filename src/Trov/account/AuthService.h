#pragma once

#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/Expected.h"
#include "TrovCore/Identifiers.h"
#include "backend/BackendClient.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AuthSessionStorage;
class Config;

// Why an account operation failed: one of the service's own cases, or the backend's error
// passed through unchanged (`backend`).
struct AuthError {
    enum class Kind { accountDeletionFailed, notConfigured, notSignedIn, invalidCallback, backend };
    Kind kind = Kind::backend;
    int status = -1; // accountDeletionFailed: the HTTP status, -1 without an HTTP answer
    BackendError backend;

    static AuthError of(Kind kind, int status = -1) { return {kind, status, {}}; }
    static AuthError passing(const BackendError& error) { return {Kind::backend, -1, error}; }
};

// The one place that knows whether the user is signed in, and with which account. It owns
// the backend client, keeps its session in the Secret Service ("auth-session") and hands
// out access tokens. Everything runs on the main thread.
class AuthService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString userId READ userId NOTIFY userIdChanged)
    Q_PROPERTY(QString accessToken READ accessToken NOTIFY accessTokenChanged)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    Q_PROPERTY(bool isDeletingAccount READ isDeletingAccount NOTIFY isDeletingAccountChanged)
    Q_PROPERTY(QString accountNotice READ accountNotice WRITE setAccountNotice NOTIFY accountNoticeChanged)

public:
    static inline const QUrl callbackURL{Identifiers::authCallbackURL};
    static constexpr std::chrono::seconds googleSignInTimeout{300};

    // `serviceUrl`: the maker's web service (account deletion); may be empty.
    AuthService(const QString& url, const QString& publicKey, const QString& serviceUrl, QObject* parent = nullptr);
    ~AuthService() override;

    // Configured from the settings (SUPABASE_URL / SUPABASE_ANON_KEY) and TROV_SERVICE_URL.
    static AuthService* fromSettings(const Config& config, QObject* parent = nullptr);

    BackendClient& client() { return *m_client; }
    bool isConfigured() const { return m_configured; }
    // The checked service address and public key; nothing when not configured.
    const std::optional<BackendConfiguration>& configuration() const { return m_configuration; }

    QString userId() const { return m_userId; }
    QString accessToken() const { return m_accessToken; }
    QString email() const { return m_email; }
    bool isDeletingAccount() const { return m_isDeletingAccount; }
    QString accountNotice() const { return m_accountNotice; }
    void setAccountNotice(const QString& notice);

    QCoro::Task<> restoreSession();
    // false: not a sign-in callback.
    QCoro::Task<Expected<bool, AuthError>> handleOpenURL(QUrl url);
    QCoro::Task<Expected<void, AuthError>> signInWithMagicLink(QString email);
    // Opens the system browser and completes when the callback arrives (at most 300 s).
    QCoro::Task<Expected<void, AuthError>> signInWithGoogle();
    QCoro::Task<Expected<QString, AuthError>> validAccessToken();
    std::optional<QString> currentAccessToken(double minimumValidity) const;
    QCoro::Task<Expected<QString, AuthError>> freshAccessToken(double minimumValidity);
    QCoro::Task<> signOut();
    QCoro::Task<Expected<void, AuthError>> deleteAccount(std::function<void()> onDeleted);

Q_SIGNALS:
    void userIdChanged();
    void accessTokenChanged();
    void emailChanged();
    void isDeletingAccountChanged();
    void accountNoticeChanged();
    void googleCallbackHandled(bool ok);

private:
    void apply(const std::optional<AuthSession>& session);
    void setDeleting(bool deleting);
    QCoro::Task<> clearLocalSession();
    QCoro::Task<Expected<void, AuthError>> runDeletion(std::function<void()> onDeleted);
    QCoro::Task<Expected<void, AuthError>> runGoogleSignIn();

    bool m_configured = false;
    std::optional<BackendConfiguration> m_configuration;
    QString m_serviceUrl;
    std::unique_ptr<AuthSessionStorage> m_storage;
    BackendClient* m_client = nullptr;
    HttpClient m_http;
    QString m_userId;
    QString m_accessToken;
    QString m_email;
    bool m_isDeletingAccount = false;
    QString m_accountNotice;
    bool m_googlePending = false;
};
