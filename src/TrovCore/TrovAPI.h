#pragma once

#include <chrono>

#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/Expected.h"
#include "TrovCore/HttpExchange.h"
#include "TrovCore/QueryItems.h"
#include "TrovCore/SharedFlight.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/TrovError.h"
#include "TrovCore/TrovSession.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;

// A self-contained client of the hosted backend (auth, tables, storage) and of the account
// deletion endpoint, speaking plain HTTPS with JSON bodies. It lives on one thread; its
// operations interleave only where they wait for the network. Redirects are never followed.
class TrovAPI : public QObject {
    Q_OBJECT
public:
    // `accountServiceUrl`: the maker's web service (for deleteAccount); `network`: the HTTP
    // client to use (none: one of its own).
    TrovAPI(BackendConfiguration configuration, std::optional<TrovSession> session = std::nullopt,
            QUrl accountServiceUrl = {}, QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
    ~TrovAPI() override;

    std::optional<TrovSession> session() const { return m_current; }

    // Sends the sign-in e-mail (link and code). The link's callback can then be accepted.
    QCoro::Task<Expected<void, TrovError>> sendSignInLink(QString email);
    QCoro::Task<Expected<TrovSession, TrovError>> verifyCode(QString email, QString code);
    // Only for a sign-in link that this client requested: exchanges the callback's code
    // with the pending PKCE verifier.
    QCoro::Task<Expected<TrovSession, TrovError>> acceptCallback(QUrl url);
    // The session, valid for at least 60 s more, refreshed when needed (one refresh at a time).
    QCoro::Task<Expected<TrovSession, TrovError>> validSession();
    QCoro::Task<> signOut();
    QCoro::Task<Expected<void, TrovError>> deleteAccount();
    QCoro::Task<Expected<QUuid, TrovError>> registerDevice(QString name, QString platform,
                                                           std::optional<QUuid> existingID = std::nullopt);
    // Every entry of the user, newest first, at most 50 pages of 200.
    QCoro::Task<Expected<QList<ClipboardEntry>, TrovError>> history();
    QCoro::Task<Expected<void, TrovError>> send(ClipboardEntry entry);
    // Stores a sealed attachment; returns the object's absolute address.
    QCoro::Task<Expected<QString, TrovError>> upload(QByteArray data);
    QCoro::Task<Expected<QByteArray, TrovError>> download(QString fileURL);

    static constexpr int pageSize = 200;
    static constexpr int maximumPages = 50;

Q_SIGNALS:
    // The session changed (sign-in, refresh, sign-out, deletion).
    void sessionChanged();

private:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using RefreshResult = Expected<TrovSession, TrovError>;

    // Answers of the JSON endpoints are small; a history page and an attachment get their own bounds.
    static constexpr qint64 maxAnswer = 1024 * 1024;
    static constexpr qint64 maxHistoryPage = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds answerDeadline{60};
    static constexpr std::chrono::seconds transferDeadline{300};

    QCoro::Task<HttpResponse> request(const char* verb, QUrl url, QString accessToken, QByteArray body = {},
                                      Headers headers = {}, qint64 maxBody = maxAnswer,
                                      std::chrono::milliseconds deadline = answerDeadline);
    QUrl url(const QString& path, const QueryItems::Items& items = {}) const;
    QCoro::Task<RefreshResult> refresh(QString refreshToken);
    TrovSession apply(TrovSession session);
    void forgetSession();
    void cancelRefresh();

    BackendConfiguration m_configuration;
    QUrl m_accountServiceUrl;
    QNetworkAccessManager* m_network;
    std::optional<TrovSession> m_current;
    std::optional<SharedFlight<RefreshResult>> m_refreshing;
    QUuid m_generation;
    QString m_pendingVerifier;
};
