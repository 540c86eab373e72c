#pragma once

#include "QuorrelCore/ClipboardEvent.h"
#include "QuorrelCore/sync/Pairing.h"
#include "sync/SyncServices.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class ActiveWindow;
class Attachments;
class CaptureLoop;
class DeviceRegistry;
class Incoming;
class Outgoing;
class PairingFlows;
class SyncConnection;

// Where capture, sync and pairing meet. Owns the state the panel and the tray icon show; the
// work is done by its parts (capture loop, realtime connection, outgoing, incoming, attachments, device
// registry, pairing), which write that state through the setters below. Main thread only.
class ClipboardManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isSyncEnabled READ isSyncEnabled NOTIFY isSyncEnabledChanged)
    Q_PROPERTY(QDateTime lastSyncTime READ lastSyncTime NOTIFY lastSyncTimeChanged)
    Q_PROPERTY(QSet<QString> connectedDevices READ connectedDevices NOTIFY connectedDevicesChanged)
    Q_PROPERTY(bool deviceListLoaded READ deviceListLoaded NOTIFY deviceListLoadedChanged)
    Q_PROPERTY(QSet<QString> syncingWith READ syncingWith NOTIFY syncingWithChanged)
    Q_PROPERTY(QSet<QString> unlinkedDevices READ unlinkedDevices NOTIFY unlinkedDevicesChanged)
    Q_PROPERTY(QList<DeviceLinkRequest> linkRequests READ linkRequests NOTIFY linkRequestsChanged)
    Q_PROPERTY(bool waitingForAllow READ waitingForAllow NOTIFY waitingForAllowChanged)
    Q_PROPERTY(QString waitingVerificationCode READ waitingVerificationCode NOTIFY waitingVerificationCodeChanged)
    Q_PROPERTY(bool syncKeyRejected READ syncKeyRejected NOTIFY syncKeyRejectedChanged)
    Q_PROPERTY(bool needsPairing READ needsPairing NOTIFY needsPairingChanged)
public:
    ClipboardManager(const SyncServices& services, const ActiveWindow& activeWindow, QObject* parent = nullptr);
    ~ClipboardManager() override;

    // Records "app.start", starts the capture loop and the link polling and applies the sync policy.
    QCoro::Task<> start();
    void startClipboardMonitoring();

    QString statusMessage() const { return m_statusMessage; }
    void setStatusMessage(const QString& message);
    bool isConnected() const { return m_isConnected; }
    void setConnected(bool connected);
    bool isSyncEnabled() const { return m_isSyncEnabled; }
    void setSyncEnabled(bool enabled);
    // Invalid until the first entry went out or came in.
    QDateTime lastSyncTime() const { return m_lastSyncTime; }
    void setLastSyncTime(const QDateTime& time);
    std::optional<ClipboardEvent> lastEvent() const { return m_lastEvent; }
    void setLastEvent(const ClipboardEvent& event);
    QSet<QString> connectedDevices() const { return m_connectedDevices; }
    void setConnectedDevices(const QSet<QString>& names);
    bool deviceListLoaded() const { return m_deviceListLoaded; }
    void setDeviceListLoaded(bool loaded);
    QSet<QString> syncingWith() const { return m_syncingWith; }
    QSet<QString> unlinkedDevices() const { return m_unlinkedDevices; }
    // Moves a device between the two sets: its payloads open with this device's key or they do not.
    void noteDeviceKey(const QString& name, bool opens);
    void clearDeviceSets();
    QList<DeviceLinkRequest> linkRequests() const { return m_linkRequests; }
    void setLinkRequests(const QList<DeviceLinkRequest>& requests);
    bool waitingForAllow() const { return m_waitingForAllow; }
    void setWaitingForAllow(bool waiting);
    // The code the other device shows beside this one's request ("123 456"); empty when not waiting.
    QString waitingVerificationCode() const { return m_waitingVerificationCode; }
    void setWaitingVerificationCode(const QString& code);
    bool syncKeyRejected() const { return m_syncKeyRejected; }
    void setSyncKeyRejected(bool rejected);
    bool needsPairing() const { return m_needsPairing; }
    void setNeedsPairing(bool needs);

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
    void statusMessageChanged();
    void isConnectedChanged(bool connected);
    void isSyncEnabledChanged(bool enabled);
    void lastSyncTimeChanged();
    void lastEventChanged(const ClipboardEvent& event);
    void connectedDevicesChanged();
    void deviceListLoadedChanged();
    void syncingWithChanged();
    void unlinkedDevicesChanged();
    void linkRequestsChanged();
    void waitingForAllowChanged();
    void waitingVerificationCodeChanged();
    void syncKeyRejectedChanged();
    void needsPairingChanged();

private:
    SyncServices m_services;
    Incoming* m_incoming;
    Attachments* m_attachments;
    Outgoing* m_outgoing;
    SyncConnection* m_connection;
    DeviceRegistry* m_devices;
    PairingFlows* m_pairing;
    CaptureLoop* m_capture;
    QString m_statusMessage = QStringLiteral("Starting...");
    bool m_isConnected = false;
    bool m_isSyncEnabled = false;
    QDateTime m_lastSyncTime;
    std::optional<ClipboardEvent> m_lastEvent;
    QSet<QString> m_connectedDevices;
    bool m_deviceListLoaded = false;
    QSet<QString> m_syncingWith;
    QSet<QString> m_unlinkedDevices;
    QList<DeviceLinkRequest> m_linkRequests;
    bool m_waitingForAllow = false;
    QString m_waitingVerificationCode;
    bool m_syncKeyRejected = false;
    bool m_needsPairing = false;
};
