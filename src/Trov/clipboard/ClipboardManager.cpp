/*
 * Builds the sync parts, gathers their reports into one SyncState and passes the user's requests
 * on to them. Reports from pairing, devices and connection go through update(), which settles the
 * new state and emits signals only for what differs. Notices go through takeNotice(), and finished
 * transfers set the last sync time and event. Changes of the account or the sync setting arrive as
 * signals and make the manager apply the sync policy or stop the connection. Coroutines that touch
 * members after an await check a QPointer first.
 */
#include "ClipboardManager.h"

#include "account/AuthService.h"
#include "clipboard/CaptureLoop.h"
#include "diag/DiagLog.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "sync/Attachments.h"
#include "sync/DeviceRegistry.h"
#include "sync/Incoming.h"
#include "sync/Outgoing.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"
#include "sync/SyncDiag.h"

#include "QuorrelCore/SyncKeyStoring.h"

#include <QCoroSignal>

// Members are initialised in the order of their declaration, so m_services must stay declared
// before the parts and m_outgoing before m_capture, which receives a reference to it. The parts
// get *this while it is still being built.
ClipboardManager::ClipboardManager(const SyncServices& services, const ActiveWindow& activeWindow, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_incoming(new Incoming(*this, m_services, this))
    , m_attachments(new Attachments(*this, m_services, this))
    , m_outgoing(new Outgoing(*this, m_services, this))
    , m_connection(new SyncConnection(*this, m_services, this))
    , m_devices(new DeviceRegistry(*this, m_services, this))
    , m_pairing(new PairingFlows(*this, m_services, this))
    , m_capture(new CaptureLoop(services.config, services.history, services.clipboard, activeWindow, *m_outgoing, this))
{
    // Written directly instead of through update(): no observer can be connected yet, so there is
    // no change to announce.
    m_state.syncEnabled = services.config.syncEnabled();
    m_state.signedIn = !services.auth.userId().isEmpty();

    connect(m_pairing, &PairingFlows::changed, this,
            [this](const PairingState& pairing) { update([&](SyncState& s) { s.pairing = pairing; }); });
    connect(m_devices, &DeviceRegistry::changed, this,
            [this](const DeviceSets& devices) { update([&](SyncState& s) { s.devices = devices; }); });
    connect(m_connection, &SyncConnection::changed, this,
            [this](const ConnectionState& connection) { update([&](SyncState& s) { s.connection = connection; }); });
    connect(m_pairing, &PairingFlows::notice, this, &ClipboardManager::takeNotice);
    connect(m_connection, &SyncConnection::notice, this, &ClipboardManager::takeNotice);
    connect(m_incoming, &Incoming::notice, this, &ClipboardManager::takeNotice);
    connect(m_outgoing, &Outgoing::notice, this, &ClipboardManager::takeNotice);
    connect(m_attachments, &Attachments::notice, this, &ClipboardManager::takeNotice);
    // Without an event only the sync time moves on; the last event stays as it was.
    connect(m_incoming, &Incoming::synced, this, [this](const std::optional<ClipboardEvent>& event) {
        noteSynced();
        if (event) setLastEvent(*event);
    });
    connect(m_outgoing, &Outgoing::synced, this, [this](const ClipboardEvent& event) {
        noteSynced();
        setLastEvent(event);
    });

    connect(&m_services.auth, &AuthService::userIdChanged, this, [this]() {
        const bool signedIn = !m_services.auth.userId().isEmpty();
        // The state is brought up to date first, so it already says signed in when the sync policy
        // is applied.
        update([&](SyncState& s) { s.signedIn = signedIn; });
        if (signedIn) {
            m_pairing->applySyncPolicy();
            return;
        }
        // A sign-out through signOut() has torn down already; deleting the account runs its own clean-up.
        if (!m_signingOut && !m_services.auth.isDeletingAccount()) m_connection->handleSignedOut();
    });
    connect(&m_services.config, &Config::syncSettingsDidChange, this, [this]() {
        const bool on = m_services.config.syncEnabled();
        // The signal can arrive without a change of this switch; returning here avoids applying
        // the policy or stopping the connection again.
        if (on == m_state.syncEnabled) return;
        update([&](SyncState& s) { s.syncEnabled = on; });
        if (on)
            m_pairing->applySyncPolicy();
        else
            m_connection->stopSync();
    });
}

// Left to QObject, the children would be deleted only after m_state and m_services are destroyed.
// The order is the reverse of construction, so the capture loop goes before the Outgoing it refers
// to.
ClipboardManager::~ClipboardManager()
{
    // The parts report into this object; they go before it does.
    delete m_capture;
    delete m_pairing;
    delete m_devices;
    delete m_connection;
    delete m_outgoing;
    delete m_attachments;
    delete m_incoming;
}

QCoro::Task<> ClipboardManager::start()
{
    QPointer<ClipboardManager> self(this);
    // The result is used only for the "paired" field below, but monitoring and link polling wait
    // until the load has ended. A failed load and a missing key both count as not paired.
    const auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return;
    DiagLog::engine().submit(QStringLiteral("app.start"), DiagLevel::info, std::nullopt,
                             {{QStringLiteral("version"), DiagLog::appVersion()},
                              {QStringLiteral("os"), DiagLog::osVersion()},
                              {QStringLiteral("sync_enabled"), m_services.config.syncEnabled()},
                              {QStringLiteral("signed_in"), !m_services.auth.userId().isEmpty()},
                              {QStringLiteral("paired"), stored && stored->has_value()}});
    startClipboardMonitoring();
    m_pairing->startLinkPolling();
    co_await m_pairing->applySyncPolicy();
}

void ClipboardManager::startClipboardMonitoring() { m_capture->startClipboardMonitoring(); }

// Applies the change to a copy, lets SyncStatus::settled() adjust it against the old state, and
// stores the result before any signal goes out, so slots read the new state. A change that settles
// back to the old state emits nothing.
void ClipboardManager::update(const std::function<void(SyncState&)>& change)
{
    const SyncState before = m_state;
    SyncState after = before;
    change(after);
    m_state = SyncStatus::settled(before, std::move(after));
    if (m_state == before) return;
    if (m_state.pairing != before.pairing) Q_EMIT pairingChanged();
    if (m_state.devices != before.devices) Q_EMIT devicesChanged();
    if (m_state.connection.isConnected() != before.connection.isConnected()) Q_EMIT isConnectedChanged(isConnected());
    if (m_state.syncEnabled != before.syncEnabled) Q_EMIT isSyncEnabledChanged(m_state.syncEnabled);
    // The status line is derived from the whole state, so the two lines are compared instead of
    // single fields. stateChanged() follows the narrower signals.
    if (SyncStatus::statusLine(m_state) != SyncStatus::statusLine(before)) Q_EMIT statusMessageChanged();
    Q_EMIT stateChanged();
}

void ClipboardManager::takeNotice(const SyncNotice& notice)
{
    // The same text again is news again (another "Received from Desk A").
    if (m_state.notice == notice) {
        Q_EMIT statusMessageChanged();
        return;
    }
    update([&](SyncState& s) { s.notice = notice; });
}

void ClipboardManager::notify(const QString& text) { takeNotice({text, StatusTone::neutral, SyncNotice::Scope::app}); }

void ClipboardManager::noteSynced()
{
    m_lastSyncTime = m_services.clock();
    Q_EMIT lastSyncTimeChanged();
}

void ClipboardManager::setLastEvent(const ClipboardEvent& event)
{
    m_lastEvent = event;
    Q_EMIT lastEventChanged(event);
}

// Does not touch m_state itself; that follows when the configuration reports the change.
void ClipboardManager::setSyncOn(bool on)
{
    // The manager follows the setting: it applies the sync policy or stops syncing.
    m_services.config.setSyncEnabled(on);
}

QCoro::Task<> ClipboardManager::signOut()
{
    QPointer<ClipboardManager> self(this);
    // Set before the await, because userIdChanged can arrive during it and its handler would
    // otherwise call handleSignedOut() a second time.
    m_signingOut = true;
    m_connection->handleSignedOut();
    co_await m_services.auth.signOut();
    if (self) m_signingOut = false;
}

void ClipboardManager::sessionEnded() { m_connection->handleSignedOut(); }

QCoro::Task<Expected<void, SyncKeyStoreError>> ClipboardManager::createKey() { return m_pairing->createSyncKey(); }

QCoro::Task<Expected<void, PairingLinkError>> ClipboardManager::joinWithLink(QString text)
{
    return m_pairing->joinWithPairingLink(std::move(text));
}

QCoro::Task<> ClipboardManager::allow(DeviceLinkRequest request) { return m_pairing->allowLink(std::move(request)); }

void ClipboardManager::resetPairing() { m_pairing->resetPairing(); }

QCoro::Task<> ClipboardManager::refreshDevices()
{
    // This method is not a coroutine, so it needs a task to return even with nothing to fetch: the
    // lambda supplies one that has already finished. It captures nothing, so the task does not
    // depend on the temporary lambda.
    if (!m_state.syncEnabled || !m_state.signedIn) return []() -> QCoro::Task<> { co_return; }();
    return m_devices->fetchConnectedDevices();
}

// Stops the realtime connection first, then forgets the devices and the key. The userIdChanged
// handler leaves out its own teardown while the account is being deleted, so this clean-up has to
// do it.
QCoro::Task<> ClipboardManager::accountDeleted()
{
    QPointer<ClipboardManager> self(this);
    SyncDiag::record(QStringLiteral("auth.account_deleted"), DiagLevel::info);
    m_connection->teardownRealtime();
    m_devices->forgetDevices();
    co_await m_pairing->forgetKey();
    if (!self) co_return;
    // The session ends right after this clean-up; the notice goes over the signed-out line.
    if (m_state.signedIn) co_await qCoro(&m_services.auth, &AuthService::userIdChanged, std::chrono::seconds(10));
    // The wait ends with the signal or after ten seconds. It is skipped when the state already
    // says signed out, since the awaited signal would then have passed.
    if (!self) co_return;
    notify(QStringLiteral("Account deleted"));
}

// Call this after the write, because it stores the counter as it stands now. If the write moved it
// from 41 to 42, storing 42 makes the next poll see no change. The text is a second guard: should
// the counter move again with the same text, the pass treats it as a repeat.
void ClipboardManager::noteOwnWrite(const QString& text)
{
    m_capture->setLastClipboardContent(text);
    m_capture->setLastClipboardChangeCount(m_services.clipboard.changeCount());
}
