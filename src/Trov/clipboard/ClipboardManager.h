#pragma once

#include "QuorrelCore/ClipboardEvent.h"
#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/Expected.h"
#include "sync/SyncServices.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class ActiveWindow;
class Attachments;
class CaptureLoop;
class DeviceRegistry;
class Incoming;
class Outgoing;
class PairingFlows;
class SyncConnection;
enum class PairingLinkError;
enum class SyncKeyStoreError;

// Where capture, sync and pairing meet. The work is done by its parts (capture loop, realtime
// connection, outgoing, incoming, attachments, device registry, pairing); each owns its piece of
// the sync state and reports changes and notices, which this object gathers into one `SyncState`.
// It is the only writer of that state and offers the verbs the widgets use; widgets only read.
// Main thread only.
class ClipboardManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isSyncEnabled READ isSyncEnabled NOTIFY isSyncEnabledChanged)
    Q_PROPERTY(QDateTime lastSyncTime READ lastSyncTime NOTIFY lastSyncTimeChanged)
public:
    ClipboardManager(const SyncServices& services, const ActiveWindow& activeWindow, QObject* parent = nullptr);
    ~ClipboardManager() override;

    // Records "app.start", starts the capture loop and the link polling and applies the sync policy.
    QCoro::Task<> start();
    void startClipboardMonitoring();

    const SyncState& state() const { return m_state; }
    StatusLine statusLine() const { return SyncStatus::statusLine(m_state); }
    QString statusMessage() const { return statusLine().text; }
    bool isConnected() const { return m_state.connection.isConnected(); }
    bool isSyncEnabled() const { return m_state.syncEnabled; }
    bool needsPairing() const { return SyncStatus::needsPairing(m_state); }
    bool syncKeyRejected() const { return m_state.pairing.keyRejected; }
    bool waitingForAllow() const { return m_state.pairing.waitingForAllow; }
    QString waitingVerificationCode() const { return m_state.pairing.waitingVerificationCode; }
    QList<DeviceLinkRequest> linkRequests() const { return m_state.pairing.linkRequests; }
    QSet<QString> connectedDevices() const { return m_state.devices.signedIn; }
    bool deviceListLoaded() const { return m_state.devices.listLoaded; }
    QSet<QString> syncingWith() const { return m_state.devices.syncingWith; }
    QSet<QString> unlinkedDevices() const { return m_state.devices.unlinked; }
    // Invalid until the first entry went out or came in.
    QDateTime lastSyncTime() const { return m_lastSyncTime; }
    std::optional<ClipboardEvent> lastEvent() const { return m_lastEvent; }
    void setLastEvent(const ClipboardEvent& event);

    // A line for the panel from outside the sync engine ("History cleared"); it shows over the
    // sync status until that changes.
    void notify(const QString& text);

    // The verbs of the Sync tab.
    void setSyncOn(bool on);
    QCoro::Task<> signOut();
    QCoro::Task<Expected<void, SyncKeyStoreError>> createKey();
    QCoro::Task<Expected<void, PairingLinkError>> joinWithLink(QString text);
    QCoro::Task<> allow(DeviceLinkRequest request);
    void resetPairing();
    QCoro::Task<> refreshDevices();
    // Local clean-up after the backend confirmed the deletion of the account.
    QCoro::Task<> accountDeleted();
    // The account is gone or its session ended: stops syncing as at a sign-out.
    void sessionEnded();

    // Content this program put on the clipboard that must not be captured as a new copy.
    void noteOwnWrite(const QString& text);

    const SyncServices& services() const { return m_services; }
    Config& config() { return m_services.config; }
    HistoryStore& history() { return m_services.history; }
    Clipboard& clipboard() { return m_services.clipboard; }
    CaptureLoop& capture() { return *m_capture; }
    Outgoing& outgoing() { return *m_outgoing; }
    Incoming& incoming() { return *m_incoming; }
    Attachments& attachments() { return *m_attachments; }
    SyncConnection& connection() { return *m_connection; }
    DeviceRegistry& devices() { return *m_devices; }
    PairingFlows& pairing() { return *m_pairing; }

Q_SIGNALS:
    void stateChanged();
    void statusMessageChanged();
    void isConnectedChanged(bool connected);
    void isSyncEnabledChanged(bool enabled);
    void lastSyncTimeChanged();
    void lastEventChanged(const ClipboardEvent& event);
    void devicesChanged();
    void pairingChanged();

private:
    void update(const std::function<void(SyncState&)>& change);
    void takeNotice(const SyncNotice& notice);
    void noteSynced();

    SyncServices m_services;
    Incoming* m_incoming;
    Attachments* m_attachments;
    Outgoing* m_outgoing;
    SyncConnection* m_connection;
    DeviceRegistry* m_devices;
    PairingFlows* m_pairing;
    CaptureLoop* m_capture;
    SyncState m_state;
    QDateTime m_lastSyncTime;
    std::optional<ClipboardEvent> m_lastEvent;
    bool m_signingOut = false;
};
