/*
 * Reads a snapshot of client and channel and decides what to show and what to rebuild, with a
 * growing pause between attempts. Recovery looks at the client first, since a channel depends on
 * it.
 */
#include "RealtimeConnection.h"

#include <algorithm>

QString recoveryActionName(RecoveryAction action)
{
    switch (action) {
    case RecoveryAction::none: return QStringLiteral("none");
    case RecoveryAction::resubscribeChannel: return QStringLiteral("resubscribeChannel");
    case RecoveryAction::reconnectSocket: return QStringLiteral("reconnectSocket");
    }
    return {};
}

bool RealtimeConnectionSnapshot::isSyncConnected() const
{
    return client == ClientConnection::connected && channel == ChannelConnection::subscribed;
}

QString RealtimeConnectionSnapshot::indicatorStatus() const
{
    if (client == ClientConnection::connecting) return QStringLiteral("Reconnecting...");
    if (isSyncConnected()) return QStringLiteral("Connected");
    // The client is connected or disconnected here, so even a disconnected one shows as
    // reconnecting while its channel is subscribing.
    if (channel == ChannelConnection::subscribing) return QStringLiteral("Reconnecting...");
    return QStringLiteral("Disconnected");
}

// A subscribed channel that has missed an entry isn't worth waiting for.
bool RealtimeConnectionSnapshot::shouldAwaitUnsubscribe() const { return isSyncConnected() && !recoveredMissedRemote; }

RecoveryAction RealtimeConnectionSnapshot::recovery() const
{
    switch (client) {
    case ClientConnection::disconnected: return RecoveryAction::reconnectSocket;
    // An attempt is already under way; starting another would disturb it.
    case ClientConnection::connecting: return RecoveryAction::none;
    case ClientConnection::connected: break;
    }
    switch (channel) {
    case ChannelConnection::unsubscribed: return RecoveryAction::resubscribeChannel;
    case ChannelConnection::subscribing:
    case ChannelConnection::unsubscribing: return RecoveryAction::none;
    case ChannelConnection::subscribed:
        // The channel claims to be subscribed yet missed an entry, so its state can't be relied on
        // and the whole socket is rebuilt.
        return recoveredMissedRemote ? RecoveryAction::reconnectSocket : RecoveryAction::none;
    }
    return RecoveryAction::none;
}

std::chrono::seconds RecoveryBackoff::delay(int consecutiveFailures)
{
    // Clamping comes before the shift to keep it in range: 3 failures give 8 s, 5 or more give 32
    // s cut to 30 s, and a negative count gives 1 s.
    const int exponent = std::clamp(consecutiveFailures, 0, maxExponent);
    return std::min(std::chrono::seconds(1 << exponent), maxDelay);
}
