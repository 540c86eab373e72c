#pragma once

#include "QuorrelCore/ClipboardEvent.h"
#include "QuorrelCore/sync/RecentIdWindow.h"
#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/ClipboardEntry.h"
#include "backend/AsyncQueue.h"
#include "sync/LoopToken.h"

#include <QJsonObject>
#include <QObject>

#include <QCoroTask>

#include <memory>
#include <optional>

class ClipboardManager;
struct SyncServices;

// Entries from the user's other devices, by every road (broadcast, insert notification, read
// of the newest row), all ending in handleRemoteEntry: own and already seen entries are
// dropped, texts go to the clipboard and the history, one-time codes to the clipboard only,
// attachments to the attachments part.
class Incoming : public QObject {
    Q_OBJECT
public:
    Incoming(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);

    QCoro::Task<> handleRemoteEntry(ClipboardEntry entry, QString via);
    // True when the newest row was another device's entry not seen before and it was applied.
    QCoro::Task<bool> fetchLatest(QString via);
    // Counts the newest rows on the backend as seen and checks the key against them.
    QCoro::Task<> seedSyncedIDs();

    QCoro::Task<> runBroadcastLoop(std::shared_ptr<LoopToken> token, std::shared_ptr<AsyncQueue<QJsonObject>> messages);
    QCoro::Task<> runInsertLoop(std::shared_ptr<LoopToken> token, std::shared_ptr<AsyncQueue<QJsonObject>> changes);

    RecentIdWindow& recentSyncedIDs() { return m_recentSyncedIDs; }

Q_SIGNALS:
    void notice(const SyncNotice& notice);
    // An entry of another device was taken up; `event` when something reached the clipboard.
    void synced(const std::optional<ClipboardEvent>& event);
    // After an entry was handled to its end (applied, skipped or dropped as unreadable).
    void entryHandled(const ClipboardEntry& entry, const QString& via, bool applied);

private:
    struct Opened;
    QCoro::Task<Opened> decryptIncomingText(QString content);
    // False when the code did not open.
    QCoro::Task<bool> handleIncomingOTP(const ClipboardEntry& entry);
    void writeToClipboard(const QString& text, bool concealed);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    RecentIdWindow m_recentSyncedIDs;
    // Counts the other devices' entries taken up, so a fetch can tell that a newer one arrived
    // by another road while it was in flight.
    quint64 m_remoteEntriesSeen = 0;
};
