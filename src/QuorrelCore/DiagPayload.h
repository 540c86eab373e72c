#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The device block of an upload. Limits are applied on creation.
struct DiagDevice {
    QString install_id;
    QString platform;
    QString app_version;
    QString app_build;
    QString os_version;
    QString model;
    QString name;

    static DiagDevice make(const QString& installID, const QString& platform, const QString& appVersion,
                           const QString& appBuild, const QString& osVersion, const QString& model,
                           const QString& name);
    // Compact JSON, keys sorted, "/" not escaped.
    QByteArray json() const;
};

namespace DiagPayload {
inline constexpr int maxEvents = 300;
// {"v":1,"batch_id":…,"sent_at":…,"device":{…},"events":[…]} with the event lines copied byte
// for byte; lines that are not JSON objects are skipped. Absent when no line is usable.
std::optional<QByteArray> body(const QString& batchID, qint64 sentAt, const DiagDevice& device,
                               const QList<QByteArray>& events);
} // namespace DiagPayload
