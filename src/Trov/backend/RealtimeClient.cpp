/*
 * Keeps one websocket open and shares it among the channels. connect() or the reconnect timer
 * calls openSocket(); onConnected() then starts the heartbeat and lets channels join, and a drop
 * goes through onClosed() to scheduleReconnect(). Outgoing frames pass through push(), which
 * numbers them, and onTextMessage() hands incoming ones to channels by topic. An intended
 * disconnect() detaches the socket first, so it does not enter the reconnect path.
 */
#include "backend/RealtimeClient.h"

#include "backend/RealtimeChannel.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>

#include <QCoroSignal>

RealtimeClient::RealtimeClient(const QUrl& endpoint, const QString& apiKey, const RealtimeOptions& options,
                               QObject* parent)
    : QObject(parent)
    , m_endpoint(endpoint)
    , m_apiKey(apiKey)
    , m_options(options)
{
    m_heartbeatTimer.setInterval(m_options.heartbeatInterval);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::sendHeartbeat);
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &RealtimeClient::openSocket);
    m_openTimer.setSingleShot(true);
    QObject::connect(&m_openTimer, &QTimer::timeout, this, [this]() {
        // Aborting makes the socket unconnected, so a connection attempt that takes too long is
        // handled by onClosed() like any other failure.
        if (m_socket && m_status == RealtimeSocketStatus::connecting) m_socket->abort();
    });
}

RealtimeClient::~RealtimeClient()
{
    disconnect();
    // The channels are children of this object and are deleted by QObject after this body and the
    // members are gone, so their destructor must not use the client.
    for (const auto& channel : std::as_const(m_channels)) {
        if (channel) channel->closeStreams();
    }
    for (const auto& weak : m_statusStreams) {
        if (auto stream = weak.lock()) stream->close();
    }
}

QUrl RealtimeClient::socketUrl() const
{
    QUrl url = m_endpoint;
    QString path = url.path();
    while (path.endsWith(u'/')) path.chop(1);
    // Trailing slashes were cut first, so both "/realtime/v1" and "/realtime/v1/" give
    // "/realtime/v1/websocket".
    url.setPath(path + QStringLiteral("/websocket"));
    QUrlQuery query;
    // Encoded by hand so that characters such as "+" or "&" in the key cannot be read as query
    // syntax.
    query.addQueryItem(QStringLiteral("apikey"), QString::fromLatin1(QUrl::toPercentEncoding(m_apiKey)));
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    return url;
}

std::shared_ptr<AsyncQueue<RealtimeSocketStatus>> RealtimeClient::statusStream()
{
    auto stream = std::make_shared<AsyncQueue<RealtimeSocketStatus>>();
    m_statusStreams.push_back(stream);
    return stream;
}

QCoro::Task<> RealtimeClient::connect()
{
    QPointer<RealtimeClient> self(this);
    if (m_status == RealtimeSocketStatus::disconnected) {
        // A call by hand replaces a pending retry and starts the count afresh. The timer calls
        // openSocket() directly, so automatic retries keep their count.
        m_reconnectTimer.stop();
        m_failedAttempts = 0;
        openSocket();
    }
    while (self && self->m_status == RealtimeSocketStatus::connecting) {
        co_await qCoro(self.data(), &RealtimeClient::statusChanged);
    }
}

void RealtimeClient::disconnect()
{
    m_reconnectTimer.stop();
    m_heartbeatTimer.stop();
    m_openTimer.stop();
    m_pendingHeartbeatRef.clear();
    if (m_socket) {
        // The pointer is cleared and the signals are cut before closing; otherwise the closing
        // socket would reach onClosed() and schedule a reconnect.
        QWebSocket* socket = std::exchange(m_socket, nullptr);
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
    setStatus(RealtimeSocketStatus::disconnected);
    for (const auto& channel : std::as_const(m_channels)) {
        if (channel) channel->socketLost(false);
    }
}

void RealtimeClient::setAuth(const QString& accessToken)
{
    if (accessToken == m_accessToken) return;
    // Stored before it is handed out. Channels that have not sent their join yet ignore the push
    // and read the token in joinPayload().
    m_accessToken = accessToken;
    for (const auto& channel : std::as_const(m_channels)) {
        if (channel) channel->pushAccessToken(accessToken);
    }
}

RealtimeChannel* RealtimeClient::channel(const QString& topic, const RealtimeChannelConfig& config)
{
    // Each call makes a new channel owned by this client, even for a topic in use; channels with
    // the same topic all receive its frames.
    auto* channel = new RealtimeChannel(this, QStringLiteral("realtime:") + topic, config);
    m_channels.append(channel);
    return channel;
}

QCoro::Task<> RealtimeClient::removeChannel(RealtimeChannel* channel)
{
    QPointer<RealtimeClient> self(this);
    QPointer<RealtimeChannel> guarded(channel);
    if (!guarded) co_return;
    co_await guarded->unsubscribe();
    // Client and channel may both have been deleted during the leave, so each is checked again
    // before use.
    if (!self) co_return;
    m_channels.removeAll(guarded);
    m_channels.removeAll(nullptr);
    if (guarded) {
        guarded->closeStreams();
        guarded->deleteLater();
    }
    // The socket is not kept open once the last channel is gone.
    if (m_channels.isEmpty()) disconnect();
}

QList<RealtimeChannel*> RealtimeClient::channels() const
{
    QList<RealtimeChannel*> list;
    for (const auto& channel : m_channels) {
        if (channel) list.append(channel);
    }
    return list;
}

QString RealtimeClient::makeRef() { return QString::number(++m_nextRef); }

// Refs come from one counter for the whole client, starting at "1", so they stay distinct across
// channels and reconnects. An empty joinRef is sent as JSON null.
std::optional<QString> RealtimeClient::push(const QString& topic, const QString& event, const QJsonObject& payload,
                                            const QString& joinRef)
{
    if (!m_socket || m_status != RealtimeSocketStatus::connected) return std::nullopt;
    const QString ref = makeRef();
    QJsonObject frame{{QStringLiteral("topic"), topic},
                      {QStringLiteral("event"), event},
                      {QStringLiteral("payload"), payload},
                      {QStringLiteral("ref"), ref}};
    frame.insert(QStringLiteral("join_ref"), joinRef.isEmpty() ? QJsonValue() : QJsonValue(joinRef));
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    return ref;
}

void RealtimeClient::openSocket()
{
    if (m_socket) return;
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QObject::connect(m_socket, &QWebSocket::connected, this, &RealtimeClient::onConnected);
    QObject::connect(m_socket, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) onClosed();
    });
    QObject::connect(m_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::onTextMessage);
    // The status and the timer are set before open(), so a failure reported at once finds
    // connecting and is turned into disconnected, not the other way round.
    setStatus(RealtimeSocketStatus::connecting);
    m_openTimer.start(m_options.timeout);
    m_socket->open(socketUrl());
}

void RealtimeClient::setStatus(RealtimeSocketStatus status)
{
    if (status == m_status) return;
    m_status = status;
    pushToLiveStreams(m_statusStreams, status);
    Q_EMIT statusChanged(status);
}

void RealtimeClient::onConnected()
{
    m_openTimer.stop();
    m_failedAttempts = 0;
    m_pendingHeartbeatRef.clear();
    // Must come before socketOpened(), since push() refuses frames, joins included, until the
    // status is connected.
    setStatus(RealtimeSocketStatus::connected);
    m_heartbeatTimer.start();
    for (const auto& channel : std::as_const(m_channels)) {
        if (channel) channel->socketOpened();
    }
}

void RealtimeClient::onClosed()
{
    if (!m_socket) return;
    const bool wasConnected = m_status == RealtimeSocketStatus::connected;
    QWebSocket* socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->deleteLater();
    m_heartbeatTimer.stop();
    m_openTimer.stop();
    m_pendingHeartbeatRef.clear();
    if (wasConnected) m_failedAttempts = 0;
    scheduleReconnect();
}

void RealtimeClient::scheduleReconnect()
{
    // With maxRetryAttempts 2, the drop and the first failed retry each schedule another try
    // (count 0 to 1, then 1 to 2); when the second retry fails, 2 < 2 is false and the channels
    // are told that no reconnect follows.
    const bool willReconnect = m_failedAttempts < m_options.maxRetryAttempts;
    setStatus(RealtimeSocketStatus::disconnected);
    for (const auto& channel : std::as_const(m_channels)) {
        if (channel) channel->socketLost(willReconnect);
    }
    if (!willReconnect) return;
    ++m_failedAttempts;
    m_reconnectTimer.start(m_options.reconnectDelay);
}

void RealtimeClient::sendHeartbeat()
{
    if (!m_pendingHeartbeatRef.isEmpty()) {
        // The last heartbeat went unanswered for a whole interval: the connection is dead.
        m_pendingHeartbeatRef.clear();
        // The abort leads to onClosed() and so to a reconnect. With an interval of 25 s, a
        // heartbeat sent at 25 s and unanswered at 50 s ends the connection.
        if (m_socket) m_socket->abort();
        return;
    }
    if (auto ref = push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {})) m_pendingHeartbeatRef = *ref;
}

void RealtimeClient::onTextMessage(const QString& text)
{
    const auto frame = parseRealtimeFrame(text);
    if (!frame) return;

    if (frame->event == QLatin1String("phx_reply")) {
        // Only the reply to the latest heartbeat clears the mark that sendHeartbeat() checks at
        // its next tick.
        if (frame->topic == QLatin1String("phoenix") && frame->ref == m_pendingHeartbeatRef)
            m_pendingHeartbeatRef.clear();
        Q_EMIT replyReceived(frame->topic, frame->ref, frame->payload.value(QStringLiteral("status")).toString(),
                             frame->payload.value(QStringLiteral("response")).toObject());
    }
    const auto channels = m_channels; // a handler may remove channels
    for (const auto& channel : channels) {
        // The copied entries are guarded pointers, so a channel deleted by an earlier handler
        // reads as null and is skipped.
        if (channel && channel->topic() == frame->topic)
            channel->handleMessage(frame->event, frame->payload, frame->ref);
    }
}
