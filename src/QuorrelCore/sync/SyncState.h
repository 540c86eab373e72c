#pragma once

#include "QuorrelCore/sync/Pairing.h"
#include "QuorrelCore/sync/RealtimeConnection.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The sync engine's state as plain values. Each piece has one writer: the pairing flows own
// `PairingState`, the device registry `DeviceSets`, the realtime connection `ConnectionState`;
// the manager mirrors the setting and the sign-in. Everything shown is derived from it below.

// What is known about the sync key on this device.
enum class KeyPresence { unknown, absent, present, unreadable };

struct PairingState {
    KeyPresence key = KeyPresence::unknown;
    // Another device's payloads do not open with this device's key.
    bool keyRejected = false;
    bool waitingForAllow = false;
    // The code the other device shows beside this one's request ("123 456"); empty when not waiting.
    QString waitingVerificationCode;
    // Other devices waiting for this one's Allow.
    QList<DeviceLinkRequest> linkRequests;

    bool keyStored() const { return key == KeyPresence::present; }
    bool operator==(const PairingState&) const = default;
};

struct DeviceSets {
    // The user's other signed-in devices by name.
    QSet<QString> signedIn;
    bool listLoaded = false;
    // Devices whose payloads open with this device's key, and those whose do not.
    QSet<QString> syncingWith;
    QSet<QString> unlinked;

    bool operator==(const DeviceSets&) const = default;
};

struct ConnectionState {
    // starting: nothing tried yet; connecting: the first subscribe runs; live: the socket and
    // channel are followed; stopped: torn down.
    enum class Phase { starting, connecting, live, stopped };
    Phase phase = Phase::starting;
    RealtimeConnectionSnapshot snapshot;
    // The recovery attempt waiting to run, if any.
    struct Retry {
        std::chrono::milliseconds delay{0};
        int failures = 0;
        QString reason;
        QDateTime at;
        bool operator==(const Retry&) const = default;
    };
    std::optional<Retry> retry;

    bool isConnected() const { return phase == Phase::live && snapshot.isSyncConnected(); }
    bool operator==(const ConnectionState&) const = default;
};

enum class StatusTone { neutral, good, warning, bad };

// Something that just happened and is worth a line ("Received from Desk A", "Download failed: 404").
// A sync notice shows over the connection's own text; an app notice ("History cleared") over
// everything. Either stays until the state below it changes or another notice replaces it.
struct SyncNotice {
    enum class Scope { sync, app };
    QString text;
    StatusTone tone = StatusTone::neutral;
    Scope scope = Scope::sync;
    bool operator==(const SyncNotice&) const = default;
};

struct SyncState {
    bool syncEnabled = false;
    bool signedIn = false;
    PairingState pairing;
    DeviceSets devices;
    ConnectionState connection;
    std::optional<SyncNotice> notice;

    bool operator==(const SyncState&) const = default;
};

// Ranked from the first thing missing to all done.
enum class StatusRank { off, signedOut, notLinked, waiting, rejected, disconnected, notice, connected };

struct StatusLine {
    QString text;
    StatusTone tone = StatusTone::neutral;
    StatusRank rank = StatusRank::off;
    bool operator==(const StatusLine&) const = default;
};

namespace SyncStatus {

// The line for the state without its notice.
StatusLine baseLine(const SyncState& state);
// The line shown: the base line, or a fresh notice where it outranks it.
StatusLine statusLine(const SyncState& state);

// `after` as it stands once a change from `before` is applied: a notice is fresh until the line
// below it moves on.
SyncState settled(const SyncState& before, SyncState after);

LinkingState linkingState(const SyncState& state);
// Signed in with a key that opens what the others send.
bool isLinked(const SyncState& state);
// No readable key stored, as far as known.
bool needsPairing(const SyncState& state);

// The two device lists of the Sync tab, sorted by Unicode code points.
QStringList linkedDevices(const SyncState& state);
QStringList signedInOnlyDevices(const SyncState& state);
QStringList sortedNames(const QSet<QString>& names);

} // namespace SyncStatus
