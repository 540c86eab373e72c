/*
 * Derives the status line, the linking state and the device lists from a SyncState without
 * changing it. baseLine describes the lasting condition, statusLine may lay a notice over it, and
 * settled removes a notice once the condition beneath it has changed. The device lists are split
 * differently depending on whether this device is linked.
 */
#include "SyncState.h"

#include <algorithm>

namespace {

StatusLine line(const QString& text, StatusTone tone, StatusRank rank) { return {text, tone, rank}; }

// Requests are matched to devices by name, so devices that share a name count as one here and in
// the set operations below.
QSet<QString> pendingNames(const SyncState& state)
{
    QSet<QString> pending;
    for (const DeviceLinkRequest& request : state.pairing.linkRequests) pending.insert(request.name);
    return pending;
}

QString connectionText(const ConnectionState& connection)
{
    switch (connection.phase) {
    case ConnectionState::Phase::starting: return QStringLiteral("Starting...");
    case ConnectionState::Phase::connecting: return QStringLiteral("Connecting...");
    case ConnectionState::Phase::live: return connection.snapshot.indicatorStatus();
    case ConnectionState::Phase::stopped: return QStringLiteral("Disconnected");
    }
    return {};
}

} // namespace

// Returns the first obstacle in the order sync switch, sign-in, link, connection, so a later
// problem stays hidden until the earlier ones are solved.
StatusLine SyncStatus::baseLine(const SyncState& state)
{
    if (!state.syncEnabled) return line(QStringLiteral("Sync off"), StatusTone::neutral, StatusRank::off);
    if (!state.signedIn) return line(QStringLiteral("Sign in to sync"), StatusTone::neutral, StatusRank::signedOut);
    // While the presence of the key is unknown, the link says nothing yet and the connection alone
    // decides the line.
    if (state.pairing.key != KeyPresence::unknown) {
        switch (linkingState(state)) {
        case LinkingState::notLinked:
            return line(QStringLiteral("Signed in. Clipboard isn't linked yet."), StatusTone::warning,
                        StatusRank::notLinked);
        case LinkingState::waitingForAllow:
            return line(QStringLiteral("Waiting for another device to allow this computer"), StatusTone::warning,
                        StatusRank::waiting);
        case LinkingState::rejected:
            return line(QStringLiteral("Signed in. This computer has a different clipboard key."), StatusTone::warning,
                        StatusRank::rejected);
        // signedOut can't occur after the test above; it is listed so that the switch covers every
        // state.
        case LinkingState::signedOut:
        case LinkingState::linked: break;
        }
    }
    if (!state.connection.isConnected())
        return line(connectionText(state.connection), StatusTone::bad, StatusRank::disconnected);
    return line(QStringLiteral("Connected"), StatusTone::good, StatusRank::connected);
}

StatusLine SyncStatus::statusLine(const SyncState& state)
{
    const StatusLine base = baseLine(state);
    if (!state.notice) return base;
    // App notices cover any base line. Others need a base rank of at least disconnected, so this
    // comparison depends on the order of the StatusRank values.
    const bool shows = state.notice->scope == SyncNotice::Scope::app || base.rank >= StatusRank::disconnected;
    return shows ? line(state.notice->text, state.notice->tone, StatusRank::notice) : base;
}

SyncState SyncStatus::settled(const SyncState& before, SyncState after)
{
    // Only a notice carried over unchanged is dropped. One that was set in the same step as the
    // base line changed is new and stays.
    if (after.notice && after.notice == before.notice && baseLine(after) != baseLine(before)) after.notice.reset();
    return after;
}

LinkingState SyncStatus::linkingState(const SyncState& state)
{
    // The four bools are matched to LinkingFlags by position, so reordering its members would
    // compile and silently mix them up.
    return Pairing::linkingState(
        {state.signedIn, state.pairing.keyStored(), state.pairing.keyRejected, state.pairing.waitingForAllow});
}

bool SyncStatus::needsPairing(const SyncState& state)
{
    return state.pairing.key == KeyPresence::absent || state.pairing.key == KeyPresence::unreadable;
}

// An unknown key counts as linked unless it was rejected, because needsPairing is true only for an
// absent or unreadable one.
bool SyncStatus::isLinked(const SyncState& state) { return !needsPairing(state) && !state.pairing.keyRejected; }

QStringList SyncStatus::linkedDevices(const SyncState& state)
{
    const DeviceSets& sets = state.devices;
    if (!isLinked(state)) return sortedNames(sets.syncingWith);
    // With signedIn {A, B, C}, syncingWith {D}, a request from B and C unlinked, the result is A
    // and D. The parentheses are needed because minus binds tighter than the union.
    return sortedNames((sets.signedIn | sets.syncingWith) - pendingNames(state) - sets.unlinked);
}

QStringList SyncStatus::signedInOnlyDevices(const SyncState& state)
{
    const DeviceSets& sets = state.devices;
    if (!isLinked(state)) return sortedNames(sets.signedIn - sets.syncingWith);
    // Devices with an open request are left out here as well, so while this device is linked they
    // appear in neither list.
    return sortedNames(sets.unlinked - pendingNames(state));
}

QStringList SyncStatus::sortedNames(const QSet<QString>& names)
{
    QStringList sorted(names.begin(), names.end());
    // By code points, case-sensitive.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        // QString's own comparison goes by UTF-16 units and would put U+1F600, stored as D83D
        // DE00, before U+FF21; by code points it comes after.
        const QList<uint> left = a.toUcs4(), right = b.toUcs4();
        return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
    });
    return sorted;
}
