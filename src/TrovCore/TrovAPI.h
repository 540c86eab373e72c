#pragma once

#include <chrono>

#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/Expected.h"
#include "TrovCore/HttpExchange.h"
#include "TrovCore/QueryItems.h"
#include "TrovCore/SharedFlight.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/TrovError.h"
#include "TrovCore/TrovSession.h"
#include "TrovCore/backend/BackendTransport.h"
#include "TrovCore/backend/RestClient.h"
#include "TrovCore/backend/StorageClient.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

class HttpClient;

// The standalone client of the hosted backend (auth, tables, storage) and of the account deletion
// endpoint, for a caller that holds the session itself. Tables and storage go through the same
// RestClient and StorageClient as the app's; auth requests follow the same conventions
// (BackendTransport). It lives on one thread; its operations interleave only where they wait for
// the network. Redirects are never followed.
class TrovAPI : public QObject {
    Q_OBJECT
public:
    // `accountServiceUrl`: the maker's web service (for deleteAccount); `http`: the HTTP
    // client to use (none: one of its own).
    TrovAPI(BackendConfiguration configuration, std::optional<TrovSession> session = std::nullopt,
            QUrl accountServiceUrl = {}, HttpClient* http = nullptr, QObject* parent = nullptr);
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
    using RefreshResult = Expected<TrovSession, TrovError>;

    // Answers of the JSON endpoints are small; a history page and an attachment get their own bounds.
    static constexpr qint64 maxAnswer = 1024 * 1024;
    static constexpr qint64 maxHistoryPage = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds answerDeadline{60};
    static constexpr std::chrono::seconds transferDeadline{300};

    static constexpr HttpLimits answerLimits{std::chrono::seconds(30), answerDeadline, maxAnswer};
    static constexpr HttpLimits historyPageLimits{std::chrono::seconds(30), answerDeadline, maxHistoryPage};
    static constexpr HttpLimits uploadLimits{std::chrono::seconds(30), transferDeadline, maxAnswer};
    static constexpr HttpLimits downloadLimits{std::chrono::seconds(30), transferDeadline,
                                               AttachmentCrypto::maximumSealedSize + 1024};

    // An auth endpoint's answer, sent as the signed-out caller.
    QCoro::Task<HttpResponse> authRequest(QString path, QueryItems::Items query, QJsonObject body);
    // The access token of a valid session, for the table and storage clients.
    RestClient::TokenProvider accessToken();
    QCoro::Task<RefreshResult> refresh(QString refreshToken);
    TrovSession apply(TrovSession session);
    void forgetSession();
    void cancelRefresh();

    BackendConfiguration m_configuration;
    QUrl m_accountServiceUrl;
    HttpClient* m_http;
    BackendTransport m_transport;
    RestClient m_rest;
    StorageClient m_storage;
    std::optional<TrovSession> m_current;
    std::optional<SharedFlight<RefreshResult>> m_refreshing;
    QUuid m_generation;
    QString m_pendingVerifier;
};
