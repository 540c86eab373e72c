#pragma once

#include <QString>

#include <chrono>

// The realtime connection as the sync engine sees it, and what follows from it: the status
// text, whether the link is usable and what a recovery has to rebuild.

enum class ClientConnection { disconnected, connecting, connected };
enum class ChannelConnection { unsubscribed, subscribing, subscribed, unsubscribing };
enum class RecoveryAction { none, resubscribeChannel, reconnectSocket };

QString recoveryActionName(RecoveryAction action); // "none", "resubscribeChannel", "reconnectSocket"

struct RealtimeConnectionSnapshot {
    ClientConnection client = ClientConnection::disconnected;
    ChannelConnection channel = ChannelConnection::unsubscribed;
    // A poll has just found an entry that the channel had not delivered.
    bool recoveredMissedRemote = false;

    bool operator==(const RealtimeConnectionSnapshot&) const = default;

    bool isSyncConnected() const;
    // "Connected", "Reconnecting..." or "Disconnected".
    QString indicatorStatus() const;
    bool shouldAwaitUnsubscribe() const;
    RecoveryAction recovery() const;
};

namespace RecoveryBackoff {

// The exponent stops growing at 5, so the delay is 1, 2, 4, 8, 16, then 30 s for every later
// attempt, and a long run of failures cannot overflow.
inline constexpr int maxExponent = 5;
inline constexpr std::chrono::seconds maxDelay{30};

std::chrono::seconds delay(int consecutiveFailures);

} // namespace RecoveryBackoff
