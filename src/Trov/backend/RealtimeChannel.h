#pragma once

#include "TrovCore/Expected.h"
#include "backend/AsyncQueue.h"
#include "backend/RealtimeTypes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <vector>

class RealtimeClient;

// One Phoenix channel of the realtime socket. Streams are taken before subscribe(); they end
// when the channel is removed.
class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    ~RealtimeChannel() override;

    QString topic() const { return m_topic; } // "realtime:" + the name given to the client
    RealtimeChannelStatus status() const { return m_status; }
    std::shared_ptr<AsyncQueue<RealtimeChannelStatus>> statusStream();

    // Broadcast messages of one event: objects {"type":"broadcast","event":…,"payload":…}.
    std::shared_ptr<AsyncQueue<QJsonObject>> broadcastStream(const QString& event);
    // Insert notifications of one table and row filter: the change objects
    // {"type":"INSERT","schema","table","commit_timestamp","columns","record",…}.
    std::shared_ptr<AsyncQueue<QJsonObject>> insertStream(const QString& schema, const QString& table,
                                                          const QString& filter);
    // System messages: {"extension","status","message","channel"}.
    std::shared_ptr<AsyncQueue<QJsonObject>> systemStream();

    // Joins the channel (connecting the socket first when allowed) and waits for the
    // server's answer, at most the time-out.
    QCoro::Task<Expected<void, RealtimeError>> subscribe();
    // Leaves the channel, waiting at most the time-out for the answer.
    QCoro::Task<> unsubscribe();

    // Sends a broadcast to the other members of the channel; fails when not subscribed.
    Expected<void, RealtimeError> broadcast(const QString& event, const QJsonObject& payload);

Q_SIGNALS:
    void statusChanged(RealtimeChannelStatus status);

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient* client, const QString& topic, const RealtimeChannelConfig& config);

    struct InsertBinding {
        QString schema, table, filter;
        qint64 serverId = -1;
        std::shared_ptr<AsyncQueue<QJsonObject>> stream;
    };

    QJsonObject joinPayload() const;
    void sendJoin();
    void setStatus(RealtimeChannelStatus status);
    void handleMessage(const QString& event, const QJsonObject& payload, const QString& ref);
    void handleJoinReply(const QString& status, const QJsonObject& response);
    void socketOpened();
    void socketLost(bool willReconnect);
    void pushAccessToken(const QString& token);
    void closeStreams();

    RealtimeClient* m_client;
    QString m_topic;
    RealtimeChannelConfig m_config;
    RealtimeChannelStatus m_status = RealtimeChannelStatus::unsubscribed;
    bool m_wantsJoin = false;
    QString m_joinRef;
    QString m_sentToken;
    std::vector<std::pair<QString, std::shared_ptr<AsyncQueue<QJsonObject>>>> m_broadcastStreams;
    std::vector<InsertBinding> m_insertBindings;
    std::vector<std::shared_ptr<AsyncQueue<QJsonObject>>> m_systemStreams;
    std::vector<std::weak_ptr<AsyncQueue<RealtimeChannelStatus>>> m_statusStreams;
    std::optional<RealtimeError> m_lastJoinError;
    QTimer m_joinTimer;
};
