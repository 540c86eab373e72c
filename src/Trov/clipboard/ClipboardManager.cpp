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

#include "QuorrelCore/SyncKeyStoring.h"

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
    , m_isSyncEnabled(services.config.syncEnabled())
{
    connect(&m_services.auth, &AuthService::userIdChanged, this, [this]() {
        // Deleting the account signs out too; its own clean-up has already run then.
        if (m_services.auth.userId().isEmpty()) {
            if (!m_services.auth.isDeletingAccount()) m_connection->handleSignedOut();
        } else {
            m_pairing->applySyncPolicy();
        }
    });
    connect(&m_services.config, &Config::syncSettingsDidChange, this,
            [this, wasOn = m_services.config.syncEnabled()]() mutable {
                const bool on = m_services.config.syncEnabled();
                if (on == wasOn) return;
                wasOn = on;
                if (on)
                    m_pairing->applySyncPolicy();
                else
                    m_connection->stopSync();
            });
}

ClipboardManager::~ClipboardManager()
{
    // The parts write into this object's state; they go before it does.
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

void ClipboardManager::setStatusMessage(const QString& message)
{
    if (m_statusMessage == message) return;
    m_statusMessage = message;
    Q_EMIT statusMessageChanged();
}

void ClipboardManager::setConnected(bool connected)
{
    if (m_isConnected == connected) return;
    m_isConnected = connected;
    Q_EMIT isConnectedChanged(connected);
}

void ClipboardManager::setSyncEnabled(bool enabled)
{
    if (m_isSyncEnabled == enabled) return;
    m_isSyncEnabled = enabled;
    Q_EMIT isSyncEnabledChanged(enabled);
}

void ClipboardManager::setLastSyncTime(const QDateTime& time)
{
    m_lastSyncTime = time;
    Q_EMIT lastSyncTimeChanged();
}

void ClipboardManager::setLastEvent(const ClipboardEvent& event)
{
    m_lastEvent = event;
    Q_EMIT lastEventChanged(event);
}

void ClipboardManager::setConnectedDevices(const QSet<QString>& names)
{
    if (m_connectedDevices == names) return;
    m_connectedDevices = names;
    Q_EMIT connectedDevicesChanged();
}

void ClipboardManager::setDeviceListLoaded(bool loaded)
{
    if (m_deviceListLoaded == loaded) return;
    m_deviceListLoaded = loaded;
    Q_EMIT deviceListLoadedChanged();
}

void ClipboardManager::noteDeviceKey(const QString& name, bool opens)
{
    QSet<QString>& joined = opens ? m_syncingWith : m_unlinkedDevices;
    QSet<QString>& left = opens ? m_unlinkedDevices : m_syncingWith;
    if (!joined.contains(name)) {
        joined.insert(name);
        Q_EMIT opens ? syncingWithChanged() : unlinkedDevicesChanged();
    }
    if (left.remove(name)) Q_EMIT opens ? unlinkedDevicesChanged() : syncingWithChanged();
}

void ClipboardManager::clearDeviceSets()
{
    if (!m_syncingWith.isEmpty()) {
        m_syncingWith.clear();
        Q_EMIT syncingWithChanged();
    }
    if (!m_unlinkedDevices.isEmpty()) {
        m_unlinkedDevices.clear();
        Q_EMIT unlinkedDevicesChanged();
    }
}

void ClipboardManager::setLinkRequests(const QList<DeviceLinkRequest>& requests)
{
    if (m_linkRequests == requests) return;
    m_linkRequests = requests;
    Q_EMIT linkRequestsChanged();
}

void ClipboardManager::setWaitingForAllow(bool waiting)
{
    if (m_waitingForAllow == waiting) return;
    m_waitingForAllow = waiting;
    Q_EMIT waitingForAllowChanged();
}

void ClipboardManager::setWaitingVerificationCode(const QString& code)
{
    if (m_waitingVerificationCode == code) return;
    m_waitingVerificationCode = code;
    Q_EMIT waitingVerificationCodeChanged();
}

void ClipboardManager::setSyncKeyRejected(bool rejected)
{
    if (m_syncKeyRejected == rejected) return;
    m_syncKeyRejected = rejected;
    Q_EMIT syncKeyRejectedChanged();
}

void ClipboardManager::setNeedsPairing(bool needs)
{
    if (m_needsPairing == needs) return;
    m_needsPairing = needs;
    Q_EMIT needsPairingChanged();
}

void ClipboardManager::noteOwnWrite(const QString& text)
{
    m_capture->setLastClipboardContent(text);
    m_capture->setLastClipboardChangeCount(m_services.clipboard.changeCount());
}
