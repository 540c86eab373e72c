/*
 * Serves Phoenix-style realtime channels over websockets. Frames are decoded and dispatched per
 * connection; a join checks the token and topic, stores a channel and enters it in the hub's
 * indexes, which later pick the receivers of broadcasts and inserted rows. Each change to a stored
 * channel's principal or membership must keep those indexes in step, so channels are unindexed
 * before they change or go. On PostgreSQL the hub also publishes what it delivers through a relay,
 * and messages coming from the relay go straight to the local delivery methods so they are not
 * published again.
 */
#include "RealtimeHub.h"

#include "RestService.h"
#include "RowRules.h"
#include "Timestamps.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QUrlQuery>
#include <algorithm>

using PhoenixCodec::Message;
using PhoenixCodec::Version;

namespace {

// The sweep runs every idleSweepMs, so a silent socket is closed at the first sweep after the
// limit: roughly 60 to 62 seconds after its last frame.
constexpr int idleTimeoutMs = 60000;
constexpr int idleSweepMs = 2000;
constexpr quint64 maxFrameBytes = 5000000;
// Counts distinct topics: join() checks it only for a topic the socket has not joined yet, so a
// rejoin still works at the limit.
constexpr int maxChannelsPerSocket = 100;

// Callers pass the sub-topic as `channel`, without the "realtime:" prefix that the enclosing
// message's topic carries.
QJsonObject systemPayload(const QString& extension, const QString& status, const QString& text, const QString& channel)
{
    return QJsonObject{{QStringLiteral("extension"), extension},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("message"), text},
                       {QStringLiteral("channel"), channel}};
}

// The text sent to the client for a token that did not resolve. closeChannel() takes an empty text
// as "no error to report", so each real problem needs a non-empty text here. Expired and revoked
// tokens share one wording.
QString tokenFailure(const Caller& caller)
{
    switch (caller.problem) {
    case Caller::Problem::None: return {};
    case Caller::Problem::Expired:
    case Caller::Problem::Revoked: return QStringLiteral("Token has expired %1 seconds ago").arg(caller.expiredFor);
    case Caller::Problem::MissingClaims: return QStringLiteral("Fields `role` and `exp` are required in JWT");
    case Caller::Problem::BadSignature: return QStringLiteral("Failed to validate JWT signature");
    case Caller::Problem::Malformed: return QStringLiteral("The token provided is not a valid JWT");
    }
    return {};
}

// Meaningful only for a caller that is not ok(): everything except a malformed token, even no
// problem at all, maps to the general code.
QString tokenFailureCode(const Caller& caller)
{
    return caller.problem == Caller::Problem::Malformed ? QStringLiteral("MalformedJWT")
                                                        : QStringLiteral("InvalidJWTToken");
}

} // namespace

// The connection owns its socket but has no parent itself: it lives until the socket disconnects
// and then deletes itself.
RealtimeConnection::RealtimeConnection(RealtimeHub& hub, std::unique_ptr<QWebSocket> socket, Version version)
    : m_hub(hub)
    , m_socket(std::move(socket))
    , m_version(version)
{
    // Both limits are needed, since a message may be split over several frames that each stay
    // below the frame limit.
    m_socket->setMaxAllowedIncomingFrameSize(maxFrameBytes);
    m_socket->setMaxAllowedIncomingMessageSize(maxFrameBytes);
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this, &RealtimeConnection::onText);
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this, &RealtimeConnection::onBinary);
    // The hub must forget the connection first, while its channels can still be read, or its list
    // and indexes would keep a dangling pointer. Deletion is deferred because this runs inside a
    // signal of the socket that the connection owns.
    connect(m_socket.get(), &QWebSocket::disconnected, this, [this] {
        m_hub.forget(this);
        deleteLater();
    });
    // Starts the idle clock at once, so a client that connects and never sends a frame is also
    // swept away.
    m_heard.start();
}

// The socket is destroyed after this body, as a member. Without the disconnect, a signal it emits
// while closing could call back into a half-destroyed connection.
RealtimeConnection::~RealtimeConnection() { m_socket->disconnect(this); }

// Only starts the close. The object and its index entries go when the socket reports that it is
// disconnected.
void RealtimeConnection::drop() { m_socket->close(QWebSocketProtocol::CloseCodeGoingAway); }

void RealtimeConnection::sendText(const Message& message)
{
    m_socket->sendTextMessage(QString::fromUtf8(PhoenixCodec::encodeText(m_version, message)));
}

// Echoes the request's join reference, reference and topic, which is how the client matches the
// answer to what it sent.
void RealtimeConnection::reply(const Message& to, const QString& status, const QJsonObject& response)
{
    Message message;
    message.joinRef = to.joinRef;
    message.ref = to.ref;
    message.topic = to.topic;
    message.event = QStringLiteral("phx_reply");
    message.payload = QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}};
    sendText(message);
}

// A server-initiated message: it carries the channel's join reference but no message reference,
// because it answers no request.
void RealtimeConnection::push(const Channel& channel, const QString& event, const QJsonObject& payload)
{
    Message message;
    message.joinRef = channel.joinRef;
    message.topic = channel.topic;
    message.event = event;
    message.payload = payload;
    sendText(message);
}

// The pointer leads into the vector, so it holds only until a channel is added or removed. Null
// when the topic is not joined.
const RealtimeConnection::Channel* RealtimeConnection::channel(const QString& topic) const
{
    for (const Channel& channel : m_channels) {
        if (channel.topic == topic) return &channel;
    }
    return nullptr;
}

RealtimeConnection::Channel* RealtimeConnection::findChannel(const QString& topic)
{
    return const_cast<Channel*>(std::as_const(*this).channel(topic));
}

// Removes the channel, then tells the client: first the reason, if there is one, then phx_close.
// Does nothing for a topic that is not joined, so a late call is harmless.
void RealtimeConnection::closeChannel(const QString& topic, const QString& systemError)
{
    const auto it = std::find_if(m_channels.begin(), m_channels.end(),
                                 [&](const Channel& channel) { return channel.topic == topic; });
    if (it == m_channels.end()) return;
    // A copy, because the messages below still need the channel after the erase. `topic` may
    // itself refer into the erased element, as when updateToken() passes channel.topic, so nothing
    // after the erase may read it.
    const Channel channel = *it;
    m_hub.unindex(this, channel);
    m_channels.erase(it);
    if (!systemError.isEmpty())
        push(channel, QStringLiteral("system"),
             systemPayload(QStringLiteral("system"), QStringLiteral("error"), systemError, channel.subTopic));
    Message close;
    close.joinRef = channel.joinRef;
    close.ref = channel.joinRef;
    close.topic = channel.topic;
    close.event = QStringLiteral("phx_close");
    sendText(close);
}

void RealtimeConnection::onText(const QString& frame)
{
    // Restarted before decoding: a frame counts as a sign of life even when its content turns out
    // to be invalid.
    m_heard.start();
    const auto message = PhoenixCodec::decodeText(m_version, frame.toUtf8());
    if (!message) {
        m_socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("invalid message"));
        return;
    }
    handle(*message);
}

void RealtimeConnection::onBinary(const QByteArray& frame)
{
    m_heard.start();
    // Binary frames exist only in version 2 here. From a version 1 client they keep the socket
    // alive but are otherwise ignored, as are frames that do not decode.
    if (m_version != Version::V2) return;
    const auto broadcast = PhoenixCodec::decodeUserBroadcastPush(frame);
    if (!broadcast) return;
    const Channel* channel = findChannel(broadcast->topic);
    if (!channel) {
        Message to;
        // The binary form gives empty strings for absent references; the reply carries null for
        // them instead.
        to.joinRef = broadcast->joinRef.isEmpty() ? QJsonValue() : QJsonValue(broadcast->joinRef);
        to.ref = broadcast->ref.isEmpty() ? QJsonValue() : QJsonValue(broadcast->ref);
        to.topic = broadcast->topic;
        reply(to, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
        return;
    }
    m_hub.broadcast(this, *channel, &*broadcast, {});
    // The acknowledgement means the frame was received, not that anyone got it: the hub reports
    // neither a denied nor a dropped broadcast.
    if (channel->ack) {
        Message to;
        to.joinRef = channel->joinRef;
        to.ref = broadcast->ref;
        to.topic = broadcast->topic;
        reply(to, QStringLiteral("ok"), {});
    }
}

void RealtimeConnection::handle(const Message& message)
{
    // Heartbeats and joins are handled before the channel lookup, since neither needs a joined
    // topic. Every event below does.
    if (message.topic == QLatin1String("phoenix") && message.event == QLatin1String("heartbeat")) {
        reply(message, QStringLiteral("ok"), {});
        return;
    }
    if (message.event == QLatin1String("phx_join")) {
        join(message);
        return;
    }
    Channel* channel = findChannel(message.topic);
    if (!channel) {
        reply(message, QStringLiteral("error"),
              QJsonObject{{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
        return;
    }
    // The client gets the reply to its leave first and the phx_close after it.
    if (message.event == QLatin1String("phx_leave")) {
        reply(message, QStringLiteral("ok"), {});
        closeChannel(message.topic, {});
        return;
    }
    if (message.event == QLatin1String("access_token")) {
        // May close the channel and so invalidate `channel`; nothing may use the pointer
        // afterwards.
        updateToken(*channel, message.payload.value(QStringLiteral("access_token")).toString().toUtf8());
        return;
    }
    if (message.event == QLatin1String("broadcast")) {
        m_hub.broadcast(this, *channel, nullptr, message.payload);
        if (channel->ack) reply(message, QStringLiteral("ok"), {});
        return;
    }
    if (message.event == QLatin1String("presence")) {
        reply(message, QStringLiteral("ok"), {});
        return;
    }
    reply(message, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("unknown event")}});
}

// Validates in order topic, channel limit, token and permission, and each failure answers with an
// error reply and stores nothing. Bad change subscriptions are different: they are reported after
// a join that still succeeds.
void RealtimeConnection::join(const Message& message)
{
    auto fail = [&](const QString& reason) {
        reply(message, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), reason}});
    };
    static const QString prefix = QStringLiteral("realtime:");
    if (!message.topic.startsWith(prefix)) {
        fail(QStringLiteral("unmatched topic"));
        return;
    }
    const QString subTopic = message.topic.mid(prefix.size());
    if (subTopic.isEmpty()) {
        fail(QStringLiteral("TopicNameRequired: You must provide a topic name"));
        return;
    }
    // A rejoin replaces the old channel, whose phx_close carries the old join reference. This
    // happens before the token is checked, so a rejoin that fails leaves the topic closed. With
    // 100 channels open, rejoining one of them passes, while a new topic is refused.
    if (findChannel(message.topic)) {
        closeChannel(message.topic, {});
    } else if (m_channels.size() >= maxChannelsPerSocket) {
        fail(QStringLiteral("ChannelRateLimitReached: Too many channels"));
        return;
    }
    const QJsonObject config = message.payload.value(QStringLiteral("config")).toObject();
    Channel channel;
    channel.topic = message.topic;
    channel.subTopic = subTopic;
    // Clients that send no join reference as a string are given the reference of the join message
    // itself.
    channel.joinRef = message.joinRef.isString() ? message.joinRef.toString() : message.ref.toString();
    channel.isPrivate = config.value(QStringLiteral("private")).toBool();
    const QJsonObject broadcastConfig = config.value(QStringLiteral("broadcast")).toObject();
    channel.self = broadcastConfig.value(QStringLiteral("self")).toBool();
    channel.ack = broadcastConfig.value(QStringLiteral("ack")).toBool();
    ServerContext& context = m_hub.context();
    QByteArray token = message.payload.value(QStringLiteral("access_token")).toString().toUtf8();
    // A missing token, or one starting with "sb_", is not used as the caller's token here; the
    // apikey in the address of the websocket upgrade takes its place.
    if (token.isEmpty() || token.startsWith("sb_"))
        token = QUrlQuery(m_socket->requestUrl()).queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8();
    const Caller caller = context.resolve(token);
    if (!caller.ok()) {
        fail(tokenFailureCode(caller) + QStringLiteral(": ") + tokenFailure(caller));
        return;
    }
    channel.principal = caller.principal;
    // Keeps the token that was really resolved, which may be the apikey, because recheckTokens()
    // resolves this one again later.
    channel.token = token;
    if (!RowRules::canJoinTopic(subTopic, channel.isPrivate, channel.principal)) {
        fail(QStringLiteral("Unauthorized: You do not have permissions to read from this Channel topic: %1")
                 .arg(subTopic));
        return;
    }
    QJsonArray echoed;
    QStringList changeErrors;
    // Each requested subscription is echoed with its id, whether accepted or not, so the reply
    // keeps the order and number of the request. Only accepted ones enter channel.changes.
    for (const QJsonValue& value : config.value(QStringLiteral("postgres_changes")).toArray()) {
        QJsonObject params = value.toObject();
        ChangeSubscription subscription;
        subscription.event = params.value(QStringLiteral("event")).toString();
        subscription.schema = params.value(QStringLiteral("schema")).toString();
        subscription.table = params.value(QStringLiteral("table")).toString();
        subscription.id = RealtimeHub::subscriptionId(params);
        params.insert(QStringLiteral("id"), subscription.id);
        echoed.append(params);
        const Table* table = Tables::find(subscription.table);
        // Only the clipboard table is in the realtime publication.
        const auto filters = table
            ? RestQueryParser::parseChangeFilter(*table, params.value(QStringLiteral("filter")).toString())
            : std::nullopt;
        static const QStringList events{QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE"),
                                        QStringLiteral("*")};
        if (!table || table->name != QLatin1String("clipboard") || subscription.schema != QLatin1String("public")
            || !filters || !events.contains(subscription.event)) {
            changeErrors.append(QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)));
            continue;
        }
        subscription.filters = *filters;
        channel.changes.append(subscription);
    }
    const bool wantsChanges = !echoed.isEmpty();
    // The timer is armed before the channel is copied into the vector, so the stored copy shares
    // it. It cannot fire before the channel is stored, even with no time left, because that takes
    // a turn of the event loop.
    armExpiry(channel);
    m_channels.push_back(channel);
    m_hub.index(this, channel);
    reply(message, QStringLiteral("ok"), QJsonObject{{QStringLiteral("postgres_changes"), echoed}});
    const Channel& joined = channel; // as stored: replies read only its topic and join reference
    if (config.value(QStringLiteral("presence")).toObject().value(QStringLiteral("enabled")).toBool())
        push(joined, QStringLiteral("presence_state"), {});
    if (wantsChanges) {
        // One bad subscription is enough for the error message, which lists only the rejected
        // ones; those accepted beside it stay active.
        if (changeErrors.isEmpty()) {
            push(joined, QStringLiteral("system"),
                 systemPayload(QStringLiteral("postgres_changes"), QStringLiteral("ok"),
                               QStringLiteral("Subscribed to PostgreSQL"), subTopic));
        } else {
            push(joined, QStringLiteral("system"),
                 systemPayload(QStringLiteral("postgres_changes"), QStringLiteral("error"),
                               QStringLiteral("Unable to subscribe to changes with given parameters. Please check "
                                              "Realtime is enabled for the "
                                              "given connect parameters: [%1]")
                                   .arg(changeErrors.join(QStringLiteral(", "))),
                               subTopic));
        }
    }
}

void RealtimeConnection::armExpiry(Channel& channel)
{
    if (channel.principal.expiresAt <= 0) return;
    // Tokens are checked in whole seconds: the channel closes once that check says expired, never
    // a moment before (a coarse timer may fire early, and a rejoin would then still be accepted).
    const qint64 remainingMs = channel.principal.expiresAt * 1000 - QDateTime::currentMSecsSinceEpoch() + 1;
    // Beyond seven days no timer is started. Up to that limit the value is at most 604,800,000,
    // which fits the int passed to start() below.
    if (remainingMs > 7LL * 24 * 3600 * 1000) return;
    channel.expiry = std::make_shared<QTimer>();
    channel.expiry->setSingleShot(true);
    channel.expiry->setTimerType(Qt::PreciseTimer);
    // Captured by value and looked up again on timeout: a pointer to the channel would not survive
    // the vector growing or erasing.
    const QString topic = channel.topic;
    connect(channel.expiry.get(), &QTimer::timeout, this,
            [this, topic] { closeChannel(topic, QStringLiteral("Token has expired 0 seconds ago")); });
    // A token that has already run out gives 0, so the channel closes on the next turn of the
    // event loop and not inside the caller.
    channel.expiry->start(int(std::max<qint64>(remainingMs, 0)));
}

// Swaps the token of a joined channel without a rejoin. An empty, "sb_" or unchanged token is
// ignored; one that does not resolve, or no longer permits the topic, closes the channel.
void RealtimeConnection::updateToken(Channel& channel, const QByteArray& token)
{
    if (token.isEmpty() || token.startsWith("sb_") || token == channel.token) return;
    const Caller caller = m_hub.context().resolve(token);
    if (!caller.ok()) {
        closeChannel(channel.topic, tokenFailure(caller));
        return;
    }
    if (!RowRules::canJoinTopic(channel.subTopic, channel.isPrivate, caller.principal)) {
        closeChannel(
            channel.topic,
            QStringLiteral("You no longer have permission to read from this Channel topic: %1").arg(channel.subTopic));
        return;
    }
    // Must come before the principal changes, because the watcher key is derived from it. If user
    // A became user B first, the count under A would never be taken back and B's would be lowered
    // instead.
    m_hub.unindex(this, channel);
    channel.principal = caller.principal;
    channel.token = token;
    m_hub.index(this, channel);
    armExpiry(channel);
}

void RealtimeConnection::recheckTokens()
{
    // Topics are copied first because closeChannel() erases from the vector, which would break a
    // loop over the channels themselves.
    QStringList topics;
    for (const Channel& channel : m_channels) topics.append(channel.topic);
    for (const QString& topic : std::as_const(topics)) {
        const Channel* channel = findChannel(topic);
        if (!channel) continue;
        const Caller caller = m_hub.context().resolve(channel->token);
        if (!caller.ok()) closeChannel(topic, tokenFailure(caller));
    }
}

// Sends in the form this client can read. A binary broadcast goes on as binary to version 2 and is
// rewritten as JSON for version 1; a text broadcast is sent as JSON to both. `textPayload` is used
// only when `binary` is null.
void RealtimeConnection::sendBroadcast(const Channel& channel, const PhoenixCodec::UserBroadcast* binary,
                                       const QJsonObject& textPayload)
{
    if (binary && m_version == Version::V2) {
        PhoenixCodec::UserBroadcast out = *binary;
        out.topic = channel.topic;
        m_socket->sendBinaryMessage(PhoenixCodec::encodeUserBroadcast(out));
        return;
    }
    QJsonObject payload = textPayload;
    if (binary) {
        // A binary-encoded payload cannot travel in a JSON frame.
        if (binary->encoding != 1) return;
        // The payload bytes are parsed so they nest as JSON and not as a string. Bytes that do not
        // hold a JSON object become an empty object.
        payload = QJsonObject{{QStringLiteral("type"), QStringLiteral("broadcast")},
                              {QStringLiteral("event"), binary->event},
                              {QStringLiteral("payload"), QJsonDocument::fromJson(binary->payload).object()}};
        if (!binary->metadata.isEmpty())
            payload.insert(QStringLiteral("meta"), QJsonDocument::fromJson(binary->metadata).object());
    }
    Message message;
    message.topic = channel.topic;
    message.event = QStringLiteral("broadcast");
    message.payload = payload;
    sendText(message);
}

// One message carries the ids of all the channel's subscriptions that match, so a row matching two
// of them is not sent twice for that channel.
void RealtimeConnection::sendChange(const Channel& channel, const QList<qint64>& ids, const QJsonObject& data)
{
    QJsonArray idArray;
    for (qint64 id : ids) idArray.append(id);
    Message message;
    message.topic = channel.topic;
    message.event = QStringLiteral("postgres_changes");
    message.payload = QJsonObject{{QStringLiteral("ids"), idArray}, {QStringLiteral("data"), data}};
    sendText(message);
}

RealtimeHub::RealtimeHub(ServerContext& context)
    : m_context(context)
{
    // One sweep for every socket rather than a timer each: restarting one of thousands of timers
    // on every frame costs the event loop a walk through all of them.
    m_idleSweep.setInterval(idleSweepMs);
    connect(&m_idleSweep, &QTimer::timeout, this, [this] {
        // Iterates over a copy, since closing a socket can lead to forget(), which edits
        // m_connections.
        const auto connections = m_connections;
        for (RealtimeConnection* connection : connections) {
            if (connection->silentFor() > idleTimeoutMs) connection->drop();
        }
    });
    m_idleSweep.start();
}

// Derives the id from the parameters alone, so equal subscriptions get equal ids on any socket or
// instance. The newlines keep neighbouring fields apart: "ab" and "c" differ from "a" and "bc".
qint64 RealtimeHub::subscriptionId(const QJsonObject& params)
{
    const QByteArray key = (params.value(QStringLiteral("event")).toString() + QLatin1Char('\n')
                            + params.value(QStringLiteral("schema")).toString() + QLatin1Char('\n')
                            + params.value(QStringLiteral("table")).toString() + QLatin1Char('\n')
                            + params.value(QStringLiteral("filter")).toString())
                               .toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    // The first four bytes, high byte first, cut to 27 bits, so the id is never negative. Bytes AB
    // CD EF 12 give 0xABCDEF12, masked to 0x3CDEF12. The quint8 casts stop bytes above 0x7F from
    // being sign-extended.
    return ((quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) | (quint32(quint8(digest[2])) << 8)
            | quint8(digest[3]))
        & 0x7ffffff;
}

// A `vsn` such as "2.0.0" selects version 2; anything else, or none, selects version 1. The list
// does not own the connection, which deletes itself on disconnect.
void RealtimeHub::accept(std::unique_ptr<QWebSocket> socket, const QUrl& url)
{
    const QString vsn = QUrlQuery(url).queryItemValue(QStringLiteral("vsn"));
    const Version version = vsn.startsWith(QLatin1String("2.")) ? Version::V2 : Version::V1;
    auto* connection = new RealtimeConnection(*this, std::move(socket), version);
    m_connections.append(connection);
}

// Reads the connection's channels to clear the indexes, so it must run while the connection is
// still intact.
void RealtimeHub::forget(RealtimeConnection* connection)
{
    m_connections.removeAll(connection);
    for (const RealtimeConnection::Channel& channel : connection->channels()) unindex(connection, channel);
}

QString RealtimeHub::watcherKey(const Principal& principal)
{
    // A user sees its own rows; anyone else is asked row by row.
    return principal.isUser() ? principal.userId : QStringLiteral("*");
}

// A topic appears once per connection, so a set is enough for members. Several channels of a
// connection may watch for the same user, so watchers are counted: with two such channels, closing
// one leaves 1 and inserts keep arriving.
void RealtimeHub::index(RealtimeConnection* connection, const RealtimeConnection::Channel& channel)
{
    m_byTopic[channel.topic].insert(connection);
    if (!channel.changes.isEmpty()) ++m_byWatcher[watcherKey(channel.principal)][connection];
}

// Undoes one index() call and must see the same topic, principal and changes as that call did.
// Emptied entries are removed, so the indexes hold only topics and users in use.
void RealtimeHub::unindex(RealtimeConnection* connection, const RealtimeConnection::Channel& channel)
{
    if (auto members = m_byTopic.find(channel.topic); members != m_byTopic.end()) {
        members->remove(connection);
        if (members->isEmpty()) m_byTopic.erase(members);
    }
    if (channel.changes.isEmpty()) return;
    const auto watchers = m_byWatcher.find(watcherKey(channel.principal));
    if (watchers == m_byWatcher.end()) return;
    if (const auto count = watchers->find(connection); count != watchers->end() && --*count <= 0) watchers->erase(count);
    if (watchers->isEmpty()) m_byWatcher.erase(watchers);
}

void RealtimeHub::broadcast(RealtimeConnection* from, const RealtimeConnection::Channel& channel,
                            const PhoenixCodec::UserBroadcast* binary, const QJsonObject& textPayload)
{
    // Sending on a private topic needs the same right as reading it; denials are silent.
    if (!RowRules::canJoinTopic(channel.subTopic, channel.isPrivate, channel.principal)) return;
    // Only broadcasts sent over a socket use up the counter. A dropped one is not relayed either.
    if (from && m_broadcastsToDrop > 0) {
        --m_broadcastsToDrop;
        return;
    }
    deliverBroadcast(from, channel.topic, channel.isPrivate, channel.self, binary, textPayload);
    if (!m_relay) return;
    QJsonObject message{{QStringLiteral("kind"), QStringLiteral("broadcast")},
                        {QStringLiteral("topic"), channel.topic},
                        {QStringLiteral("private"), channel.isPrivate}};
    if (binary) {
        message.insert(QStringLiteral("event"), binary->event);
        message.insert(QStringLiteral("encoding"), binary->encoding);
        // Metadata and payload are raw bytes, which a JSON string cannot hold as they are, so they
        // travel as base64 and relayed() decodes them.
        message.insert(QStringLiteral("metadata"), QString::fromLatin1(binary->metadata.toBase64()));
        message.insert(QStringLiteral("payload"), QString::fromLatin1(binary->payload.toBase64()));
    } else {
        message.insert(QStringLiteral("text"), textPayload);
    }
    relay(message);
}

void RealtimeHub::deliverBroadcast(RealtimeConnection* from, const QString& topic, bool isPrivate, bool self,
                                   const PhoenixCodec::UserBroadcast* binary, const QJsonObject& textPayload)
{
    // A send that fails may drop a member (and change the index) on the way.
    const auto members = m_byTopic.value(topic);
    for (RealtimeConnection* connection : members) {
        // Looked up again for each member, because the copied set may name a connection that has
        // since left the topic. Private and public channels of the same name are separate
        // audiences and never hear each other.
        const RealtimeConnection::Channel* channel = connection->channel(topic);
        if (!channel || channel->isPrivate != isPrivate) continue;
        // `self` is the sender's own setting and decides only whether the sender hears its
        // broadcast.
        if (connection == from && !self) continue;
        connection->sendBroadcast(*channel, binary, textPayload);
    }
}

// Delivers to local sockets first, then publishes the row's values so other instances can build
// the same message.
void RealtimeHub::notifyInsert(const Table& table, const QVariantMap& row, qint64 commitMicros)
{
    deliverInsert(table, row, commitMicros);
    if (!m_relay) return;
    QJsonObject values;
    for (auto it = row.begin(); it != row.end(); ++it) values.insert(it.key(), QJsonValue::fromVariant(it.value()));
    relay(QJsonObject{{QStringLiteral("kind"), QStringLiteral("insert")},
                      {QStringLiteral("table"), table.name},
                      {QStringLiteral("row"), values},
                      {QStringLiteral("commit"), commitMicros}});
}

// Builds the change message once and shares it between receivers; only the subscription ids
// differ.
void RealtimeHub::deliverInsert(const Table& table, const QVariantMap& row, qint64 commitMicros)
{
    QJsonArray columns;
    QStringList names;
    for (const Column& column : table.columns) {
        columns.append(QJsonObject{{QStringLiteral("name"), column.name},
                                   {QStringLiteral("type"), Tables::typeName(column.type)}});
        names.append(column.name);
    }
    const QJsonObject data{{QStringLiteral("schema"), QStringLiteral("public")},
                           {QStringLiteral("table"), table.name},
                           {QStringLiteral("commit_timestamp"), Timestamps::formatCommit(commitMicros)},
                           {QStringLiteral("type"), QStringLiteral("INSERT")},
                           {QStringLiteral("columns"), columns},
                           {QStringLiteral("record"), RestService::rowToJson(table, row, names)},
                           {QStringLiteral("errors"), QJsonValue::Null}};
    // Only channels of the row's owner, and of callers that are not users, can see it (only the
    // clipboard table, owned by user_id, is in the realtime publication).
    QList<RealtimeConnection*> watchers;
    for (const QString& key : {row.value(QStringLiteral("user_id")).toString(), QStringLiteral("*")}) {
        const auto found = m_byWatcher.constFind(key);
        if (found != m_byWatcher.constEnd()) watchers += found->keys();
    }
    for (RealtimeConnection* connection : std::as_const(watchers)) {
        for (const RealtimeConnection::Channel& channel : connection->channels()) {
            // The index only narrows the search by connection. A connection may hold channels of
            // different callers, so each channel's right to the row is still checked.
            if (!RowRules::canSee(table, channel.principal, row)) continue;
            QList<qint64> ids;
            for (const auto& subscription : channel.changes) {
                if (subscription.table != table.name
                    || (subscription.event != QLatin1String("INSERT") && subscription.event != QLatin1String("*")))
                    continue;
                if (RestQueryParser::matches(subscription.filters, row)) ids.append(subscription.id);
            }
            if (!ids.isEmpty()) connection->sendChange(channel, ids, data);
        }
    }
}

// Without PostgreSQL there is nothing to relay and m_relay stays null, which is what the senders
// test before publishing. The handler is set before start() so that no early message finds it
// missing.
bool RealtimeHub::startRelay(QString* error)
{
    if (m_context.database().kind() != Database::Kind::Postgres) return true;
    m_relay = std::make_unique<RealtimeRelay>(m_context.database());
    m_relay->onMessage = [this](const QJsonObject& message) { relayed(message); };
    return m_relay->start(error);
}

// Needs a relay: callers check m_relay first.
void RealtimeHub::relay(const QJsonObject& message) { m_relay->publish(message); }

// Handles messages published through the relay. There is no local sender, so `from` is null and no
// member is skipped. Unknown kinds are ignored.
void RealtimeHub::relayed(const QJsonObject& message)
{
    const QString kind = message.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("broadcast")) {
        const QString topic = message.value(QStringLiteral("topic")).toString();
        const bool isPrivate = message.value(QStringLiteral("private")).toBool();
        // The presence of "text" tells the two forms of broadcast apart; without it the binary
        // fields are read.
        if (message.contains(QStringLiteral("text"))) {
            deliverBroadcast(nullptr, topic, isPrivate, false, nullptr,
                             message.value(QStringLiteral("text")).toObject());
            return;
        }
        PhoenixCodec::UserBroadcast binary;
        binary.topic = topic;
        binary.event = message.value(QStringLiteral("event")).toString();
        binary.encoding = quint8(message.value(QStringLiteral("encoding")).toInt());
        binary.metadata = QByteArray::fromBase64(message.value(QStringLiteral("metadata")).toString().toLatin1());
        binary.payload = QByteArray::fromBase64(message.value(QStringLiteral("payload")).toString().toLatin1());
        deliverBroadcast(nullptr, topic, isPrivate, false, &binary, {});
    } else if (kind == QLatin1String("insert")) {
        const Table* table = Tables::find(message.value(QStringLiteral("table")).toString());
        if (!table) return;
        const QJsonObject values = message.value(QStringLiteral("row")).toObject();
        QVariantMap row;
        // JSON has lost the column types, so they are restored from the table: integers for Int8
        // and Timestamptz, strings for the rest, and a null variant for a null or missing value.
        // Filters and row rules then work on typed values.
        for (const Column& column : table->columns) {
            const QJsonValue value = values.value(column.name);
            const bool number = column.type == ColumnType::Int8 || column.type == ColumnType::Timestamptz;
            row.insert(column.name, value.isNull() || value.isUndefined() ? QVariant()
                                        : number                         ? QVariant(value.toInteger())
                                                                         : QVariant(value.toString()));
        }
        deliverInsert(*table, row, message.value(QStringLiteral("commit")).toInteger());
    } else if (kind == QLatin1String("recheck")) {
        // Calls the connections directly; the hub's own recheckTokens() would publish the recheck
        // again and keep it circulating.
        for (RealtimeConnection* connection : std::as_const(m_connections)) connection->recheckTokens();
    }
}

void RealtimeHub::dropAll()
{
    // A copy for the same reason as in the idle sweep: a closing socket may remove itself from the
    // list.
    const auto connections = m_connections;
    for (RealtimeConnection* connection : connections) connection->drop();
}

// Applies a change in token validity to open channels here first, then asks the other instances to
// do the same.
void RealtimeHub::recheckTokens()
{
    for (RealtimeConnection* connection : std::as_const(m_connections)) connection->recheckTokens();
    if (m_relay) relay(QJsonObject{{QStringLiteral("kind"), QStringLiteral("recheck")}});
}
