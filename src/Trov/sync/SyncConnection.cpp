/*
 * Keeps one realtime socket and one private channel per user alive, using long-running coroutines
 * that are stopped through LoopToken objects. startSync connects, then starts the monitors, the
 * token refresh and the polling. Later reconnects go through scheduleRecovery, which admits one
 * waiting attempt at a time, to subscribeToChanges, which rebuilds socket and channel from
 * scratch. m_isRecovering keeps two rebuilds from overlapping, and m_channelSubscribed tells the
 * polling whether it may rest. The object can be destroyed while a coroutine is suspended, so a
 * coroutine checks a QPointer to it before touching members again.
 */
#include "SyncConnection.h"

#include "account/AuthService.h"
#include "backend/RealtimeChannel.h"
#include "backend/RealtimeClient.h"
#include "clipboard/ClipboardManager.h"
#include "diag/DiagLog.h"
#include "diag/Log.h"
#include "platform/NetworkWatcher.h"
#include "platform/WakeWatcher.h"
#include "settings/Config.h"
#include "sync/DeviceRegistry.h"
#include "sync/Incoming.h"
#include "sync/Outgoing.h"
#include "sync/PairingFlows.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/DiagSanitizer.h"
#include "TrovCore/CanonicalUuid.h"

#include <QCoroSignal>

#include <algorithm>

namespace {

ClientConnection clientConnection(RealtimeSocketStatus status)
{
    // There is no default label, so the compiler can warn about an enumerator that is not handled;
    // a value outside the listed ones counts as disconnected.
    switch (status) {
    case RealtimeSocketStatus::disconnected: return ClientConnection::disconnected;
    case RealtimeSocketStatus::connecting: return ClientConnection::connecting;
    case RealtimeSocketStatus::connected: return ClientConnection::connected;
    }
    return ClientConnection::disconnected;
}

ChannelConnection channelConnection(RealtimeChannelStatus status)
{
    switch (status) {
    case RealtimeChannelStatus::unsubscribed: return ChannelConnection::unsubscribed;
    case RealtimeChannelStatus::subscribing: return ChannelConnection::subscribing;
    case RealtimeChannelStatus::subscribed: return ChannelConnection::subscribed;
    case RealtimeChannelStatus::unsubscribing: return ChannelConnection::unsubscribing;
    }
    return ChannelConnection::unsubscribed;
}

QString wakeKindName(WakeKind kind)
{
    switch (kind) {
    case WakeKind::system: return QStringLiteral("system");
    case WakeKind::screens: return QStringLiteral("screens");
    case WakeKind::session: return QStringLiteral("session");
    }
    return QStringLiteral("other");
}

// Tells withTimeout that an operation has ended. The flag covers an operation that ends before
// anyone listens for the signal.
class Landing : public QObject {
    Q_OBJECT
public:
    bool landed = false;
Q_SIGNALS:
    void done();
};

// The landing is shared, so it outlives a waiter that gave up and a late operation can still
// report to it.
QCoro::Task<> runAndLand(QCoro::Task<> operation, std::shared_ptr<Landing> landing)
{
    co_await std::move(operation);
    landing->landed = true;
    Q_EMIT landing->done();
}

// Waits for `operation` at most `bound`; the operation itself goes on to its end when it does
// not honour cancellation. The caller looks at the state afterwards.
QCoro::Task<> withTimeout(std::chrono::milliseconds bound, QCoro::Task<> operation)
{
    auto landing = std::make_shared<Landing>();
    // Dropping the returned task does not stop it: a QCoro coroutine runs on detached to its end.
    runAndLand(std::move(operation), landing);
    // QCoro tasks start at once, so an operation that did not suspend has landed already and its
    // signal is past; waiting for it would use up the whole bound.
    if (!landing->landed) co_await qCoro(landing.get(), &Landing::done, bound);
}

} // namespace

SyncConnection::SyncConnection(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
{
}

// Stops the loops only; leaving the channel and disconnecting the socket is the work of
// teardownRealtime.
SyncConnection::~SyncConnection()
{
    for (auto* loop : {&m_channelMonitorTask, &m_clientMonitorTask, &m_broadcastTask, &m_postgresTask, &m_systemTask,
                       &m_fallbackPollTask, &m_tokenRefreshTask, &m_recoveryTask})
        cancelLoop(*loop);
}

RealtimeClient& SyncConnection::realtime() const { return m_services.auth.client().realtime(); }

// The user id goes into the channel topic and the row filter, so only a canonical UUID counts.
bool SyncConnection::signedIn() const { return CanonicalUuid::isValid(m_services.auth.userId()); }

bool SyncConnection::hasRunningLoops() const
{
    return m_channelMonitorTask || m_clientMonitorTask || m_broadcastTask || m_postgresTask || m_fallbackPollTask
        || m_systemTask || m_tokenRefreshTask || m_recoveryTask;
}

// Reads the present status of socket and channel on each call. The flag is passed on by the
// polling when it found an entry that the channel had not delivered.
RealtimeConnectionSnapshot SyncConnection::connectionSnapshot(bool recoveredMissedRemote) const
{
    RealtimeConnectionSnapshot snapshot;
    snapshot.client = clientConnection(realtime().status());
    snapshot.channel =
        m_realtimeChannel ? channelConnection(m_realtimeChannel->status()) : ChannelConnection::unsubscribed;
    snapshot.recoveredMissedRemote = recoveredMissedRemote;
    return snapshot;
}

// Goes by the last published state, not by the channel's present status. The QPointer yields null
// once the channel object is deleted.
RealtimeChannel* SyncConnection::subscribedChannel() const
{
    return m_channelSubscribed ? m_realtimeChannel.data() : nullptr;
}

// Compares with a copy taken beforehand, so changed() is emitted only when the change made a
// difference.
void SyncConnection::setState(const std::function<void(ConnectionState&)>& change)
{
    const ConnectionState before = m_state;
    change(m_state);
    if (m_state != before) Q_EMIT changed(m_state);
}

// m_channelSubscribed is updated before setState, because the listener that startFallbackPolling
// connects to changed() reads it through pollingIsQuiet. The phase becomes live even when the
// connection is down; the snapshot tells how far it got.
void SyncConnection::publishConnection(const RealtimeConnectionSnapshot& snapshot)
{
    m_channelSubscribed = snapshot.channel == ChannelConnection::subscribed;
    setState([&](ConnectionState& state) {
        state.phase = ConnectionState::Phase::live;
        state.snapshot = snapshot;
    });
}

// Needs the setting, a canonical user id and a stored key, in that order, so the key store is
// asked only for a signed-in user. When called again while connected, it skips the subscription
// and restarts just the polling loop, since the other starters return if theirs is already set up.
QCoro::Task<> SyncConnection::startSync()
{
    QPointer<SyncConnection> self(this);
    if (!m_services.config.syncEnabled()) {
        SyncDiag::record(QStringLiteral("sync.start.blocked"), DiagLevel::info,
                         {{QStringLiteral("reason"), QStringLiteral("sync_off")}});
        co_return;
    }
    bool keyStored = false;
    if (signedIn()) {
        const auto stored = co_await m_services.syncKeys.load();
        if (!self) co_return;
        // A failed load and a load that found no key are treated alike: both count as unpaired.
        keyStored = stored && stored->has_value();
    }
    // Sign-in is asked again because the user may have signed out while the key was loading.
    if (!signedIn() || !keyStored) {
        SyncDiag::record(
            QStringLiteral("sync.start.blocked"), DiagLevel::info,
            {{QStringLiteral("reason"), signedIn() ? QStringLiteral("unpaired") : QStringLiteral("signed_out")}});
        co_await m_manager.pairing().applyOfflineSyncStatus();
        co_return;
    }
    SyncDiag::record(QStringLiteral("sync.start"), DiagLevel::info,
                     {{QStringLiteral("connected"), connectionSnapshot().isSyncConnected()}});
    if (!connectionSnapshot().isSyncConnected()) {
        setState([](ConnectionState& state) { state.phase = ConnectionState::Phase::connecting; });
        co_await subscribeToChanges();
        if (!self) co_return;
    }
    co_await m_manager.devices().registerOrHeartbeatDevice();
    if (!self) co_return;
    startClientMonitor();
    startTokenRefresh();
    // Awaited before startFallbackPolling, so the new polling loop begins with the seeding done.
    co_await m_manager.incoming().seedSyncedIDs();
    if (!self) co_return;
    setupWakeObserver();
    startNetworkMonitor();
    startFallbackPolling();
}

// Ends the old channel and its loops, drops the socket, then authorises, connects and subscribes
// anew. It returns no result: callers judge success by connectionSnapshot().
QCoro::Task<> SyncConnection::subscribeToChanges()
{
    QPointer<SyncConnection> self(this);
    if (!m_services.config.syncEnabled() || !signedIn() || m_isRecovering) co_return;
    // Until this is cleared, a second call returns at once and runChannelMonitor schedules no
    // recovery. Each exit with the object still alive must clear it, or later rebuilds would be
    // blocked.
    m_isRecovering = true;
    const QString userId = m_services.auth.userId();

    // The loops end before the old channel is removed, so that its unsubscribing is not taken for
    // a lost connection.
    cancelLoop(m_channelMonitorTask);
    cancelLoop(m_broadcastTask);
    cancelLoop(m_postgresTask);
    cancelLoop(m_systemTask);
    // The member is emptied before the wait, so nothing that runs meanwhile picks up the channel
    // that is leaving.
    if (QPointer<RealtimeChannel> old = std::exchange(m_realtimeChannel, nullptr)) {
        m_channelSubscribed = false;
        co_await removeChannel(old);
        if (!self) co_return;
    }
    realtime().disconnect();

    const auto token = co_await m_services.auth.freshAccessToken(m_services.timings.tokenMinimumValidity);
    if (!self) co_return;
    if (!token) {
        // Other kinds of failure are logged as a missing session; the diagnostic record below
        // still carries the error's own fields.
        const QString reason = token.error().kind == AuthError::Kind::backend ? describe(token.error().backend)
                                                                              : QStringLiteral("no session");
        Trov::log(QStringLiteral("🔑 realtime setAuth FAILED: ") + reason);
        SyncDiag::record(QStringLiteral("rt.auth"), DiagLevel::warning,
                         SyncDiag::merged({{QStringLiteral("ok"), false}}, SyncDiag::errorFields(token.error())));
        // Published although nothing is connected, so that listeners leave the connecting phase
        // and see the real status.
        publishConnection(connectionSnapshot());
        m_isRecovering = false;
        co_return;
    }
    // The socket gets the token before it connects and joins the private channel.
    realtime().setAuth(*token);
    Trov::log(QStringLiteral("🔑 realtime setAuth ok"));
    SyncDiag::record(QStringLiteral("rt.auth"), DiagLevel::info, {{QStringLiteral("ok"), true}});

    co_await withTimeout(m_services.timings.connectTimeout, realtime().connect());
    if (!self) co_return;
    // withTimeout does not tell whether the operation ended or the time ran out, so the socket's
    // status decides.
    if (realtime().status() != RealtimeSocketStatus::connected) {
        Trov::log(QStringLiteral("Realtime connect timed out"));
        SyncDiag::record(QStringLiteral("rt.connect.timeout"), DiagLevel::warning);
        publishConnection(connectionSnapshot());
        m_isRecovering = false;
        co_return;
    }

    RealtimeChannelConfig channelConfig;
    channelConfig.isPrivate = true;
    RealtimeChannel* channel = realtime().channel(QStringLiteral("clipboard:") + userId, channelConfig);
    // The streams are taken before subscribe(), so that what arrives while the channel is joining
    // is already collected for the loops started below.
    auto broadcasts = channel->broadcastStream(QStringLiteral("clipboard"));
    auto inserts = channel->insertStream(QStringLiteral("public"), QStringLiteral("clipboard"),
                                         QStringLiteral("user_id=eq.") + userId);
    auto systemMessages = channel->systemStream();
    auto statuses = channel->statusStream();
    m_realtimeChannel = channel;
    publishConnection(connectionSnapshot());

    m_channelMonitorTask = LoopToken::create();
    runChannelMonitor(m_channelMonitorTask, statuses);
    m_systemTask = LoopToken::create();
    runSystemLoop(m_systemTask, systemMessages);
    m_broadcastTask = LoopToken::create();
    m_manager.incoming().runBroadcastLoop(m_broadcastTask, broadcasts);
    m_postgresTask = LoopToken::create();
    m_manager.incoming().runInsertLoop(m_postgresTask, inserts);

    const auto subscribed = co_await channel->subscribe();
    if (!self) co_return;
    // A refused subscription is only recorded here; runRecovery sees it in a fresh snapshot and
    // counts the failure.
    if (!subscribed) {
        Trov::log(QStringLiteral("Subscribe failed: ") + describe(subscribed.error()));
        SyncDiag::record(QStringLiteral("rt.subscribe.failed"), DiagLevel::warning,
                         SyncDiag::errorFields(subscribed.error()));
    }
    publishConnection(connectionSnapshot());
    m_isRecovering = false;
}

// Bounds the wait, so a server that does not answer the leave delays a rebuild by no more than
// removeChannelTimeout.
QCoro::Task<> SyncConnection::removeChannel(QPointer<RealtimeChannel> channel)
{
    if (!channel) co_return;
    co_await withTimeout(m_services.timings.removeChannelTimeout, realtime().removeChannel(channel));
}

// Follows the statuses of one channel until its queue closes or the token is cancelled. An
// unsubscribed status outside a rebuild schedules a recovery; a subscribed one ends the back-off.
QCoro::Task<> SyncConnection::runChannelMonitor(std::shared_ptr<LoopToken> token,
                                                std::shared_ptr<AsyncQueue<RealtimeChannelStatus>> statuses)
{
    QPointer<SyncConnection> self(this);
    // Closing the queue wakes a loop that waits in next(), so cancellation takes effect without
    // another status arriving. The lambda holds the queue itself and needs nothing from this
    // object.
    connect(token.get(), &LoopToken::cancelled, token.get(), [statuses]() { statuses->close(); });
    while (true) {
        const auto status = co_await statuses->next();
        if (!status || !self || token->isCancelled()) co_return;
        Trov::log(QStringLiteral("📡 channel status: ") + statusName(*status));
        SyncDiag::record(QStringLiteral("rt.channel"), DiagLevel::info,
                         {{QStringLiteral("status"), statusName(*status)}});
        publishConnection(connectionSnapshot());
        if (*status == RealtimeChannelStatus::unsubscribed) {
            if (!m_isRecovering) scheduleRecovery(QStringLiteral("channel closed"), false);
        } else if (*status == RealtimeChannelStatus::subscribed) {
            m_recoveryFailures = 0;
            // The first subscription has no gap to fill. A later one follows a break in which
            // entries may have been missed or left unsent, so it fetches and then flushes.
            // teardownRealtime does not reset the flag, so a stop followed by a new start catches
            // up too.
            if (m_hasSubscribedOnce) {
                co_await m_manager.incoming().fetchLatest(QStringLiteral("fetch"));
                if (!self || token->isCancelled()) co_return;
                co_await m_manager.outgoing().flushPendingInserts();
                if (!self || token->isCancelled()) co_return;
            }
            m_hasSubscribedOnce = true;
        }
    }
}

// Turns error messages sent on the channel into recoveries and skips other system messages.
QCoro::Task<> SyncConnection::runSystemLoop(std::shared_ptr<LoopToken> token,
                                            std::shared_ptr<AsyncQueue<QJsonObject>> messages)
{
    QPointer<SyncConnection> self(this);
    connect(token.get(), &LoopToken::cancelled, token.get(), [messages]() { messages->close(); });
    while (true) {
        const auto message = co_await messages->next();
        if (!message || !self || token->isCancelled()) co_return;
        if (message->value(QStringLiteral("status")).toString() != QStringLiteral("error")) continue;
        const QJsonValue text = message->value(QStringLiteral("message"));
        // The text comes from the server, so it is scrubbed before it reaches the log or the
        // diagnostics; anything but a string becomes a question mark.
        const QString scrubbed = DiagSanitizer::scrub(text.isString() ? text.toString() : QStringLiteral("?"), 256);
        Trov::log(QStringLiteral("⚠️ channel system error: ") + scrubbed);
        SyncDiag::record(QStringLiteral("rt.channel.error"), DiagLevel::warning, {{QStringLiteral("msg"), scrubbed}});
        const QDateTime now = m_services.clock();
        // Limits recoveries from this source, so an error that repeats on each new channel does
        // not cause endless rebuilds. With an interval of 30 s, errors at 0 s, 10 s and 31 s ask
        // for recoveries at 0 s and 31 s. They are forced, because the channel may still look
        // connected.
        if (!m_lastSystemErrorRecovery.isValid()
            || m_lastSystemErrorRecovery.msecsTo(now) > m_services.timings.systemErrorRecoveryInterval.count()) {
            m_lastSystemErrorRecovery = now;
            scheduleRecovery(QStringLiteral("server error"), true);
        }
    }
}

// The socket monitor outlasts channel rebuilds, since subscribeToChanges does not cancel it; hence
// the check for one already started.
void SyncConnection::startClientMonitor()
{
    if (!m_services.config.syncEnabled() || m_clientMonitorTask) return;
    m_clientMonitorTask = LoopToken::create();
    runClientMonitor(m_clientMonitorTask, realtime().statusStream());
}

QCoro::Task<> SyncConnection::runClientMonitor(std::shared_ptr<LoopToken> token,
                                               std::shared_ptr<AsyncQueue<RealtimeSocketStatus>> statuses)
{
    QPointer<SyncConnection> self(this);
    connect(token.get(), &LoopToken::cancelled, token.get(), [statuses]() { statuses->close(); });
    while (true) {
        const auto status = co_await statuses->next();
        if (!status || !self || token->isCancelled()) co_return;
        SyncDiag::record(QStringLiteral("rt.socket"), DiagLevel::info,
                         {{QStringLiteral("status"), statusName(*status)}});
        RealtimeConnectionSnapshot snapshot = connectionSnapshot();
        // The queued status replaces the present one, so a short disconnect is still published
        // when the socket is already back up.
        snapshot.client = clientConnection(*status);
        publishConnection(snapshot);
        // This can also be the disconnect that subscribeToChanges makes itself. The attempt is not
        // forced, so runRecovery drops it if the rebuild is still running or has succeeded by the
        // time the delay ends.
        if (*status == RealtimeSocketStatus::disconnected) scheduleRecovery(QStringLiteral("socket down"), false);
    }
}

// While one attempt waits, further calls change nothing about it, neither its delay nor its reason
// nor its force flag.
void SyncConnection::scheduleRecovery(const QString& reason, bool force)
{
    if (!m_services.config.syncEnabled() || m_recoveryTask) return;
    const auto steps = RecoveryBackoff::delay(m_recoveryFailures);
    // The back-off counts in steps that backoffUnit scales: 4 steps at a unit of 1000 ms wait 4000
    // ms. The diagnostics get the bare step count as seconds, whatever the unit.
    const auto delay = steps.count() * m_services.timings.backoffUnit;
    m_recoveryTask = LoopToken::create();
    setState([&](ConnectionState& state) {
        state.retry =
            ConnectionState::Retry{delay, m_recoveryFailures, reason, m_services.clock().addMSecs(delay.count())};
    });
    Q_EMIT recoveryScheduled(delay, m_recoveryFailures, reason);
    runRecovery(m_recoveryTask, delay, double(steps.count()), reason, force);
}

// Waits out the back-off, rebuilds the connection and schedules the next attempt if that failed.
// The reason is taken by value, because the caller's string may be gone after the sleep.
QCoro::Task<> SyncConnection::runRecovery(std::shared_ptr<LoopToken> token, std::chrono::milliseconds delay,
                                          double delaySeconds, QString reason, bool force)
{
    QPointer<SyncConnection> self(this);
    const bool slept = co_await token->sleep(delay);
    if (!slept || !self || token->isCancelled()) co_return;
    // Released before the work begins, since scheduleRecovery refuses while a token is held and
    // this coroutine calls it again after a failure.
    m_recoveryTask.reset();
    setState([](ConnectionState& state) { state.retry.reset(); });
    if (m_isRecovering) co_return;
    // The connection may have come back during the delay. A forced attempt rebuilds regardless,
    // for cases where a connected status proves little, such as after a wake-up.
    if (!force && connectionSnapshot().isSyncConnected()) co_return;
    Trov::log(QStringLiteral("🔁 Recovering realtime: ") + reason);
    SyncDiag::record(QStringLiteral("rt.recover"), DiagLevel::info,
                     {{QStringLiteral("reason"), reason},
                      {QStringLiteral("delay_s"), delaySeconds},
                      {QStringLiteral("failures"), qint64(m_recoveryFailures)},
                      {QStringLiteral("force"), force}});
    co_await subscribeToChanges();
    if (!self || token->isCancelled()) co_return;
    const bool ok = connectionSnapshot().isSyncConnected();
    SyncDiag::record(QStringLiteral("rt.recover.result"), ok ? DiagLevel::info : DiagLevel::warning,
                     {{QStringLiteral("ok"), ok}});
    Q_EMIT recoveryFinished(ok);
    if (ok) {
        m_recoveryFailures = 0;
    } else {
        // Raised before scheduling, because the delay is derived from it: the first attempt waits
        // delay(0), and after its failure the next waits delay(1).
        ++m_recoveryFailures;
        scheduleRecovery(QStringLiteral("retry after failed recovery"), false);
    }
}

void SyncConnection::startTokenRefresh()
{
    if (m_tokenRefreshTask) return;
    m_tokenRefreshTask = LoopToken::create();
    runTokenRefresh(m_tokenRefreshTask);
}

// Hands a fresh token to the open socket without rebuilding the channel. A failed refresh is
// recorded and tried again after the next sleep.
QCoro::Task<> SyncConnection::runTokenRefresh(std::shared_ptr<LoopToken> token)
{
    QPointer<SyncConnection> self(this);
    while (!token->isCancelled()) {
        if (!co_await token->sleep(untilTokenRefresh())) co_return;
        if (!self) co_return;
        const auto fresh = co_await m_services.auth.freshAccessToken(m_services.timings.tokenMinimumValidity);
        if (!self || token->isCancelled()) co_return;
        if (fresh) {
            realtime().setAuth(*fresh);
        } else {
            SyncDiag::record(QStringLiteral("auth.refresh.failed"), DiagLevel::warning,
                             SyncDiag::merged({{QStringLiteral("src"), QStringLiteral("realtime")}},
                                              SyncDiag::errorFields(fresh.error())));
        }
    }
}

std::chrono::milliseconds SyncConnection::untilTokenRefresh() const
{
    using std::chrono::milliseconds;
    const SyncTimings& timings = m_services.timings;
    const auto session = m_services.auth.client().auth().currentSession();
    if (!session) return timings.tokenRefreshInterval;
    // Wakes when the socket's token comes within its minimum validity, checking at least hourly
    // and at most once an interval.
    const double seconds = session->secondsLeft() - timings.tokenMinimumValidity;
    // With a minimum validity of 60 s, a token with 1000 s left gives 940 s and one with 7200 s
    // left is capped at 3600 s. An expired one gives 0, which the next line raises to the refresh
    // interval, so the loop cannot spin.
    const milliseconds left(qint64(std::clamp(seconds, 0.0, 3600.0) * 1000));
    return std::max(left, timings.tokenRefreshInterval);
}

void SyncConnection::startFallbackPolling()
{
    if (!m_services.config.syncEnabled()) return;
    // A running loop is replaced here, not kept, so polling starts a new round with its mode
    // chosen afresh.
    cancelLoop(m_fallbackPollTask);
    m_fallbackPollTask = LoopToken::create();
    // A quiet round's long sleep ends as soon as polling is needed again (and a fast one's when it is not).
    LoopToken* token = m_fallbackPollTask.get();
    // Compares with the mode the current sleep was chosen for, so a state change that leaves the
    // mode alone does not cut the sleep short.
    const auto rethink = [this, token] {
        if (pollingIsQuiet() != m_pollQuiet) token->interruptSleep();
    };
    // The token is the context object of both connections, so Qt removes them when it is destroyed
    // and the raw pointer in the lambda is not used afterwards.
    connect(this, &SyncConnection::changed, token, rethink);
    connect(&m_manager.outgoing(), &Outgoing::entrySent, token, rethink);
    runFallbackPolling(m_fallbackPollTask);
}

// Waiting inserts keep the polling going even on a subscribed channel, because the full rounds
// flush them.
bool SyncConnection::pollingIsQuiet() const
{
    return m_channelSubscribed && !m_manager.outgoing().hasPendingInserts();
}

std::chrono::milliseconds SyncConnection::untilDeviceHeartbeat() const
{
    using std::chrono::milliseconds;
    const SyncTimings& timings = m_services.timings;
    const QDateTime last = m_manager.devices().lastDeviceHeartbeat();
    // With a heartbeat interval of 60 s and a poll interval of 5 s, a heartbeat 20 s ago gives 41
    // s. Without an earlier heartbeat the result is 1 s, raised to 5 s. One dated in the future,
    // after the clock was set back, is capped at 61 s.
    const milliseconds left =
        last.isValid() ? timings.heartbeatInterval - milliseconds(last.msecsTo(m_services.clock())) : milliseconds(0);
    // Just past the interval; a failed heartbeat is tried again no sooner than a poll round.
    return std::clamp(left + milliseconds(1000), timings.pollInterval, timings.heartbeatInterval + milliseconds(1000));
}

// A full round sleeps one poll interval, flushes waiting inserts, fetches and checks whether a
// recovery is due. A quiet round only looks after the heartbeat and emits no pollFinished.
QCoro::Task<> SyncConnection::runFallbackPolling(std::shared_ptr<LoopToken> token)
{
    QPointer<SyncConnection> self(this);
    while (!token->isCancelled()) {
        // While the channel is subscribed and nothing waits to be stored, the channel delivers and
        // the loop wakes only for the device heartbeat.
        m_pollQuiet = pollingIsQuiet();
        // Copied, because the steps after the sleep must follow the mode in which the round began.
        const bool quietRound = m_pollQuiet;
        if (!co_await token->sleep(quietRound ? untilDeviceHeartbeat() : m_services.timings.pollInterval)) co_return;
        if (!self) co_return;
        // A quiet round cut short because polling is needed again starts a full round.
        if (quietRound && !pollingIsQuiet()) continue;
        // A full round cut short because polling became quiet still fetches once, right away,
        // which picks up what came in before the channel took over.
        const bool fetch = !quietRound;
        bool found = false;
        if (fetch) {
            if (m_manager.outgoing().hasPendingInserts()) {
                co_await m_manager.outgoing().flushPendingInserts();
                if (!self || token->isCancelled()) co_return;
            }
            found = co_await m_manager.incoming().fetchLatest(QStringLiteral("poll"));
            if (!self || token->isCancelled()) co_return;
            if (found) SyncDiag::record(QStringLiteral("poll.recovered"), DiagLevel::warning);
            // An entry found here means that the channel did not deliver it, even if it looks
            // connected. The same flag therefore forces the recovery, which would otherwise stop
            // at the connected check.
            const RecoveryAction action = connectionSnapshot(found).recovery();
            if (action != RecoveryAction::none)
                scheduleRecovery(QStringLiteral("poll: ") + recoveryActionName(action), found);
        }
        // Read after the waits above, since a wake-up may have sent a heartbeat in the meantime.
        const QDateTime lastHeartbeat = m_manager.devices().lastDeviceHeartbeat();
        if (!lastHeartbeat.isValid()
            || lastHeartbeat.msecsTo(m_services.clock()) > m_services.timings.heartbeatInterval.count()) {
            co_await m_manager.devices().registerOrHeartbeatDevice();
            if (!self || token->isCancelled()) co_return;
        }
        if (fetch) Q_EMIT pollFinished(found);
    }
}

void SyncConnection::setupWakeObserver()
{
    if (!m_services.config.syncEnabled() || m_wakeObserversSetUp) return;
    // Set before the factory is asked, so a missing watcher is not requested again until
    // teardownRealtime clears the flag.
    m_wakeObserversSetUp = true;
    if (!m_services.makeWakeWatcher) return;
    m_wakeWatcher = m_services.makeWakeWatcher();
    if (!m_wakeWatcher) return;
    connect(m_wakeWatcher.get(), &WakeWatcher::woke, this,
            [this](WakeKind kind, const QString& name) { handleWake(kind, name); });
}

// A socket can look connected after sleep although the other end is gone, so the recovery is
// forced and the back-off starts over. The fetch does not wait for the recovery, so new entries
// can arrive before the channel is back.
QCoro::Task<> SyncConnection::handleWake(WakeKind kind, QString notificationName)
{
    QPointer<SyncConnection> self(this);
    if (!m_services.config.syncEnabled()) co_return;
    Trov::log(QStringLiteral("💤 ") + notificationName + QStringLiteral(" - reconnecting"));
    SyncDiag::record(QStringLiteral("sys.wake"), DiagLevel::info, {{QStringLiteral("kind"), wakeKindName(kind)}});
    m_recoveryFailures = 0;
    scheduleRecovery(QStringLiteral("wake"), true);
    co_await m_manager.incoming().fetchLatest(QStringLiteral("fetch"));
    if (!self) co_return;
    co_await m_manager.devices().registerOrHeartbeatDevice();
}

void SyncConnection::startNetworkMonitor()
{
    if (!m_services.config.syncEnabled() || m_pathMonitorSetUp) return;
    m_pathMonitorSetUp = true;
    if (!m_services.makeNetworkWatcher) return;
    m_pathMonitor = m_services.makeNetworkWatcher();
    if (!m_pathMonitor) return;
    connect(m_pathMonitor.get(), &NetworkWatcher::pathChanged, this, &SyncConnection::handlePathUpdate);
}

// The first report only sets the baseline, and a repeated signature is ignored. Going from "a" to
// "down" is just recorded; going from "down" to "b" flushes the diagnostics and reconnects.
void SyncConnection::handlePathUpdate(const QString& signature, int interfaceCount)
{
    const std::optional<QString> previous = std::exchange(m_lastPathSignature, signature);
    if (!previous || *previous == signature) return;
    const bool up = signature != QStringLiteral("down");
    SyncDiag::record(QStringLiteral("net.change"), DiagLevel::info,
                     {{QStringLiteral("up"), up}, {QStringLiteral("interfaces"), qint64(up ? interfaceCount : 0)}});
    if (*previous == QStringLiteral("down")) DiagLog::engine().flush(DiagFlushPolicy::Trigger::network);
    // There is nothing to reconnect over while the network is down; the change back up arrives
    // here too and starts the recovery.
    if (!up) return;
    Trov::log(QStringLiteral("🌐 Network changed (") + *previous + QStringLiteral(" -> ") + signature
              + QStringLiteral(") - reconnecting"));
    // Failures counted on the old network say nothing about the new one.
    m_recoveryFailures = 0;
    scheduleRecovery(QStringLiteral("network change"), true);
}

// Does not suspend, so callers find everything stopped when it returns, apart from the channel's
// removal.
void SyncConnection::teardownRealtime()
{
    // Held throughout, so a status change caused by the shutdown is not taken for a lost channel.
    m_isRecovering = true;
    cancelLoop(m_channelMonitorTask);
    cancelLoop(m_clientMonitorTask);
    cancelLoop(m_broadcastTask);
    cancelLoop(m_postgresTask);
    cancelLoop(m_systemTask);
    cancelLoop(m_fallbackPollTask);
    cancelLoop(m_tokenRefreshTask);
    cancelLoop(m_recoveryTask);
    m_recoveryFailures = 0;
    m_wakeWatcher.reset();
    m_wakeObserversSetUp = false;
    m_pathMonitor.reset();
    m_pathMonitorSetUp = false;
    // Forgotten so that the first report of the next watcher is a baseline again and not a change
    // that forces a reconnect.
    m_lastPathSignature.reset();
    QPointer<RealtimeChannel> channel = std::exchange(m_realtimeChannel, nullptr);
    m_channelSubscribed = false;
    realtime().disconnect();
    // The channel leaves in the background; teardown does not wait for it.
    if (channel) realtime().removeChannel(channel);
    // Published after the shutdown steps, so a listener finds the loops cancelled and the channel
    // gone. It also clears a retry that was still shown as waiting.
    setState([](ConnectionState& state) { state = {ConnectionState::Phase::stopped, {}, std::nullopt}; });
    m_isRecovering = false;
}

void SyncConnection::stopSync()
{
    SyncDiag::record(QStringLiteral("sync.stop"), DiagLevel::info);
    teardownRealtime();
}

// The connection goes down first, so its stopped state is published before the offline status is
// applied; that task is not awaited.
void SyncConnection::handleSignedOut()
{
    SyncDiag::record(QStringLiteral("auth.signed_out"), DiagLevel::info);
    teardownRealtime();
    m_manager.pairing().applyOfflineSyncStatus();
}

#include "SyncConnection.moc"
