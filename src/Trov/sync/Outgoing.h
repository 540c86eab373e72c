#pragma once

#include "QuorrelCore/ClipboardEvent.h"
#include "QuorrelCore/sync/SendGating.h"
#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/SecretBytes.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <optional>

class ClipboardManager;
struct SyncServices;

// The sending side of captured items: the send gating, sealing, broadcast and insert, and the
// queue of inserts to retry.
class Outgoing : public QObject {
    Q_OBJECT
public:
    Outgoing(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);

    QCoro::Task<> pushToServer(QString content, QUuid item);
    // Images and files are gated here and sent by the attachments part, which uploads them
    // and hands their sealed file entry to pushEntry.
    QCoro::Task<> uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item);
    QCoro::Task<> uploadFile(QUrl fileURL, QUuid item);

    QCoro::Task<> pushEntry(ClipboardEntry entry, QString successStatus);
    QCoro::Task<> flushPendingInserts();
    bool hasPendingInserts() const { return !m_pendingInserts.isEmpty(); }
    const QList<ClipboardEntry>& pendingInserts() const { return m_pendingInserts; }

Q_SIGNALS:
    void notice(const SyncNotice& notice);
    void synced(const ClipboardEvent& event);
    // An entry went out by broadcast (or not) and its insert has ended, stored or queued.
    void entrySent(const ClipboardEntry& entry, bool delivered, bool persisted);
    void pendingInsertsFlushed();

private:
    struct Gate {
        std::optional<SendBlockReason> blocked;
        std::optional<SecretBytes> key; // loaded for text
    };
    QCoro::Task<Gate> sendGating(SendKind kind, QUuid item);
    QCoro::Task<> persistEntry(ClipboardEntry entry, bool wasDelivered);
    void sendBlocked(SendKind kind, SendBlockReason reason, const QUuid& item);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    QList<ClipboardEntry> m_pendingInserts;
};
