#pragma once

#include "PhoenixCodec.h"
#include "RealtimeRelay.h"
#include "RestQuery.h"
#include "ServerContext.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWebSocket>
#include <memory>
#include <vector>

class RealtimeHub;

// One realtime websocket and the channels joined over it.
class RealtimeConnection : public QObject {
    Q_OBJECT
public:
    RealtimeConnection(RealtimeHub& hub, std::unique_ptr<QWebSocket> socket, PhoenixCodec::Version version);
    ~RealtimeConnection() override;

    struct ChangeSubscription {
        qint64 id = 0;
        QString event;
        QString schema;
        QString table;
        QList<Filter> filters;
    };
    struct Channel {
        QString topic; // "realtime:<sub-topic>"
        QString subTopic;
        QString joinRef;
        bool isPrivate = false;
        bool self = false;
        bool ack = false;
        Principal principal;
        QByteArray token;
        QList<ChangeSubscription> changes;
        std::shared_ptr<QTimer> expiry;
    };

    PhoenixCodec::Version version() const { return m_version; }
    // A socket holds one or two channels, rarely more (at most 100): a vector and a linear search
    // rather than a hash table, whose first block of 48 slots cost 12 KiB per socket.
    using Channels = std::vector<Channel>;
    const Channels& channels() const { return m_channels; }
    const Channel* channel(const QString& topic) const;

    void sendBroadcast(const Channel& channel, const PhoenixCodec::UserBroadcast* binary,
                       const QJsonObject& textPayload);
    void sendChange(const Channel& channel, const QList<qint64>& ids, const QJsonObject& data);
    // Ends channels whose token no longer holds (expired or revoked).
    void recheckTokens();
    void drop();
    // Milliseconds since the client last sent a frame.
    qint64 silentFor() const { return m_heard.elapsed(); }

private:
    void onText(const QString& frame);
    void onBinary(const QByteArray& frame);
    void handle(const PhoenixCodec::Message& message);
    void join(const PhoenixCodec::Message& message);
    void updateToken(Channel& channel, const QByteArray& token);
    void reply(const PhoenixCodec::Message& to, const QString& status, const QJsonObject& response);
    void push(const Channel& channel, const QString& event, const QJsonObject& payload);
    void closeChannel(const QString& topic, const QString& systemError);
    void armExpiry(Channel& channel);
    void sendText(const PhoenixCodec::Message& message);

    RealtimeHub& m_hub;
    std::unique_ptr<QWebSocket> m_socket;
    PhoenixCodec::Version m_version;
    Channel* findChannel(const QString& topic);

    Channels m_channels;
    QElapsedTimer m_heard;
};

// Routes broadcasts between the members of a topic and delivers insert
// notifications to matching subscriptions.
class RealtimeHub : public QObject {
    Q_OBJECT
public:
    explicit RealtimeHub(ServerContext& context);

    // On PostgreSQL: relays broadcasts, insert notifications and token rechecks to the other
    // instances on the database, and delivers theirs here.
    [[nodiscard]] bool startRelay(QString* error);

    ServerContext& context() { return m_context; }

    // Takes a freshly upgraded socket. `url` is the upgrade request's address.
    void accept(std::unique_ptr<QWebSocket> socket, const QUrl& url);

    void broadcast(RealtimeConnection* from, const RealtimeConnection::Channel& channel,
                   const PhoenixCodec::UserBroadcast* binary, const QJsonObject& textPayload);
    void notifyInsert(const Table& table, const QVariantMap& row, qint64 commitMicros);

    void dropAll();
    // The next `count` broadcasts sent over sockets reach nobody (a test hook).
    void dropBroadcasts(int count) { m_broadcastsToDrop = count; }
    void recheckTokens();
    void forget(RealtimeConnection* connection);
    // Keep the indexes below in step with a connection's channels.
    void index(RealtimeConnection* connection, const RealtimeConnection::Channel& channel);
    void unindex(RealtimeConnection* connection, const RealtimeConnection::Channel& channel);

    static qint64 subscriptionId(const QJsonObject& params);

private:
    void deliverBroadcast(RealtimeConnection* from, const QString& topic, bool isPrivate, bool self,
                          const PhoenixCodec::UserBroadcast* binary, const QJsonObject& textPayload);
    void deliverInsert(const Table& table, const QVariantMap& row, qint64 commitMicros);
    void relay(const QJsonObject& message);
    void relayed(const QJsonObject& message);

    ServerContext& m_context;
    std::unique_ptr<RealtimeRelay> m_relay;
    static QString watcherKey(const Principal& principal);

    QList<RealtimeConnection*> m_connections;
    // The members of each topic, for broadcasts.
    QHash<QString, QSet<RealtimeConnection*>> m_byTopic;
    // Connections with insert subscriptions, by the user whose rows their channels see ("*": any
    // caller that is not a user), with the number of such channels.
    QHash<QString, QHash<RealtimeConnection*, int>> m_byWatcher;
    int m_broadcastsToDrop = 0;
    QTimer m_idleSweep;
};
