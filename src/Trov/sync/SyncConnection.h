#pragma once

#include "QuorrelCore/sync/RealtimeConnection.h"
#include "QuorrelCore/sync/SyncState.h"
#include "backend/AsyncQueue.h"
#include "backend/RealtimeTypes.h"
#include "sync/LoopToken.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ClipboardManager;
class NetworkWatcher;
class RealtimeChannel;
class RealtimeClient;
class WakeWatcher;
enum class WakeKind;
struct SyncServices;

// The realtime connection of a syncing device: one socket and on it the user's private
// channel. Starts and stops it, watches socket and channel, refreshes the socket's token,
// recovers with back-off, reacts to wake-up and network changes, and polls as a fallback.
class SyncConnection : public QObject {
    Q_OBJECT
public:
    SyncConnection(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);
    ~SyncConnection() override;

    QCoro::Task<> startSync();
    void stopSync();
    void handleSignedOut();
    // Stops everything this part started.
    void teardownRealtime();

    const ConnectionState& state() const { return m_state; }
    RealtimeConnectionSnapshot connectionSnapshot(bool recoveredMissedRemote = false) const;
    // The subscribed channel, or nothing.
    RealtimeChannel* subscribedChannel() const;
    bool channelSubscribed() const { return m_channelSubscribed; }
    int recoveryFailures() const { return m_recoveryFailures; }
    bool isRecoveryPending() const { return bool(m_recoveryTask); }
    bool isPolling() const { return bool(m_fallbackPollTask); }
    bool hasRunningLoops() const;

Q_SIGNALS:
    void changed(const ConnectionState& state);
    void notice(const SyncNotice& notice);
    // A recovery attempt was scheduled `delay` from now after `failures` failed ones.
    void recoveryScheduled(std::chrono::milliseconds delay, int failures, const QString& reason);
    void recoveryFinished(bool ok);
    // One round of the polling fallback has ended; `found`: it applied an entry the channel missed.
    void pollFinished(bool found);

private:
    RealtimeClient& realtime() const;
    bool signedIn() const;
    void publishConnection(const RealtimeConnectionSnapshot& snapshot);
    void setState(const std::function<void(ConnectionState&)>& change);
    QCoro::Task<> subscribeToChanges();
    QCoro::Task<> removeChannel(QPointer<RealtimeChannel> channel);
    void scheduleRecovery(const QString& reason, bool force);
    void startClientMonitor();
    void startTokenRefresh();
    void startFallbackPolling();
    bool pollingIsQuiet() const;
    std::chrono::milliseconds untilTokenRefresh() const;
    std::chrono::milliseconds untilDeviceHeartbeat() const;
    void setupWakeObserver();
    void startNetworkMonitor();

    QCoro::Task<> runChannelMonitor(std::shared_ptr<LoopToken> token,
                                    std::shared_ptr<AsyncQueue<RealtimeChannelStatus>> statuses);
    QCoro::Task<> runSystemLoop(std::shared_ptr<LoopToken> token, std::shared_ptr<AsyncQueue<QJsonObject>> messages);
    QCoro::Task<> runClientMonitor(std::shared_ptr<LoopToken> token,
                                   std::shared_ptr<AsyncQueue<RealtimeSocketStatus>> statuses);
    QCoro::Task<> runTokenRefresh(std::shared_ptr<LoopToken> token);
    QCoro::Task<> runFallbackPolling(std::shared_ptr<LoopToken> token);
    QCoro::Task<> runRecovery(std::shared_ptr<LoopToken> token, std::chrono::milliseconds delay, double delaySeconds,
                              QString reason, bool force);
    QCoro::Task<> handleWake(WakeKind kind, QString notificationName);
    void handlePathUpdate(const QString& signature, int interfaceCount);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    QPointer<RealtimeChannel> m_realtimeChannel;
    std::shared_ptr<LoopToken> m_channelMonitorTask;
    std::shared_ptr<LoopToken> m_clientMonitorTask;
    std::shared_ptr<LoopToken> m_broadcastTask;
    std::shared_ptr<LoopToken> m_postgresTask;
    std::shared_ptr<LoopToken> m_fallbackPollTask;
    std::shared_ptr<LoopToken> m_systemTask;
    std::shared_ptr<LoopToken> m_tokenRefreshTask;
    std::shared_ptr<LoopToken> m_recoveryTask;
    int m_recoveryFailures = 0;
    std::unique_ptr<WakeWatcher> m_wakeWatcher;
    bool m_wakeObserversSetUp = false;
    std::unique_ptr<NetworkWatcher> m_pathMonitor;
    bool m_pathMonitorSetUp = false;
    std::optional<QString> m_lastPathSignature;
    QDateTime m_lastSystemErrorRecovery;
    bool m_channelSubscribed = false;
    bool m_pollQuiet = false; // the running round of the polling fallback sleeps until the device heartbeat
    bool m_hasSubscribedOnce = false;
    bool m_isRecovering = false;
    ConnectionState m_state;
};
