#pragma once

#include "backend/AsyncQueue.h"
#include "backend/RealtimeTypes.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <vector>

class QWebSocket;
class RealtimeChannel;

// The realtime socket of the hosted backend: Phoenix channels, protocol vsn 1.0.0 over one
// websocket. It keeps itself alive with heartbeats, reconnects after unexpected drops (at
// most `maxRetryAttempts` times in a row, `reconnectDelay` apart) and rejoins its channels.
class RealtimeClient : public QObject {
    Q_OBJECT
public:
    // `endpoint` is ws(s)://host/realtime/v1 (the caller has checked it); `apiKey` travels as
    // the "apikey" query item of the socket address.
    RealtimeClient(const QUrl& endpoint, const QString& apiKey, const RealtimeOptions& options = {},
                   QObject* parent = nullptr);
    ~RealtimeClient() override;

    RealtimeSocketStatus status() const { return m_status; }
    // A stream of every later status change of the socket.
    std::shared_ptr<AsyncQueue<RealtimeSocketStatus>> statusStream();

    // Connects unless connected or connecting; returns once the attempt has ended.
    QCoro::Task<> connect();
    // Closes the socket without reconnecting; the channels become unsubscribed.
    void disconnect();

    // The token sent with joins; handed to every joined channel when it changes.
    void setAuth(const QString& accessToken);
    QString accessToken() const { return m_accessToken; }

    // A new channel on topic "realtime:" + `topic`; it joins when subscribed.
    RealtimeChannel* channel(const QString& topic, const RealtimeChannelConfig& config = {});
    // Leaves the channel (bounded by the time-out) and forgets it.
    QCoro::Task<> removeChannel(RealtimeChannel* channel);
    QList<RealtimeChannel*> channels() const;

    const RealtimeOptions& options() const { return m_options; }
    QUrl socketUrl() const;

Q_SIGNALS:
    void statusChanged(RealtimeSocketStatus status);
    // A reply to a push: topic, ref, status ("ok"/"error") and response object.
    void replyReceived(const QString& topic, const QString& ref, const QString& status, const QJsonObject& response);

private:
    friend class RealtimeChannel;

    QString makeRef();
    // Sends one frame now when connected; returns its ref, or nothing when not connected.
    std::optional<QString> push(const QString& topic, const QString& event, const QJsonObject& payload,
                                const QString& joinRef = {});

    void openSocket();
    void setStatus(RealtimeSocketStatus status);
    void onConnected();
    void onClosed();
    void onTextMessage(const QString& text);
    void sendHeartbeat();
    void scheduleReconnect();

    QUrl m_endpoint;
    QString m_apiKey;
    RealtimeOptions m_options;
    QString m_accessToken;
    RealtimeSocketStatus m_status = RealtimeSocketStatus::disconnected;
    QWebSocket* m_socket = nullptr;
    bool m_closingOnPurpose = false;
    int m_failedAttempts = 0;
    quint64 m_nextRef = 0;
    QString m_pendingHeartbeatRef;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    QTimer m_openTimer;
    QList<QPointer<RealtimeChannel>> m_channels;
    std::vector<std::weak_ptr<AsyncQueue<RealtimeSocketStatus>>> m_statusStreams;
};
