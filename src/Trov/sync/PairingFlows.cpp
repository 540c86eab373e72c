/*
 * Gets a sync key onto this device and tracks whether it works, through creation, a pairing link,
 * or a request another signed-in device answers. For a request, a repeating poll publishes this
 * device's public key in its row of the devices table, another device seals the sync key to it
 * with allowLink, and a later poll here opens and saves the result. Once a new key is stored, the
 * sync policy may start the connection, and items are fetched again. Coroutines share one
 * PairingState, changed through setState, and two flags that keep polls from rewriting the row.
 */
#include "PairingFlows.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "diag/Log.h"
#include "settings/Config.h"
#include "sync/DeviceRegistry.h"
#include "sync/Incoming.h"
#include "sync/SyncConnection.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/SyncKeyMatch.h"
#include "TrovCore/CanonicalUuid.h"

#include <QJsonArray>
#include <QMap>
#include <QTimer>

QString describe(PairingLinkError error)
{
    switch (error) {
    case PairingLinkError::empty: return QStringLiteral("Paste the pairing link from the computer that already syncs.");
    case PairingLinkError::invalid:
        return QStringLiteral("That isn't a Trov pairing link. On the computer that already syncs, choose Pair a "
                              "device and copy the link.");
    }
    return {};
}

PairingFlows::PairingFlows(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
{
}

// The loop's coroutine may still be suspended in a wait. Cancelling its token is what makes it
// end, and the coroutine's own shared pointer keeps that token alive after this object is gone.
PairingFlows::~PairingFlows() { stopLinkPolling(); }

// Derived from the public key exactly as publishLinkRequest derives the waiting device's own code,
// so the user can compare the two screens before choosing Allow.
QString PairingFlows::verificationCode(const DeviceLinkRequest& request)
{
    return Pairing::displayVerificationCode(Pairing::verificationCode(request.publicKey));
}

// A failed load becomes unreadable, a successful load with nothing in it absent, and only a loaded
// key present. Both of the first two return false, so callers that need the difference must read
// the state.
QCoro::Task<bool> PairingFlows::keyStored()
{
    // The object can be destroyed while a coroutine is suspended. Here and in the other
    // coroutines, self has to be checked after a co_await before any member is touched again.
    QPointer<PairingFlows> self(this);
    const auto stored = co_await m_services.syncKeys.load();
    const KeyPresence key = !stored ? KeyPresence::unreadable
        : stored->has_value()       ? KeyPresence::present
                                    : KeyPresence::absent;
    if (self) setState([&](PairingState& state) { state.key = key; });
    co_return key == KeyPresence::present;
}

// Works on the live state and compares it with a copy taken before, so changed goes out only for a
// real difference. Polls can therefore set the same values every few seconds without waking the
// listeners.
void PairingFlows::setState(const std::function<void(PairingState&)>& change)
{
    const PairingState before = m_state;
    change(m_state);
    if (m_state != before) Q_EMIT changed(m_state);
}

void PairingFlows::post(const QString& text, StatusTone tone) { Q_EMIT notice({text, tone, SyncNotice::Scope::sync}); }

void PairingFlows::noteKeyOpens()
{
    setState([](PairingState& state) { state.keyRejected = false; });
}

// Leaves keyRejected as it was; only the presence of the key is noted.
void PairingFlows::noteKeyMissing()
{
    setState([](PairingState& state) { state.key = KeyPresence::absent; });
}

QCoro::Task<> PairingFlows::forgetKey()
{
    QPointer<PairingFlows> self(this);
    co_await m_services.syncKeys.remove();
    if (!self) co_return;
    resetLinkFlags();
    m_lastKeyCheckMismatch.reset();
    // The list fills PairingState by position, so adding or reordering its members changes what is
    // set here.
    setState([](PairingState& state) { state = {KeyPresence::absent, false, false, {}, {}}; });
}

// Only ever starts sync, and only when it is switched on, a user is signed in and a key is stored.
// When the first two hold, state.key is refreshed on the way, even if no key is found and nothing
// starts.
QCoro::Task<> PairingFlows::applySyncPolicy()
{
    QPointer<PairingFlows> self(this);
    if (!m_services.config.syncEnabled() || m_services.auth.userId().isEmpty()) co_return;
    const bool hasKey = co_await keyStored();
    if (!self || !hasKey) co_return;
    co_await m_manager.connection().startSync();
}

// Run for its side effect: keyStored brings state.key up to date, and no connection is started.
QCoro::Task<> PairingFlows::applyOfflineSyncStatus()
{
    if (m_services.auth.userId().isEmpty()) co_return;
    co_await keyStored();
}

// Can be called again without harm: a key already stored is kept and only the state and the policy
// are run again.
QCoro::Task<Expected<void, SyncKeyStoreError>> PairingFlows::createSyncKey()
{
    QPointer<PairingFlows> self(this);
    const auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return SyncKeyStoreError::keychainFailed;
    // A store that can't be read is an error, not an empty store. Going on would generate a key
    // and save it over one that may still be there.
    if (!stored) co_return stored.error();
    if (!stored->has_value()) {
        const SyncKey key = E2ECrypto::generateSyncKey();
        const auto saved = co_await m_services.syncKeys.save(key.view());
        if (!self) co_return SyncKeyStoreError::keychainFailed;
        if (!saved) co_return saved.error();
        SyncDiag::record(QStringLiteral("pair.key_created"), DiagLevel::info);
    }
    setState([](PairingState& state) {
        state.key = KeyPresence::present;
        state.keyRejected = false;
    });
    co_await applySyncPolicy();
    co_return {};
}

// Saves the key from a link and puts it to use. The result tells only whether the key was stored;
// a key that is later rejected shows in the state, not in the return value.
QCoro::Task<Expected<void, PairingURLError>> PairingFlows::applyPairingURL(QString link, PairingLinkSource source)
{
    QPointer<PairingFlows> self(this);
    const auto key = E2ECrypto::parsePairingURL(link);
    if (!key) co_return PairingURLError{PairingURLError::Kind::invalidLink, std::nullopt};
    if (source == PairingLinkSource::urlScheme) {
        const auto stored = co_await m_services.syncKeys.load();
        if (!self) co_return PairingURLError{PairingURLError::Kind::keyStoreFailed, SyncKeyStoreError::keychainFailed};
        // A link that carries the key already stored goes through, as does one opened while no key
        // is stored. Pasted links skip this check altogether.
        if (stored && stored->has_value() && (*stored)->view() != key->view()) {
            // Replacing a different key needs the user's yes, which the caller asks for.
            Trov::log(QStringLiteral(
                "Pairing link opened from outside refused: it would replace this computer's different clipboard key"));
            SyncDiag::record(
                QStringLiteral("pair.link.applied"), DiagLevel::warning,
                {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), QStringLiteral("replace_unconfirmed")}});
            co_return PairingURLError{PairingURLError::Kind::replaceNeedsConfirmation, std::nullopt};
        }
    }
    const auto saved = co_await m_services.syncKeys.save(key->view());
    if (!self) co_return PairingURLError{PairingURLError::Kind::keyStoreFailed, SyncKeyStoreError::keychainFailed};
    if (!saved) co_return PairingURLError{PairingURLError::Kind::keyStoreFailed, saved.error()};
    // Cleared before the policy runs, because the old verdict was about the old key. If
    // keyRejected is true further down, it was set again while the policy ran and concerns the new
    // key.
    setState([](PairingState& state) {
        state.key = KeyPresence::present;
        state.keyRejected = false;
    });
    co_await applySyncPolicy();
    // The key is already saved at this point, so the link counts as applied even though the object
    // is gone.
    if (!self) co_return {};
    SyncDiag::record(QStringLiteral("pair.link.applied"), DiagLevel::info,
                     {{QStringLiteral("key_rejected"), m_state.keyRejected}});
    // Fetching again is worthwhile only with a key that has not just been turned down.
    if (!m_state.keyRejected) co_await refetchAfterNewKey();
    co_return {};
}

// The recent ids are emptied first, so the fetch starts with none left from the time before the
// new key.
QCoro::Task<> PairingFlows::refetchAfterNewKey()
{
    m_manager.incoming().recentSyncedIDs().clear();
    co_await m_manager.incoming().fetchLatest(QStringLiteral("fetch"));
}

// Narrows every failure to empty or invalid; the finer cause goes into the diagnostic record. For
// example, a text of two spaces gives empty, while "abc" gives invalid with the reason not_url.
QCoro::Task<Expected<void, PairingLinkError>> PairingFlows::joinWithPairingLink(QString text)
{
    QPointer<PairingFlows> self(this);
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) co_return PairingLinkError::empty;
    const QUrl url(trimmed, QUrl::StrictMode);
    // QUrl accepts a bare word as a valid relative URL, even in strict mode, so the scheme has to
    // be tested separately.
    if (!url.isValid() || url.scheme().isEmpty()) {
        SyncDiag::record(QStringLiteral("pair.link.join"), DiagLevel::warning,
                         {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), QStringLiteral("not_url")}});
        co_return PairingLinkError::invalid;
    }
    const auto applied = co_await applyPairingURL(trimmed, PairingLinkSource::pasted);
    if (!self) co_return PairingLinkError::invalid;
    if (applied) {
        SyncDiag::record(QStringLiteral("pair.link.join"), DiagLevel::info, {{QStringLiteral("ok"), true}});
        co_return {};
    }
    DiagFields fields{{QStringLiteral("ok"), false}};
    // A refusal to replace a key can't arrive here, since the source is pasted. That leaves a link
    // that didn't parse, or a key store error whose fields are merged in.
    if (applied.error().kind == PairingURLError::Kind::invalidLink) {
        fields.insert_or_assign(QStringLiteral("reason"), QStringLiteral("invalid"));
    } else if (applied.error().store) {
        fields = SyncDiag::merged(fields, SyncDiag::errorFields(*applied.error().store));
    }
    SyncDiag::record(QStringLiteral("pair.link.join"), DiagLevel::warning, fields);
    co_return PairingLinkError::invalid;
}

// With both flags down, the next poll writes to the row again: it publishes a request if a key is
// needed, and otherwise clears the link columns once.
void PairingFlows::resetLinkFlags()
{
    m_didPublishLinkRequest = false;
    m_didClearLinkRequest = false;
}

// The connection and the device list are dropped at once, and the key is exchanged in a coroutine
// nobody awaits. The caller gets control back before the new key is stored.
void PairingFlows::resetPairing()
{
    SyncDiag::record(QStringLiteral("pair.reset"), DiagLevel::info);
    m_manager.connection().teardownRealtime();
    m_manager.devices().clearDevices();
    post(QStringLiteral("Pairing reset"), StatusTone::neutral);
    // The lambda captures nothing and takes self as a parameter on purpose. Parameters are copied
    // into the coroutine's frame, while captures would live in the temporary lambda object, which
    // is gone after the first suspension.
    [](QPointer<PairingFlows> self) -> QCoro::Task<> {
        co_await self->m_services.syncKeys.remove();
        if (!self) co_return;
        const SyncKey key = E2ECrypto::generateSyncKey();
        const auto saved = co_await self->m_services.syncKeys.save(key.view());
        if (!self) co_return;
        // The old key has been removed by now, so a failed save leaves the device with none and
        // the state says absent.
        self->setState([&](PairingState& state) {
            state.key = saved ? KeyPresence::present : KeyPresence::absent;
            state.keyRejected = false;
        });
        // Forgetting the last result makes the first check of the new key go into the diagnostics,
        // whatever it finds.
        self->m_lastKeyCheckMismatch.reset();
        // The policy runs on its own, after the reset has been shown.
        QTimer::singleShot(0, self, [self]() { self->applySyncPolicy(); });
    }(QPointer<PairingFlows>(this));
}

// The private key must outlive the poll that published its public half, because the answer is
// sealed to that half and opened by a later poll, perhaps after a restart. So a new key is saved
// before it is returned, and a failed save returns an error instead of the key.
QCoro::Task<Expected<LinkKey, SyncKeyStoreError>> PairingFlows::loadOrCreateLinkKey()
{
    QPointer<PairingFlows> self(this);
    auto stored = co_await m_services.linkKeys.load();
    if (!self) co_return SyncKeyStoreError::keychainFailed;
    if (!stored) co_return stored.error();
    if (stored->has_value()) {
        // Stored bytes that don't form a link key fall through and are replaced by a new key. A
        // failed load was returned above and replaces nothing.
        if (auto key = LinkKey::fromBytes((*stored)->view())) co_return std::move(*key);
    }
    LinkKey created = DeviceLink::generatePrivateKey();
    const auto saved = co_await m_services.linkKeys.save(created.view());
    if (!self) co_return SyncKeyStoreError::keychainFailed;
    if (!saved) co_return saved.error();
    co_return std::move(created);
}

void PairingFlows::startLinkPolling()
{
    // A held token means a loop was started, so a second call doesn't add another one polling in
    // parallel.
    if (m_linkPollTask) return;
    m_linkPollTask = LoopToken::create();
    runLinkPolling(m_linkPollTask);
}

void PairingFlows::stopLinkPolling() { cancelLoop(m_linkPollTask); }

// Polls first and waits afterwards, so a start shows results without waiting out an interval. The
// token is taken by value, which lets the loop test it even when the object has been destroyed.
QCoro::Task<> PairingFlows::runLinkPolling(std::shared_ptr<LoopToken> token)
{
    QPointer<PairingFlows> self(this);
    while (!token->isCancelled()) {
        co_await refreshDeviceLink();
        if (!self || token->isCancelled()) co_return;
        Q_EMIT linkPollFinished();
        // Signed out, a poll has nothing to read: the loop waits for a sign-in instead of waking
        // the process every few seconds.
        bool goOn = false;
        if (m_services.auth.userId().isEmpty())
            goOn = co_await token->waitFor(&m_services.auth, &AuthService::userIdChanged);
        else
            goOn = co_await token->sleep(m_services.timings.linkPollInterval);
        if (!goOn || !self) co_return;
    }
}

// One poll. Take a device without a key: the first poll publishes pair_public and shows the code.
// The other device's poll lists the request, and Allow there fills pair_wrap in this row. The next
// poll here finds pair_wrap and takes the key from it.
QCoro::Task<> PairingFlows::refreshDeviceLink()
{
    QPointer<PairingFlows> self(this);
    const QString userId = m_services.auth.userId();
    if (userId.isEmpty()) {
        // Only the link fields are cleared on sign-out; what is known about the key itself stays.
        setState([](PairingState& state) {
            state.waitingForAllow = false;
            state.waitingVerificationCode.clear();
            state.linkRequests.clear();
        });
        co_return;
    }
    const bool hasKey = co_await keyStored();
    if (!self) co_return;
    // A stored key that was rejected counts here too, so such a device can ask for another one.
    const bool needsKey = Pairing::needsKey(hasKey, m_state.keyRejected);

    // The row has to exist before anything can be published in it. If registering yields no id,
    // the poll ends and the next one tries again.
    std::optional<QUuid> rowId = m_manager.devices().storedRowId();
    if (!rowId) {
        co_await m_manager.devices().registerOrHeartbeatDevice();
        if (!self) co_return;
        rowId = m_manager.devices().storedRowId();
        if (!rowId) co_return;
    }
    // The two flags turn these writes into steps taken on a change of need. Without them, each
    // poll would update the row again.
    if (needsKey) {
        co_await publishLinkRequest(*rowId);
        if (!self) co_return;
    } else if (!m_didClearLinkRequest) {
        co_await clearLinkMaterial(*rowId);
        if (!self) co_return;
        m_didPublishLinkRequest = false;
        m_didClearLinkRequest = true;
    }

    RestSelect query;
    query.columns = QStringLiteral("id,name,pair_public,pair_wrap");
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), userId}};
    const auto rows = co_await m_services.auth.client().rest().select(QStringLiteral("devices"), query);
    if (!self) co_return;
    if (!rows) {
        // An error that names a link column means the request can't be followed through those
        // columns, so the waiting display is switched off. Other failures, such as a lost
        // connection, leave it as it is until the next poll.
        const QString text = rows.error().message + rows.error().code;
        if (text.contains(QStringLiteral("pair_public")) || text.contains(QStringLiteral("pair_wrap")))
            setState([](PairingState& state) { state.waitingForAllow = false; });
        Trov::log(QStringLiteral("Device link poll failed: ") + describe(rows.error()));
        SyncDiag::record(QStringLiteral("pair.link.poll_failed"), DiagLevel::warning,
                         SyncDiag::errorFields(rows.error()));
        co_return;
    }
    QList<DeviceLinkRow> linkRows;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const QString id = row.value(QStringLiteral("id")).toString();
        // Rows are matched and updated by id, so one whose id isn't a valid UUID is of no use and
        // is dropped.
        if (!CanonicalUuid::isValid(id)) continue;
        // A JSON null reads as an empty string here, which is how a column that was cleared comes
        // to mean no request or no wrapped key.
        linkRows.append({QUuid::fromString(id), row.value(QStringLiteral("name")).toString(),
                         row.value(QStringLiteral("pair_public")).toString(),
                         row.value(QStringLiteral("pair_wrap")).toString()});
    }
    // This device is told apart by row id, not by name. As the rest is a set of names, two devices
    // with the same name count once.
    QSet<QString> others;
    QString ownWrap;
    for (const DeviceLinkRow& row : linkRows) {
        if (row.id == *rowId)
            ownWrap = row.pairWrap;
        else
            others.insert(row.name);
    }
    m_manager.devices().noteSignedInDevices(others);

    // Only a device in need of a key takes one from its row. It returns early because
    // acceptWrappedKey sets the state itself, and the code below would put the waiting display
    // back.
    if (needsKey && !ownWrap.isEmpty()) {
        co_await acceptWrappedKey(ownWrap, *rowId);
        co_return;
    }
    // A device that needs a key has none to share, so it lists no requests from others.
    const QList<DeviceLinkRequest> requests =
        needsKey ? QList<DeviceLinkRequest>{} : Pairing::linkRequests(linkRows, *rowId);
    // Has to be worked out before setState overwrites the old list. An unchanged list gives false,
    // which keeps the notice from being posted at every poll.
    const bool newRequests = requests != m_state.linkRequests && !requests.isEmpty();
    setState([&](PairingState& state) {
        state.waitingForAllow = needsKey;
        if (!needsKey) state.waitingVerificationCode.clear();
        state.linkRequests = requests;
    });
    if (newRequests) post(Pairing::wantsToSyncStatus(requests.first().name), StatusTone::warning);
}

QCoro::Task<> PairingFlows::publishLinkRequest(QUuid rowId)
{
    QPointer<PairingFlows> self(this);
    // The row already holds the public key, so only the waiting display is renewed.
    if (m_didPublishLinkRequest) {
        setState([](PairingState& state) { state.waitingForAllow = true; });
        co_return;
    }
    const auto linkKey = co_await loadOrCreateLinkKey();
    if (!self) co_return;
    std::optional<DiagFields> failure;
    QString publicKey;
    if (!linkKey) {
        failure = SyncDiag::errorFields(linkKey.error());
    } else if (const auto derived = DeviceLink::publicKey(linkKey->view()); !derived) {
        failure = SyncDiag::errorFields(derived.error());
    } else {
        publicKey = *derived;
        const QList<RestFilter> byId{{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(rowId)}};
        const QJsonObject publish{{QStringLiteral("pair_public"), publicKey}};
        const auto updated = co_await m_services.auth.client().rest().update(QStringLiteral("devices"), byId, publish);
        if (!self) co_return;
        if (!updated) {
            failure = SyncDiag::errorFields(updated.error());
        } else if (updated->isEmpty()) {
            // The row is gone: the next poll registers again.
            m_manager.devices().forgetRowId();
            failure = DiagFields{{QStringLiteral("reason"), QStringLiteral("no_row")}};
        }
    }
    // Both flags stay as they were, so the next poll tries to publish again.
    if (failure) {
        setState([](PairingState& state) { state.waitingForAllow = false; });
        Trov::log(QStringLiteral("Publishing the link request failed"));
        SyncDiag::record(QStringLiteral("pair.request.published"), DiagLevel::warning,
                         SyncDiag::merged({{QStringLiteral("ok"), false}}, *failure));
        co_return;
    }
    // Lowering the clear flag matters when the key arrives another way. After a pasted link, for
    // instance, the next poll no longer needs a key, finds the flag down and removes the request
    // from the row.
    m_didPublishLinkRequest = true;
    m_didClearLinkRequest = false;
    setState([&](PairingState& state) {
        state.waitingForAllow = true;
        state.waitingVerificationCode = Pairing::displayVerificationCode(Pairing::verificationCode(publicKey));
    });
    SyncDiag::record(QStringLiteral("pair.request.published"), DiagLevel::info, {{QStringLiteral("ok"), true}});
}

// Seals this device's sync key to the public key in the request and writes it into the requesting
// device's row. An unreadable store is treated like an empty one: there is nothing to share.
QCoro::Task<> PairingFlows::allowLink(DeviceLinkRequest request)
{
    QPointer<PairingFlows> self(this);
    const auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return;
    if (!stored || !stored->has_value()) {
        post(QStringLiteral("This computer has no clipboard key to share"), StatusTone::bad);
        co_return;
    }
    std::optional<DiagFields> failure;
    const auto wrapped = DeviceLink::seal((*stored)->view(), request.publicKey);
    if (!wrapped) {
        failure = SyncDiag::errorFields(wrapped.error());
    } else {
        const QList<RestFilter> byId{
            {QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(request.id)}};
        // Both columns change in one update, so the answer appears and the request disappears
        // together, and no poll sees one without the other.
        const QJsonObject grant{{QStringLiteral("pair_wrap"), *wrapped},
                                {QStringLiteral("pair_public"), QJsonValue::Null}};
        const auto updated = co_await m_services.auth.client().rest().update(QStringLiteral("devices"), byId, grant);
        if (!self) co_return;
        if (!updated)
            failure = SyncDiag::errorFields(updated.error());
        else if (updated->isEmpty())
            failure = DiagFields{{QStringLiteral("reason"), QStringLiteral("no_row")}};
    }
    if (failure) {
        Trov::log(QStringLiteral("Allowing ") + request.name + QStringLiteral(" failed"));
        SyncDiag::record(QStringLiteral("pair.allow"), DiagLevel::error,
                         SyncDiag::merged({{QStringLiteral("ok"), false}}, *failure));
        post(QStringLiteral("Couldn't allow ") + request.name, StatusTone::bad);
        co_return;
    }
    // Taken out by hand so that the request leaves the list now and not at the next poll.
    setState([&](PairingState& state) {
        state.linkRequests.removeIf([&](const DeviceLinkRequest& waiting) { return waiting.id == request.id; });
    });
    SyncDiag::record(QStringLiteral("pair.allow"), DiagLevel::info, {{QStringLiteral("ok"), true}});
    post(QStringLiteral("Allowed ") + request.name, StatusTone::good);
}

// Opens the sealed key with the private link key, checks its length and saves it over any sync key
// stored here, such as one that was rejected.
QCoro::Task<> PairingFlows::acceptWrappedKey(QString wrapped, QUuid rowId)
{
    QPointer<PairingFlows> self(this);
    const auto linkKey = co_await loadOrCreateLinkKey();
    if (!self) co_return;
    std::optional<DiagFields> failure;
    if (!linkKey) {
        failure = SyncDiag::errorFields(linkKey.error());
    } else {
        const auto opened = DeviceLink::open(wrapped, linkKey->view());
        if (!opened) {
            failure = SyncDiag::errorFields(opened.error());
        } else if (opened->size() != E2ECrypto::keyByteCount) {
            SyncDiag::record(QStringLiteral("pair.key_received"), DiagLevel::warning,
                             {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), QStringLiteral("key_size")}});
            co_return;
        } else {
            const auto saved = co_await m_services.syncKeys.save(opened->view());
            if (!self) co_return;
            if (!saved) failure = SyncDiag::errorFields(saved.error());
        }
    }
    if (failure) {
        Trov::log(QStringLiteral("Accepting the wrapped key failed"));
        SyncDiag::record(QStringLiteral("pair.key_received"), DiagLevel::warning,
                         SyncDiag::merged({{QStringLiteral("ok"), false}}, *failure));
        // The wrapped key that couldn't be used is removed and the publish flag lowered, so the
        // next poll sends a new request. Otherwise each poll would find the same value and fail on
        // it again.
        co_await clearLinkMaterial(rowId);
        if (!self) co_return;
        m_didPublishLinkRequest = false;
        co_return;
    }
    // Cleared only after the key has been saved. The other way round, a failed save would lose the
    // key and the other device would have to allow the request again.
    co_await clearLinkMaterial(rowId);
    if (!self) co_return;
    m_didPublishLinkRequest = false;
    // The row was just cleared, so the next poll needn't do it again.
    m_didClearLinkRequest = true;
    setState([](PairingState& state) {
        state.key = KeyPresence::present;
        state.keyRejected = false;
        state.waitingForAllow = false;
        state.waitingVerificationCode.clear();
    });
    m_lastKeyCheckMismatch.reset();
    post(QStringLiteral("Clipboard linked"), StatusTone::good);
    SyncDiag::record(QStringLiteral("pair.key_received"), DiagLevel::info, {{QStringLiteral("ok"), true}});
    co_await applySyncPolicy();
    if (!self) co_return;
    co_await refetchAfterNewKey();
}

// Writes explicit JSON nulls, which empty the columns; leaving them out of the object would leave
// their values alone.
QCoro::Task<> PairingFlows::clearLinkMaterial(QUuid rowId)
{
    const QList<RestFilter> byId{{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(rowId)}};
    const QJsonObject clear{{QStringLiteral("pair_public"), QJsonValue::Null},
                            {QStringLiteral("pair_wrap"), QJsonValue::Null}};
    co_await m_services.auth.client().rest().update(QStringLiteral("devices"), byId, clear);
}

// Tests the stored key against entries from other devices, once per device and once over all of
// them. If A sent two payloads and one opens, A is noted as using this key; if none of B's opens,
// B is noted as not using it.
QCoro::Task<> PairingFlows::noteKeyMismatch(QList<ClipboardEntry> entries)
{
    QPointer<PairingFlows> self(this);
    const auto stored = co_await m_services.syncKeys.load();
    if (!self || !stored || !stored->has_value()) co_return;
    // A view into stored, not a copy, so stored must stay alive and unchanged for as long as key
    // is used.
    const QByteArrayView key = (*stored)->view();
    const QString ownName = m_services.config.deviceName();
    QMap<QString, QStringList> payloadsByDevice;
    QStringList allPayloads;
    for (const ClipboardEntry& entry : entries) {
        // Entries under this device's own name say nothing about the other devices' keys, and
        // content without the prefix isn't an encrypted payload to try.
        if (entry.device_source == ownName || !entry.content.startsWith(E2ECrypto::payloadPrefix)) continue;
        payloadsByDevice[entry.device_source].append(entry.content);
        allPayloads.append(entry.content);
    }
    for (auto it = payloadsByDevice.cbegin(); it != payloadsByDevice.cend(); ++it) {
        const bool opens = std::any_of(it->cbegin(), it->cend(),
                                       [&](const QString& payload) { return bool(E2ECrypto::decrypt(payload, key)); });
        m_manager.devices().noteDeviceKey(it.key(), opens);
    }
    const bool mismatch = SyncKeyMatch::keyDoesNotMatch(allPayloads, key);
    // An empty optional differs from both true and false, so the first check is recorded in any
    // case, and later ones only when the result flips.
    if (m_lastKeyCheckMismatch != mismatch) {
        m_lastKeyCheckMismatch = mismatch;
        SyncDiag::record(QStringLiteral("pair.key_check"), mismatch ? DiagLevel::warning : DiagLevel::info,
                         {{QStringLiteral("mismatch"), mismatch},
                          {QStringLiteral("devices"), qint64(payloadsByDevice.size())},
                          {QStringLiteral("unlinked"), qint64(m_manager.devices().sets().unlinked.size())}});
    }
    // With no payloads to try, nothing has been learned, so an earlier rejection is neither
    // confirmed nor lifted.
    if (mismatch)
        rejectSyncKey();
    else if (!allPayloads.isEmpty())
        noteKeyOpens();
    // Sent for unchanged results as well, but not when the method returned early because no key
    // could be loaded.
    Q_EMIT keyCheckFinished(mismatch);
}

// Marks the key without removing it from the store. The next poll takes the mark into account when
// it decides whether to ask for another key.
void PairingFlows::rejectSyncKey()
{
    // Tested before the flag is set, so repeated rejections of the same key leave one record.
    if (!m_state.keyRejected) SyncDiag::record(QStringLiteral("pair.key_rejected"), DiagLevel::warning);
    setState([](PairingState& state) { state.keyRejected = true; });
}
