#pragma once

#include "TrovCore/SharedFlight.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

class ClipboardManager;
struct SyncServices;

// This device's row in the backend table `devices`: registered once per account, refreshed by
// heartbeats, and the list of the user's other devices.
class DeviceRegistry : public QObject {
    Q_OBJECT
public:
    static inline const QString rowIdKey = QStringLiteral("quorrel.device_row_id");
    // The account the stored row id belongs to; a row id of another account is not used.
    static inline const QString rowOwnerKey = QStringLiteral("quorrel.device_row_user");

    DeviceRegistry(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);

    // Registers the device or refreshes its row; never fails to the caller. One runs at a time;
    // a call while one runs waits for it.
    QCoro::Task<> registerOrHeartbeatDevice();
    QCoro::Task<> fetchConnectedDevices();
    // Local clean-up after the backend confirmed the deletion of the account.
    QCoro::Task<> handleAccountDeleted();

    // The stored row id when it belongs to the signed-in account.
    std::optional<QUuid> storedRowId() const;
    // Forgets the row id, so that the next trigger registers again.
    void forgetRowId();
    QDateTime lastDeviceHeartbeat() const { return m_lastDeviceHeartbeat; }

private:
    QCoro::Task<bool> registerOrHeartbeat();
    QCoro::Task<> fetchConnectedDevicesFromClipboard(QString uid);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    QDateTime m_lastDeviceHeartbeat;
    std::optional<SharedFlight<bool>> m_registration;
};
