/*
 * Sends local clipboard content to the user's other devices. sendGating() first decides whether an
 * item may go out and, for text, supplies the key; images and files then pass to the attachments
 * part. Text is sealed here and goes through pushEntry(), which broadcasts it to connected
 * devices, and then persistEntry(), which stores it as a row. An insert that fails is kept in a
 * bounded queue in memory until flushPendingInserts() tries it again. An entry keeps its id
 * throughout, which lets receivers and the backend recognise repeats.
 */
#include "Outgoing.h"

#include "account/AuthService.h"
#include "backend/RealtimeChannel.h"
#include "clipboard/ClipboardManager.h"
#include "diag/Log.h"
#include "settings/Config.h"
#include "sync/Attachments.h"
#include "sync/Incoming.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/E2ECrypto.h"

#include <QElapsedTimer>

namespace {

// A row with this id is already stored (an earlier attempt got through before its answer was lost).
bool isDuplicateOfStoredEntry(const BackendError& error)
{
    // Retries send the same id, so a conflict (HTTP 409) is taken to mean that the row is there
    // and counts as success.
    return error.kind == BackendError::Kind::http && error.status == 409;
}

} // namespace

Outgoing::Outgoing(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
{
}

void Outgoing::sendBlocked(SendKind kind, SendBlockReason reason, const QUuid& item)
{
    SyncDiag::record(
        QStringLiteral("item.send.blocked"), DiagLevel::info, item,
        {{QStringLiteral("kind"), sendKindName(kind)}, {QStringLiteral("reason"), sendBlockReasonName(reason)}});
}

// Collects the conditions, lets SendGating choose the first one that fails, and records that
// reason. An empty `blocked` means the item may go; `key` is filled only for text.
QCoro::Task<Outgoing::Gate> Outgoing::sendGating(SendKind kind, QUuid item)
{
    QPointer<Outgoing> self(this);
    SendConditions conditions;
    Gate gate;
    conditions.syncEnabled = m_services.config.syncEnabled();
    conditions.signedIn = !m_services.auth.userId().isEmpty();
    // The key store is asked only when sync is on and a user is signed in. Otherwise the remaining
    // conditions keep their initial values.
    if (conditions.syncEnabled && conditions.signedIn) {
        auto stored = co_await m_services.syncKeys.load();
        if (!self) co_return Gate{SendBlockReason::signedOut, std::nullopt};
        conditions.keyStored = stored && stored->has_value();
        // `keyStored` has to be read before this move. For images and files the key is not handed
        // on, as their callers use only `blocked`.
        if (conditions.keyStored && kind == SendKind::text) gate.key = std::move(**stored);
        // The user may have signed out while the key was loading, so the account is looked up a
        // second time. The pairing state and the switches are also read after the wait and are
        // therefore current.
        conditions.stillSignedIn = !m_services.auth.userId().isEmpty();
        conditions.keyRejected = m_manager.pairing().state().keyRejected;
        conditions.kindEnabled = kind == SendKind::text ? m_services.config.syncText() : m_services.config.syncImages();
    }
    gate.blocked = SendGating::firstFailure(kind, conditions);
    if (!gate.blocked) co_return gate;

    sendBlocked(kind, *gate.blocked, item);
    switch (*gate.blocked) {
    case SendBlockReason::unpaired:
        // Only text reports the missing key to the pairing part; a blocked image or file is just
        // recorded.
        if (kind == SendKind::text) m_manager.pairing().noteKeyMissing();
        break;
    case SendBlockReason::keyRejected: break;
    case SendBlockReason::textOff: Trov::log(QStringLiteral("📝 Text sync disabled, skipping")); break;
    case SendBlockReason::imagesOff:
        // A blocked image shows the user a notice, while a blocked file only leaves a line in the
        // log.
        if (kind == SendKind::image) {
            Trov::log(QStringLiteral("🖼️ Image sync disabled, skipping upload"));
            Q_EMIT notice({QStringLiteral("Image sync disabled"), StatusTone::neutral});
        } else {
            Trov::log(QStringLiteral("📁 Image/file sync disabled, skipping upload"));
        }
        break;
    case SendBlockReason::syncOff:
    case SendBlockReason::signedOut: break;
    }
    co_return gate;
}

QCoro::Task<> Outgoing::pushToServer(QString content, QUuid item)
{
    QPointer<Outgoing> self(this);
    const Gate gate = co_await sendGating(SendKind::text, item);
    if (!self || gate.blocked) co_return;
    // Dereferencing the key relies on the gate: text must not come through unblocked without a
    // stored key.
    const auto sealed = E2ECrypto::encrypt(content, gate.key->view());
    if (!sealed) {
        SyncDiag::record(QStringLiteral("item.send.failed"), DiagLevel::error, item,
                         SyncDiag::merged({{QStringLiteral("stage"), QStringLiteral("encrypt")}},
                                          SyncDiag::errorFields(sealed.error())));
        Q_EMIT notice({QStringLiteral("Pair a device to sync"), StatusTone::bad});
        co_return;
    }
    ClipboardEntry entry;
    entry.id = item;
    entry.user_id = m_services.auth.userId();
    entry.content = *sealed;
    entry.content_type = QStringLiteral("text/plain");
    entry.device_source = m_services.config.deviceName();
    co_await pushEntry(std::move(entry), QStringLiteral("Sent 🔒"));
}

QCoro::Task<> Outgoing::uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item)
{
    QPointer<Outgoing> self(this);
    const Gate gate = co_await sendGating(SendKind::image, item);
    if (!self || gate.blocked) co_return;
    co_await m_manager.attachments().uploadImage(std::move(data), mimeType, ext, item);
}

QCoro::Task<> Outgoing::uploadFile(QUrl fileURL, QUuid item)
{
    QPointer<Outgoing> self(this);
    const Gate gate = co_await sendGating(SendKind::file, item);
    if (!self || gate.blocked) co_return;
    co_await m_manager.attachments().uploadFile(fileURL, item);
}

QCoro::Task<> Outgoing::pushEntry(ClipboardEntry entry, QString successStatus)
{
    QPointer<Outgoing> self(this);
    // Called for its side effect: the entry's own id is marked as seen before anything is sent, so
    // that it is not taken for a new one if it comes back. The result does not matter here.
    m_manager.incoming().recentSyncedIDs().alreadySynced(entry.id);
    SyncConnection& connection = m_manager.connection();
    bool delivered = false;
    // Without a subscribed channel `delivered` stays false, and the entry reaches the other
    // devices through the stored row alone.
    if (RealtimeChannel* channel = connection.subscribedChannel()) {
        delivered = bool(channel->broadcast(QStringLiteral("clipboard"), entryPayload(entry)));
    }
    // Success is reported before the row is stored, so the user does not wait for the database. If
    // the insert then fails and the broadcast was not delivered either, persistEntry() follows
    // with the "Pending" notice.
    Q_EMIT synced({ClipboardEventKind::sent, m_services.clock()});
    Q_EMIT notice({successStatus, StatusTone::good});
    if (delivered) Trov::log(QStringLiteral("📤 Broadcast clipboard to peers"));
    SyncDiag::record(QStringLiteral("item.send.broadcast"), DiagLevel::info, entry.id,
                     {{QStringLiteral("delivered"), delivered},
                      {QStringLiteral("channel_subscribed"), connection.channelSubscribed()}});
    co_await persistEntry(std::move(entry), delivered);
}

// Ends in one entrySent(), whose last argument tells whether the row is stored. When sync has been
// switched off, it returns before the insert and emits nothing.
QCoro::Task<> Outgoing::persistEntry(ClipboardEntry entry, bool wasDelivered)
{
    QPointer<Outgoing> self(this);
    if (!m_services.config.syncEnabled()) co_return;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto inserted = co_await m_services.auth.client().rest().insert(QStringLiteral("clipboard"), entry.toJson());
    if (!self) co_return;
    const qint64 ms = elapsed.elapsed();
    if (inserted || isDuplicateOfStoredEntry(inserted.error())) {
        Trov::log(QStringLiteral("📤 Persisted clipboard to DB"));
        SyncDiag::record(QStringLiteral("item.send.persist"), DiagLevel::info, entry.id,
                         {{QStringLiteral("ok"), true}, {QStringLiteral("ms"), ms}});
        SyncDiag::record(QStringLiteral("item.send.done"), DiagLevel::info, entry.id,
                         {{QStringLiteral("delivered"), wasDelivered},
                          {QStringLiteral("persisted"), true},
                          {QStringLiteral("mime"), entry.content_type}});
        Q_EMIT entrySent(entry, wasDelivered, true);
        co_return;
    }
    Trov::log(QStringLiteral("Error persisting clipboard: ") + describe(inserted.error()));
    SyncDiag::record(QStringLiteral("item.send.persist"), DiagLevel::warning, entry.id,
                     SyncDiag::merged({{QStringLiteral("ok"), false},
                                       {QStringLiteral("ms"), ms},
                                       {QStringLiteral("queued"), true},
                                       {QStringLiteral("delivered"), wasDelivered}},
                                      SyncDiag::errorFields(inserted.error())));
    // The newest entry is always added and the oldest give way. With a limit of 3, a queue of a,
    // b, c that receives d becomes b, c, d.
    m_pendingInserts.append(entry);
    while (m_pendingInserts.size() > m_services.timings.pendingInsertLimit) m_pendingInserts.removeFirst();
    // If the broadcast was delivered, the user is not told about the waiting insert.
    if (!wasDelivered) Q_EMIT notice({QStringLiteral("Pending (will retry)"), StatusTone::warning});
    Q_EMIT entrySent(entry, wasDelivered, false);
}

QCoro::Task<> Outgoing::flushPendingInserts()
{
    QPointer<Outgoing> self(this);
    if (!m_services.config.syncEnabled() || m_pendingInserts.isEmpty()) co_return;
    // The queue is emptied before the first suspension. Entries that fail elsewhere during this
    // run are added to the fresh queue, and a second flush started meanwhile does not send the
    // taken ones again.
    const QList<ClipboardEntry> taken = std::exchange(m_pendingInserts, {});
    for (const ClipboardEntry& entry : taken) {
        const auto inserted =
            co_await m_services.auth.client().rest().insert(QStringLiteral("clipboard"), entry.toJson());
        if (!self) co_return;
        if (inserted || isDuplicateOfStoredEntry(inserted.error())) {
            Trov::log(QStringLiteral("📤 Flushed pending insert"));
            SyncDiag::record(QStringLiteral("item.send.persist.retry"), DiagLevel::info, entry.id,
                             {{QStringLiteral("ok"), true}});
            SyncDiag::record(QStringLiteral("item.send.done"), DiagLevel::info, entry.id,
                             {{QStringLiteral("persisted"), true},
                              {QStringLiteral("retried"), true},
                              {QStringLiteral("mime"), entry.content_type}});
        } else {
            SyncDiag::record(
                QStringLiteral("item.send.persist.retry"), DiagLevel::warning, entry.id,
                SyncDiag::merged({{QStringLiteral("ok"), false}}, SyncDiag::errorFields(inserted.error())));
            // Goes back to the end, behind entries queued during this run. The loop carries on, so
            // one failure does not hold up the rest.
            m_pendingInserts.append(entry);
        }
    }
    // Signals that each taken entry has been tried once, not that the queue is empty.
    Q_EMIT pendingInsertsFlushed();
}
