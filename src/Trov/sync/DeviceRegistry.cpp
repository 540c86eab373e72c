/*
 * Keeps this device's row in the `devices` table current and collects the names of the account's
 * other devices. A registration updates the row whose id is held in the defaults; it inserts a new
 * row when no usable id is stored or the update matched nothing. The names come from the same
 * table, or from the newest clipboard rows when that read fails. Changes to the sets pass through
 * setSets(), so listeners get one signal per real change. The coroutines hold a QPointer to the
 * registry and test it after a request, because the registry may be destroyed meanwhile.
 */
#include "DeviceRegistry.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "diag/Log.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/ClipboardEntry.h"

#include <QJsonArray>

DeviceRegistry::DeviceRegistry(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
{
}

// Compares the sets before and after the change, so a read that finds the same devices again emits
// nothing. The signal goes out after the whole change, so listeners never see it half done.
void DeviceRegistry::setSets(const std::function<void(DeviceSets&)>& change)
{
    const DeviceSets before = m_sets;
    change(m_sets);
    if (m_sets != before) Q_EMIT changed(m_sets);
}

void DeviceRegistry::noteSignedInDevices(const QSet<QString>& names)
{
    // The list is replaced, not merged, so a device that is no longer found drops out. The two key
    // sets stay as they are.
    setSets([&](DeviceSets& sets) {
        sets.signedIn = names;
        sets.listLoaded = true;
    });
}

void DeviceRegistry::noteDeviceKey(const QString& name, bool opens)
{
    // Both steps belong to one change, which keeps a name out of both sets at once. For a name in
    // `unlinked`, a call with opens = true puts it into `syncingWith` and emits once; the same
    // call again emits nothing.
    setSets([&](DeviceSets& sets) {
        (opens ? sets.syncingWith : sets.unlinked).insert(name);
        (opens ? sets.unlinked : sets.syncingWith).remove(name);
    });
}

void DeviceRegistry::clearDevices()
{
    setSets([](DeviceSets& sets) {
        sets.signedIn.clear();
        sets.syncingWith.clear();
        sets.unlinked.clear();
    });
}

void DeviceRegistry::forgetDevices()
{
    clearDevices();
    forgetRowId();
}

const DeviceRegistry::StoredRow& DeviceRegistry::storedRow() const
{
    if (!m_storedRow)
        m_storedRow = StoredRow{m_services.defaults.value(rowIdKey).toString(),
                                m_services.defaults.value(rowOwnerKey).toString()};
    return *m_storedRow;
}

void DeviceRegistry::storeRow(const QString& id, const QString& owner)
{
    // forgetRowId() passes two empty strings, which go to the defaults as undefined values, not as
    // empty text.
    auto valueOf = [](const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(text); };
    m_services.defaults.setValue(rowIdKey, valueOf(id));
    m_services.defaults.setValue(rowOwnerKey, valueOf(owner));
    // The cached copy must follow each write, since storedRow() does not read the defaults again
    // once it is filled.
    m_storedRow = StoredRow{id, owner};
}

std::optional<QUuid> DeviceRegistry::storedRowId() const
{
    const StoredRow& row = storedRow();
    if (row.id.isEmpty() || !CanonicalUuid::isValid(row.id)) return std::nullopt;
    // An id stored under another account is ignored here but not erased; the next successful
    // registration overwrites it.
    if (row.owner != m_services.auth.userId()) return std::nullopt;
    return QUuid::fromString(row.id);
}

void DeviceRegistry::forgetRowId() { storeRow({}, {}); }

QCoro::Task<> DeviceRegistry::registerOrHeartbeatDevice()
{
    QPointer<DeviceRegistry> self(this);
    if (m_services.auth.userId().isEmpty()) co_return;
    // The first caller starts the request, and callers arriving before it ends find the same
    // flight. The local copy is needed because another waiter may reset the member while this one
    // is suspended.
    if (!m_registration) m_registration.emplace(registerOrHeartbeat());
    const SharedFlight<bool> flight = *m_registration;
    co_await flight.wait();
    if (!self) co_return;
    m_registration.reset();
}

QCoro::Task<bool> DeviceRegistry::registerOrHeartbeat()
{
    QPointer<DeviceRegistry> self(this);
    const QString userId = m_services.auth.userId();
    RestClient& rest = m_services.auth.client().rest();
    if (const auto rowId = storedRowId()) {
        const QJsonObject heartbeat{
            {QStringLiteral("last_seen"), m_services.clock().toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("name"), m_services.config.deviceName()}};
        // The id is stored in upper case but compared in lower case on the server.
        const QList<RestFilter> byId{{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(*rowId)}};
        const auto updated = co_await rest.update(QStringLiteral("devices"), byId, heartbeat);
        if (!self) co_return false;
        // A failed request says nothing about the row, so the id is kept and the next call tries
        // the update again. Only a successful answer without rows leads to a new registration.
        if (!updated) {
            Trov::log(QStringLiteral("Device heartbeat failed: ") + describe(updated.error()));
            SyncDiag::record(QStringLiteral("device.heartbeat.failed"), DiagLevel::warning,
                             SyncDiag::errorFields(updated.error()));
            co_return false;
        }
        if (!updated->isEmpty()) {
            m_lastDeviceHeartbeat = m_services.clock();
            co_return true;
        }
        // The row is gone on the server: register again.
        forgetRowId();
    }
    const QJsonObject insert{{QStringLiteral("user_id"), userId},
                             {QStringLiteral("name"), m_services.config.deviceName()},
                             {QStringLiteral("platform"), QStringLiteral("linux")},
                             {QStringLiteral("push_token"), QJsonValue::Null}};
    const auto inserted = co_await rest.insert(QStringLiteral("devices"), insert, true);
    if (!self) co_return false;
    if (!inserted) {
        Trov::log(QStringLiteral("Device registration failed: ") + describe(inserted.error()));
        SyncDiag::record(QStringLiteral("device.heartbeat.failed"), DiagLevel::warning,
                         SyncDiag::errorFields(inserted.error()));
        co_return false;
    }
    const QString newId =
        inserted->isEmpty() ? QString() : inserted->first().toObject().value(QStringLiteral("id")).toString();
    const bool ok = CanonicalUuid::isValid(newId);
    // The user may have changed during the insert. The id is stored only if the account it was
    // created for is still signed in.
    if (ok && m_services.auth.userId() == userId) {
        storeRow(QUuid::fromString(newId).toString(QUuid::WithoutBraces).toUpper(), userId);
    }
    SyncDiag::record(QStringLiteral("device.registered"), DiagLevel::info, {{QStringLiteral("ok"), ok}});
    m_lastDeviceHeartbeat = m_services.clock();
    co_return ok;
}

QCoro::Task<> DeviceRegistry::fetchConnectedDevices()
{
    QPointer<DeviceRegistry> self(this);
    const QString userId = m_services.auth.userId();
    if (!m_services.config.syncEnabled() || userId.isEmpty()) co_return;
    RestSelect query;
    query.columns = QStringLiteral("name");
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), userId}};
    const auto rows = co_await m_services.auth.client().rest().select(QStringLiteral("devices"), query);
    if (!self) co_return;
    if (!rows) {
        co_await fetchConnectedDevicesFromClipboard(userId);
        co_return;
    }
    QSet<QString> names;
    for (const QJsonValue& row : *rows) names.insert(row.toObject().value(QStringLiteral("name")).toString());
    // Devices are told apart by name alone, so rows with equal names count once and this device's
    // own name is taken out.
    names.remove(m_services.config.deviceName());
    noteSignedInDevices(names);
}

QCoro::Task<> DeviceRegistry::fetchConnectedDevicesFromClipboard(QString uid)
{
    QPointer<DeviceRegistry> self(this);
    RestSelect query;
    query.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), uid}};
    query.order = QStringLiteral("created_at.desc");
    query.limit = m_services.timings.seedRowCount;
    const auto rows = co_await m_services.auth.client().rest().select(QStringLiteral("clipboard"), query);
    if (!self) co_return;
    if (!rows) {
        Trov::log(QStringLiteral("Error loading devices: ") + describe(rows.error()));
        // The list counts as loaded even after this second failure; the names known so far stay.
        setSets([](DeviceSets& sets) { sets.listLoaded = true; });
        co_return;
    }
    QList<ClipboardEntry> entries;
    QSet<QString> names;
    for (const QJsonValue& row : *rows) {
        if (const auto entry = ClipboardEntry::fromJson(row.toObject())) {
            entries.append(*entry);
            names.insert(entry->device_source);
        }
    }
    names.remove(m_services.config.deviceName());
    noteSignedInDevices(names);
    // The rows already fetched for the names serve for the key check too, which saves another
    // read.
    co_await m_manager.pairing().noteKeyMismatch(entries);
}
