#pragma once

#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/SharedFlight.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class ClipboardManager;
struct SyncServices;

// This device's row in the backend table `devices`: registered once per account, refreshed by
// heartbeats; and the sets of the user's other devices, of which it is the only writer.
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

    const DeviceSets& sets() const { return m_sets; }
    // The other devices signed in to the account, as a read of the devices table found them.
    void noteSignedInDevices(const QSet<QString>& names);
    // Moves a device between the two sets: its payloads open with this device's key or they do not.
    void noteDeviceKey(const QString& name, bool opens);
    void clearDevices();
    // Clears the sets and forgets the row id, as after the deletion of the account.
    void forgetDevices();

    // The stored row id when it belongs to the signed-in account.
    std::optional<QUuid> storedRowId() const;
    // Forgets the row id, so that the next trigger registers again.
    void forgetRowId();
    QDateTime lastDeviceHeartbeat() const { return m_lastDeviceHeartbeat; }

Q_SIGNALS:
    void changed(const DeviceSets& sets);

private:
    void setSets(const std::function<void(DeviceSets&)>& change);
    QCoro::Task<bool> registerOrHeartbeat();
    QCoro::Task<> fetchConnectedDevicesFromClipboard(QString uid);

    // The row id and its account as stored in the defaults: read from the file once, then kept
    // here as this registry writes them (the link poll asks for it every few seconds).
    struct StoredRow {
        QString id;
        QString owner;
    };
    const StoredRow& storedRow() const;
    void storeRow(const QString& id, const QString& owner);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    mutable std::optional<StoredRow> m_storedRow;
    QDateTime m_lastDeviceHeartbeat;
    std::optional<SharedFlight<bool>> m_registration;
    DeviceSets m_sets;
};
