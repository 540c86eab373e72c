/*
 * Takes in entries from other devices and applies them to the clipboard. Two loops drain queues of
 * broadcasts and insert notifications, and fetchLatest() reads the newest row; all three hand
 * their entry to handleRemoteEntry(). There the window of recent ids removes repeats, since one
 * entry can arrive by several roads. Text and codes are opened with the stored sync key, and the
 * outcome is reported to the pairing part, which learns whether the key still fits.
 * seedSyncedIDs() fills the window from the backend, so that rows already there do not count as
 * new.
 */
#include "Incoming.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "diag/Log.h"
#include "history/HistoryStore.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "sync/Attachments.h"
#include "sync/DeviceRegistry.h"
#include "sync/PairingFlows.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/IncomingText.h"
#include "QuorrelCore/SyncKeyStoring.h"

#include <QMimeData>

namespace {

const QString otpType = QStringLiteral("text/otp");

const QString undecodableEntry = QStringLiteral("the message does not hold a clipboard entry");

// ClipboardEntry::fromJson() gives no reason for a failure, so the error fields are built by hand.
// `source` tells which loop met the entry.
void recordDecodeFailure(const QString& source)
{
    DiagError error;
    error.type = QStringLiteral("DecodingError");
    error.domain = QStringLiteral("DecodingError");
    SyncDiag::record(QStringLiteral("rt.decode.failed"), DiagLevel::warning,
                     SyncDiag::merged({{QStringLiteral("src"), source}}, DiagErrorFields::fields(error)));
}

} // namespace

// The callers use `text` only after ruling out the outcomes `unsealed` and `unreadable`.
struct Incoming::Opened {
    IncomingText::Outcome outcome;
    QString text;
};

Incoming::Incoming(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
    , m_recentSyncedIDs(services.timings.recentIdCapacity)
{
}

// Runs until the queue yields nothing, the token is cancelled or this object is gone. A message
// that cannot be decoded is recorded and skipped, so it does not end the loop.
QCoro::Task<> Incoming::runBroadcastLoop(std::shared_ptr<LoopToken> token,
                                         std::shared_ptr<AsyncQueue<QJsonObject>> messages)
{
    QPointer<Incoming> self(this);
    // Cancelling closes the queue, so that the loop does not stay suspended waiting for a message.
    // The lambda shares ownership of the queue, which therefore lives as long as the connection.
    connect(token.get(), &LoopToken::cancelled, token.get(), [messages]() { messages->close(); });
    while (true) {
        const auto message = co_await messages->next();
        if (!message || !self || token->isCancelled()) co_return;
        // A message without a payload is passed over silently; it does not count as a decoding
        // failure.
        if (!message->contains(QStringLiteral("payload"))) continue;
        const auto entry = ClipboardEntry::fromJson(message->value(QStringLiteral("payload")).toObject());
        if (!entry) {
            Trov::log(QStringLiteral("❌ Error decoding broadcast entry: ") + undecodableEntry);
            recordDecodeFailure(QStringLiteral("broadcast"));
            continue;
        }
        // Waiting here keeps the order of arrival: the next broadcast is taken from the queue only
        // when this entry is finished.
        co_await handleRemoteEntry(*entry, QStringLiteral("broadcast"));
        if (!self || token->isCancelled()) co_return;
    }
}

// Works like runBroadcastLoop(), but the entry lies under "record", and a change without that key
// is not skipped beforehand: it goes to the decoder as an empty object.
QCoro::Task<> Incoming::runInsertLoop(std::shared_ptr<LoopToken> token,
                                      std::shared_ptr<AsyncQueue<QJsonObject>> changes)
{
    QPointer<Incoming> self(this);
    connect(token.get(), &LoopToken::cancelled, token.get(), [changes]() { changes->close(); });
    while (true) {
        const auto change = co_await changes->next();
        if (!change || !self || token->isCancelled()) co_return;
        const auto entry = ClipboardEntry::fromJson(change->value(QStringLiteral("record")).toObject());
        if (!entry) {
            Trov::log(QStringLiteral("❌ Error decoding entry: ") + undecodableEntry);
            recordDecodeFailure(QStringLiteral("postgres"));
            continue;
        }
        co_await handleRemoteEntry(*entry, QStringLiteral("postgres"));
        if (!self || token->isCancelled()) co_return;
    }
}

QCoro::Task<Incoming::Opened> Incoming::decryptIncomingText(QString content)
{
    QPointer<Incoming> self(this);
    const auto stored = co_await m_services.syncKeys.load();
    // The outcome is only a filler here. Callers test their own pointer before they look at it, so
    // the destruction of this object does not lead to a rejected key.
    if (!self) co_return Opened{IncomingText::Outcome::unreadable, {}};
    std::optional<QByteArrayView> key;
    // The key is a view into `stored`, which must stay alive until open() has returned. If loading
    // fails or no key is stored, open() is called without one and decides the outcome itself.
    if (stored && stored->has_value()) key = (*stored)->view();
    const IncomingText::Result result = IncomingText::open(content, key, m_services.config.userID());
    co_return Opened{result.outcome, result.text};
}

void Incoming::writeToClipboard(const QString& text, bool concealed)
{
    auto* data = new QMimeData;
    data->setText(text);
    if (concealed) {
        // Marked so that no clipboard manager, this one included, keeps it.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        data->setData(QStringLiteral("org.nspasteboard.ConcealedType"), QByteArray());
    }
    m_services.clipboard.setMimeData(data);
    m_manager.noteOwnWrite(text);
}

// Each entry that passes the two checks at the top ends in one entryHandled(), unless this object
// is destroyed on the way. Text or a code that cannot be used leaves early through
// finishUnapplied(); an attachment that was not applied runs on to the end with `applied` false.
QCoro::Task<> Incoming::handleRemoteEntry(ClipboardEntry entry, QString via)
{
    QPointer<Incoming> self(this);
    Trov::log(QStringLiteral("🔔 Remote entry: device=") + entry.device_source + QStringLiteral(", content_type=")
              + entry.content_type);
    if (entry.device_source == m_services.config.deviceName()) co_return;
    // The call also marks the id as seen, before the first suspension. The same entry arriving by
    // another road while this one is still being opened is therefore dropped.
    if (m_recentSyncedIDs.alreadySynced(entry.id)) co_return;
    // Counted after the checks, so own entries and repeats do not make fetchLatest() discard its
    // row.
    ++m_remoteEntriesSeen;
    const bool hasFile = entry.file_url && !entry.file_url->isEmpty();
    SyncDiag::record(QStringLiteral("item.recv"), DiagLevel::info, entry.id,
                     {{QStringLiteral("mime"), entry.content_type},
                      {QStringLiteral("has_file"), hasFile},
                      {QStringLiteral("src_device"), entry.device_source},
                      {QStringLiteral("via"), via}});

    // Leaves out synced(), the "Received" notice and the update of the device sets, which follow
    // only at the end of the method.
    const auto finishUnapplied = [&] { Q_EMIT entryHandled(entry, via, false); };
    bool applied = true;
    std::optional<ClipboardEvent> event;
    // Tested before the other kinds, so a code is handled whether or not text sync is switched on.
    if (entry.content_type == otpType) {
        const bool opened = co_await handleIncomingOTP(entry);
        if (!self) co_return;
        if (!opened) co_return finishUnapplied();
        event = ClipboardEvent{ClipboardEventKind::otp, m_services.clock()};
    } else if (hasFile) {
        if (!m_services.config.syncImages()) {
            Trov::log(QStringLiteral("🖼️ Image sync disabled, skipping"));
            SyncDiag::record(QStringLiteral("item.recv.skipped"), DiagLevel::info, entry.id,
                             {{QStringLiteral("reason"), QStringLiteral("images_off")}});
            co_return finishUnapplied();
        }
        applied = co_await m_manager.attachments().handleIncomingFile(entry);
        if (!self) co_return;
        // An attachment that was not applied keeps its failure text and flashes nothing.
        if (applied) event = ClipboardEvent{ClipboardEventKind::received, m_services.clock()};
    } else {
        if (!m_services.config.syncText()) {
            Trov::log(QStringLiteral("📝 Text sync disabled, skipping"));
            SyncDiag::record(QStringLiteral("item.recv.skipped"), DiagLevel::info, entry.id,
                             {{QStringLiteral("reason"), QStringLiteral("text_off")}});
            co_return finishUnapplied();
        }
        const Opened opened = co_await decryptIncomingText(entry.content);
        if (!self) co_return;
        // Content that was not sealed says nothing about the key and is only recorded as skipped.
        // Unreadable content, in the next branch, also makes the pairing part reject the key.
        if (opened.outcome == IncomingText::Outcome::unsealed) {
            SyncDiag::record(QStringLiteral("item.recv.skipped"), DiagLevel::info, entry.id,
                             {{QStringLiteral("reason"), QStringLiteral("unsealed")}});
            co_return finishUnapplied();
        }
        if (opened.outcome == IncomingText::Outcome::unreadable) {
            SyncDiag::record(QStringLiteral("item.recv.decrypt_failed"), DiagLevel::warning, entry.id,
                             {{QStringLiteral("kind"), QStringLiteral("text")}});
            m_manager.pairing().rejectSyncKey();
            co_return finishUnapplied();
        }
        m_manager.pairing().noteKeyOpens();
        m_services.history.recordText(opened.text, entry.device_source);
        writeToClipboard(opened.text, false);
        event = ClipboardEvent{ClipboardEventKind::received, m_services.clock()};
        // The size is counted in UTF-8 bytes, not in QString units: "é" is one unit but two bytes.
        SyncDiag::record(QStringLiteral("item.recv.applied"), DiagLevel::info, entry.id,
                         {{QStringLiteral("kind"), QStringLiteral("text")},
                          {QStringLiteral("bytes"), qint64(opened.text.toUtf8().size())}});
    }

    // `event` is empty when an attachment was not applied, so listeners must cope with a signal
    // that carries no event.
    Q_EMIT synced(event);
    // Codes are left out because handleIncomingOTP() has already shown its own notice.
    if (applied && entry.content_type != otpType)
        Q_EMIT notice({QStringLiteral("Received from ") + entry.device_source, StatusTone::good});
    m_manager.devices().noteDeviceKey(entry.device_source, true);
    Trov::log(QStringLiteral("📋 Received clipboard from ") + entry.device_source);
    Q_EMIT entryHandled(entry, via, applied);
}

// Taking the entry by reference works because handleRemoteEntry() awaits this call and keeps the
// entry in its own coroutine frame. False stands for unsealed or unreadable content, or for the
// destruction of this object.
QCoro::Task<bool> Incoming::handleIncomingOTP(const ClipboardEntry& entry)
{
    QPointer<Incoming> self(this);
    const Opened opened = co_await decryptIncomingText(entry.content);
    if (!self) co_return false;
    if (opened.outcome == IncomingText::Outcome::unsealed) {
        SyncDiag::record(QStringLiteral("item.recv.skipped"), DiagLevel::info, entry.id,
                         {{QStringLiteral("reason"), QStringLiteral("unsealed")}});
        co_return false;
    }
    if (opened.outcome == IncomingText::Outcome::unreadable) {
        SyncDiag::record(QStringLiteral("item.recv.decrypt_failed"), DiagLevel::warning, entry.id,
                         {{QStringLiteral("kind"), QStringLiteral("otp")}});
        m_manager.pairing().rejectSyncKey();
        co_return false;
    }
    m_manager.pairing().noteKeyOpens();
    writeToClipboard(opened.text, true);
    // Without a named sender, the notice gives the name of the device the code came from.
    const QString sender = entry.otp_sender.value_or(entry.device_source);
    Q_EMIT notice(
        {QStringLiteral("Code ") + opened.text + QStringLiteral(" from ") + sender + QStringLiteral(" copied"),
         StatusTone::good});
    Trov::log(QStringLiteral("🔑 OTP code copied to clipboard"));
    // The code appears in the notice, but neither in the log line nor in this record.
    SyncDiag::record(QStringLiteral("item.recv.applied"), DiagLevel::info, entry.id,
                     {{QStringLiteral("kind"), QStringLiteral("otp")}});
    co_return true;
}

QCoro::Task<bool> Incoming::fetchLatest(QString via)
{
    QPointer<Incoming> self(this);
    const QString userId = m_services.auth.userId();
    if (!m_services.config.syncEnabled() || userId.isEmpty()) co_return false;
    RestSelect query;
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), userId}};
    query.order = QStringLiteral("created_at.desc");
    query.limit = 1;
    // Taken before the request so that a change can be seen afterwards. If it is 4 here and a
    // broadcast raises it to 5 while the read is running, the fetched row is discarded.
    const quint64 seenBefore = m_remoteEntriesSeen;
    const auto rows = co_await m_services.auth.client().rest().select(QStringLiteral("clipboard"), query);
    if (!self) co_return false;
    std::optional<ClipboardEntry> newest;
    std::optional<BackendError> failure;
    // There are three results: a failed read and a row that cannot be decoded both set `failure`,
    // while an empty table leaves both variables empty and ends quietly below.
    if (!rows) {
        failure = rows.error();
    } else if (!rows->isEmpty()) {
        newest = ClipboardEntry::fromJson(rows->first().toObject());
        if (!newest)
            failure = BackendError::invalid(
                QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
    }
    if (failure) {
        SyncDiag::record(QStringLiteral("poll.failed"), DiagLevel::warning,
                         SyncDiag::merged({{QStringLiteral("src"), via}}, SyncDiag::errorFields(*failure)));
        Q_EMIT notice({QStringLiteral("Error fetching: ") + describe(*failure), StatusTone::bad});
        co_return false;
    }
    if (!newest || newest->device_source == m_services.config.deviceName()) co_return false;
    // contains() is used because the id must not be marked yet: handleRemoteEntry() would then
    // take the entry for a repeat and drop it.
    if (newest->id && m_recentSyncedIDs.contains(*newest->id)) co_return false;
    // An entry that came by broadcast or notification meanwhile is at least as new as this row:
    // applying the row now would put older content back on the clipboard.
    if (m_remoteEntriesSeen != seenBefore) co_return false;
    co_await handleRemoteEntry(*newest, via);
    co_return true;
}

// Only fills the window and checks the key; nothing is written to the clipboard or the history. A
// failed read leaves the window as it was.
QCoro::Task<> Incoming::seedSyncedIDs()
{
    QPointer<Incoming> self(this);
    const QString userId = m_services.auth.userId();
    if (!m_services.config.syncEnabled() || userId.isEmpty()) co_return;
    RestSelect query;
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), userId}};
    query.order = QStringLiteral("created_at.desc");
    query.limit = m_services.timings.seedRowCount;
    const auto rows = co_await m_services.auth.client().rest().select(QStringLiteral("clipboard"), query);
    if (!self) co_return;
    if (!rows) {
        Trov::log(QStringLiteral("Error loading history cache: ") + describe(rows.error()));
        SyncDiag::record(QStringLiteral("sync.seed.failed"), DiagLevel::warning, SyncDiag::errorFields(rows.error()));
        co_return;
    }
    QList<ClipboardEntry> entries;
    QList<QUuid> ids;
    for (const QJsonValue& row : *rows) {
        const auto entry = ClipboardEntry::fromJson(row.toObject());
        if (!entry) continue;
        // An entry without an id cannot go into the window, but it still counts for the key check.
        entries.append(*entry);
        if (entry->id) ids.append(*entry->id);
    }
    // Seeded before the key check suspends, so entries arriving during that check already meet the
    // filled window.
    m_recentSyncedIDs.seed(ids);
    co_await m_manager.pairing().noteKeyMismatch(entries);
}
