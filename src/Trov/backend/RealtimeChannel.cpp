/*
 * Runs the join, leave and message handling of one channel over the client's shared socket.
 * subscribe() has phx_join sent and then sleeps until the status leaves subscribing; the join
 * reply, the join timer or a socket lost for good ends that wait through setStatus(). m_wantsJoin
 * says whether to join again when a socket opens, and m_joinRef ties server messages to the latest
 * join. Insert bindings get their server ids from the join reply, so insert streams must be taken
 * before subscribe(), whereas broadcast and system messages are matched locally.
 */
#include "backend/RealtimeChannel.h"

#include "backend/RealtimeClient.h"

#include <QJsonArray>
#include <QPointer>

#include <algorithm>

#include <QCoroSignal>

RealtimeChannel::RealtimeChannel(RealtimeClient* client, const QString& topic, const RealtimeChannelConfig& config)
    : QObject(client)
    , m_client(client)
    , m_topic(topic)
    , m_config(config)
{
    m_joinTimer.setSingleShot(true);
    QObject::connect(&m_joinTimer, &QTimer::timeout, this, [this]() {
        // A time-out matters only while the join is still open. Clearing m_wantsJoin keeps a later
        // reconnect from joining a channel whose subscribe() has already failed.
        if (m_status != RealtimeChannelStatus::subscribing) return;
        m_lastJoinError = RealtimeError{RealtimeError::Kind::timedOut, {}};
        m_wantsJoin = false;
        setStatus(RealtimeChannelStatus::unsubscribed);
    });
}

RealtimeChannel::~RealtimeChannel() { closeStreams(); }

// Carries later changes only, not the current status. The channel keeps just a weak pointer, so
// the stream lives as long as its caller holds it.
std::shared_ptr<AsyncQueue<RealtimeChannelStatus>> RealtimeChannel::statusStream()
{
    auto stream = std::make_shared<AsyncQueue<RealtimeChannelStatus>>();
    m_statusStreams.push_back(stream);
    return stream;
}

std::shared_ptr<AsyncQueue<QJsonObject>> RealtimeChannel::broadcastStream(const QString& event)
{
    auto stream = std::make_shared<AsyncQueue<QJsonObject>>();
    m_broadcastStreams.emplace_back(event, stream);
    return stream;
}

std::shared_ptr<AsyncQueue<QJsonObject>> RealtimeChannel::insertStream(const QString& schema, const QString& table,
                                                                       const QString& filter)
{
    auto stream = std::make_shared<AsyncQueue<QJsonObject>>();
    // Bindings are only ever appended, because handleJoinReply() pairs them with the server's
    // answer by position. The id stays -1 until that answer arrives.
    m_insertBindings.push_back(InsertBinding{schema, table, filter, -1, stream});
    return stream;
}

std::shared_ptr<AsyncQueue<QJsonObject>> RealtimeChannel::systemStream()
{
    auto stream = std::make_shared<AsyncQueue<QJsonObject>>();
    m_systemStreams.push_back(stream);
    return stream;
}

QJsonObject RealtimeChannel::joinPayload() const
{
    QJsonArray changes;
    for (const auto& binding : m_insertBindings) {
        QJsonObject change{{QStringLiteral("event"), QStringLiteral("INSERT")},
                           {QStringLiteral("schema"), binding.schema},
                           {QStringLiteral("table"), binding.table}};
        // An empty filter is left out, and an echo without a filter reads as an empty string, so
        // the two still compare equal in handleJoinReply().
        if (!binding.filter.isEmpty()) change.insert(QStringLiteral("filter"), binding.filter);
        changes.append(change);
    }
    const QJsonObject config{
        {QStringLiteral("broadcast"),
         QJsonObject{{QStringLiteral("ack"), m_config.broadcastAck}, {QStringLiteral("self"), m_config.broadcastSelf}}},
        {QStringLiteral("presence"),
         QJsonObject{{QStringLiteral("key"), QString()}, {QStringLiteral("enabled"), false}}},
        {QStringLiteral("postgres_changes"), changes},
        {QStringLiteral("private"), m_config.isPrivate}};
    QJsonObject payload{{QStringLiteral("config"), config}};
    if (!m_client->accessToken().isEmpty()) payload.insert(QStringLiteral("access_token"), m_client->accessToken());
    return payload;
}

// The object may be deleted during each wait, so no member is touched after a co_await before
// `self` has been checked.
QCoro::Task<Expected<void, RealtimeError>> RealtimeChannel::subscribe()
{
    QPointer<RealtimeChannel> self(this);
    if (m_status == RealtimeChannelStatus::subscribed) co_return {};
    m_lastJoinError.reset();
    // Set before connecting, since socketOpened() sends the join only for channels that want one.
    m_wantsJoin = true;
    setStatus(RealtimeChannelStatus::subscribing);
    if (m_client->status() == RealtimeSocketStatus::connected) {
        sendJoin();
    } else if (m_client->options().connectOnSubscribe) {
        co_await m_client->connect(); // a successful connect sends the join
        if (!self) co_return RealtimeError{RealtimeError::Kind::closed, {}};
        // The connection attempt failed. The wish to join is dropped too, so a later automatic
        // reconnect does not join a channel whose caller was told notConnected.
        if (m_client->status() != RealtimeSocketStatus::connected && m_status == RealtimeChannelStatus::subscribing) {
            m_wantsJoin = false;
            setStatus(RealtimeChannelStatus::unsubscribed);
            co_return RealtimeError{RealtimeError::Kind::notConnected, {}};
        }
    } else {
        m_wantsJoin = false;
        setStatus(RealtimeChannelStatus::unsubscribed);
        co_return RealtimeError{RealtimeError::Kind::notConnected, {}};
    }
    // The wait can outlast a dropped socket: while the client still retries, socketLost() leaves
    // the status at subscribing and socketOpened() sends a new join.
    while (self && self->m_status == RealtimeChannelStatus::subscribing) {
        co_await qCoro(self.data(), &RealtimeChannel::statusChanged);
    }
    if (!self) co_return RealtimeError{RealtimeError::Kind::closed, {}};
    if (m_status == RealtimeChannelStatus::subscribed) co_return {};
    co_return m_lastJoinError.value_or(RealtimeError{RealtimeError::Kind::closed, {}});
}

QCoro::Task<> RealtimeChannel::unsubscribe()
{
    QPointer<RealtimeChannel> self(this);
    // Cleared first so that a socket opening during the leave does not join the channel again.
    m_wantsJoin = false;
    m_joinTimer.stop();
    if (m_status == RealtimeChannelStatus::unsubscribed) co_return;
    const auto leaveRef = m_client->push(m_topic, QStringLiteral("phx_leave"), {}, m_joinRef);
    // Without a connection there is nobody to answer the leave, so the channel is unsubscribed at
    // once.
    if (!leaveRef) {
        setStatus(RealtimeChannelStatus::unsubscribed);
        co_return;
    }
    setStatus(RealtimeChannelStatus::unsubscribing);
    // The deadline is fixed once and each wait gets only the remainder: with a time-out of 10 s
    // and a wake-up after 4 s, the next wait lasts at most 6 s. The reply to phx_leave does not
    // end the loop, as handleMessage() heeds replies only while subscribing; phx_close, phx_error
    // or a lost socket does.
    auto deadline = std::chrono::steady_clock::now() + m_client->options().timeout;
    while (self && self->m_status == RealtimeChannelStatus::unsubscribing) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        co_await qCoro(self.data(), &RealtimeChannel::statusChanged, left);
    }
    if (self) self->setStatus(RealtimeChannelStatus::unsubscribed);
}

Expected<void, RealtimeError> RealtimeChannel::broadcast(const QString& event, const QJsonObject& payload)
{
    if (m_status != RealtimeChannelStatus::subscribed) return RealtimeError{RealtimeError::Kind::notConnected, {}};
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("broadcast")},
                              {QStringLiteral("event"), event},
                              {QStringLiteral("payload"), payload}};
    // Success means that the frame was handed to the socket; its ref is dropped and no
    // acknowledgement is awaited.
    if (!m_client->push(m_topic, QStringLiteral("broadcast"), message, m_joinRef))
        return RealtimeError{RealtimeError::Kind::notConnected, {}};
    return {};
}

void RealtimeChannel::sendJoin()
{
    // The join is pushed without a join ref because its own ref becomes one: if push() returns
    // "7", later frames of this channel carry "7" as join_ref.
    const auto ref = m_client->push(m_topic, QStringLiteral("phx_join"), joinPayload());
    if (!ref) return;
    m_joinRef = *ref;
    m_sentToken = m_client->accessToken();
    m_joinTimer.start(m_client->options().timeout);
}

// The field is written before anyone is told, so listeners and the coroutines waiting on
// statusChanged read the new value. Setting the same status again tells nobody.
void RealtimeChannel::setStatus(RealtimeChannelStatus status)
{
    if (status == m_status) return;
    m_status = status;
    pushToLiveStreams(m_statusStreams, status);
    Q_EMIT statusChanged(status);
}

void RealtimeChannel::handleMessage(const QString& event, const QJsonObject& payload, const QString& ref)
{
    if (event == QLatin1String("phx_reply")) {
        // Only the answer to the latest join counts. Replies to a leave, a broadcast or a join
        // from before a reconnect carry another ref and are ignored.
        if (!m_joinRef.isEmpty() && ref == m_joinRef && m_status == RealtimeChannelStatus::subscribing)
            handleJoinReply(payload.value(QStringLiteral("status")).toString(),
                            payload.value(QStringLiteral("response")).toObject());
    } else if (event == QLatin1String("broadcast")) {
        const QString name = payload.value(QStringLiteral("event")).toString();
        for (const auto& [wanted, stream] : m_broadcastStreams) {
            if (wanted == name) stream->push(payload);
        }
    } else if (event == QLatin1String("postgres_changes")) {
        const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
        if (data.value(QStringLiteral("type")).toString() != QLatin1String("INSERT")) return;
        const QJsonArray ids = payload.value(QStringLiteral("ids")).toArray();
        for (const auto& binding : m_insertBindings) {
            // The ids name the bindings a row matched, so one insert can reach several streams:
            // ids [12, 15] feed the bindings 12 and 15. The fallback -2 differs from the unset id
            // -1, so an id that is not an integer cannot match a binding without one.
            const bool matches = std::any_of(ids.begin(), ids.end(), [&binding](const QJsonValue& id) {
                return id.toInteger(-2) == binding.serverId;
            });
            if (matches) binding.stream->push(data);
        }
    } else if (event == QLatin1String("system")) {
        for (const auto& stream : m_systemStreams) stream->push(payload);
    } else if (event == QLatin1String("phx_close")) {
        // After a rejoin with ref "9", a late close for ref "4" would otherwise end the new
        // subscription. A close without a ref is accepted.
        if (!ref.isEmpty() && ref != m_joinRef) return; // the close of an earlier join
        m_joinTimer.stop();
        m_wantsJoin = false;
        setStatus(RealtimeChannelStatus::unsubscribed);
    } else if (event == QLatin1String("phx_error")) {
        // The channel does not rejoin by itself after an error; subscribe() has to be called
        // again.
        m_joinTimer.stop();
        m_wantsJoin = false;
        m_lastJoinError = RealtimeError{RealtimeError::Kind::closed, {}};
        setStatus(RealtimeChannelStatus::unsubscribed);
    }
}

void RealtimeChannel::handleJoinReply(const QString& status, const QJsonObject& response)
{
    m_joinTimer.stop();
    if (status != QLatin1String("ok")) {
        // The error is stored before the status changes, because subscribe() reads it once the
        // status has left subscribing.
        m_lastJoinError =
            RealtimeError{RealtimeError::Kind::rejected, response.value(QStringLiteral("reason")).toString()};
        m_wantsJoin = false;
        setStatus(RealtimeChannelStatus::unsubscribed);
        return;
    }
    // The server echoes each requested change with its id, in the order requested.
    const QJsonArray changes = response.value(QStringLiteral("postgres_changes")).toArray();
    for (qsizetype i = 0; i < qsizetype(m_insertBindings.size()); ++i) {
        auto& binding = m_insertBindings[size_t(i)];
        // A missing echo becomes an empty object and so fails the comparison. With two bindings on
        // schema "public" and one echo, the second compares "" with "public" and the join is
        // refused.
        const QJsonObject echoed = i < changes.size() ? changes.at(i).toObject() : QJsonObject();
        const bool same = echoed.value(QStringLiteral("schema")).toString() == binding.schema
            && echoed.value(QStringLiteral("table")).toString() == binding.table
            && echoed.value(QStringLiteral("filter")).toString() == binding.filter;
        if (!same) {
            m_lastJoinError =
                RealtimeError{RealtimeError::Kind::rejected,
                              QStringLiteral("mismatch between server and client bindings for postgres changes")};
            m_wantsJoin = false;
            // The server has already accepted the join, so it must be told to leave; otherwise it
            // would keep the channel joined while this side counts as unsubscribed.
            m_client->push(m_topic, QStringLiteral("phx_leave"), {}, m_joinRef);
            setStatus(RealtimeChannelStatus::unsubscribed);
            return;
        }
        binding.serverId = echoed.value(QStringLiteral("id")).toInteger(-1);
    }
    if (m_client->accessToken() != m_sentToken) pushAccessToken(m_client->accessToken());
    setStatus(RealtimeChannelStatus::subscribed);
}

void RealtimeChannel::socketOpened()
{
    if (!m_wantsJoin) return;
    setStatus(RealtimeChannelStatus::subscribing);
    sendJoin();
}

// The old join ref means nothing on a new socket, so it is cleared. A wanted channel goes back to
// subscribing when a retry is coming; otherwise it ends as unsubscribed, which also releases a
// waiting subscribe() or unsubscribe().
void RealtimeChannel::socketLost(bool willReconnect)
{
    m_joinTimer.stop();
    m_joinRef.clear();
    if (m_wantsJoin && willReconnect) {
        setStatus(RealtimeChannelStatus::subscribing);
        return;
    }
    m_wantsJoin = false;
    setStatus(RealtimeChannelStatus::unsubscribed);
}

void RealtimeChannel::pushAccessToken(const QString& token)
{
    if (m_status != RealtimeChannelStatus::subscribed || token.isEmpty()) return;
    // The token is recorded as sent only when the frame really went to the socket.
    if (m_client->push(m_topic, QStringLiteral("access_token"), {{QStringLiteral("access_token"), token}}, m_joinRef))
        m_sentToken = token;
}

// Closes the streams so that their readers can finish. Status streams that their callers have
// dropped are skipped.
void RealtimeChannel::closeStreams()
{
    for (const auto& [event, stream] : m_broadcastStreams) stream->close();
    for (const auto& binding : m_insertBindings) binding.stream->close();
    for (const auto& stream : m_systemStreams) stream->close();
    for (const auto& weak : m_statusStreams) {
        if (auto stream = weak.lock()) stream->close();
    }
}
