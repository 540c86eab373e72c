#pragma once

#include "TrovCore/E2ECrypto.h"
#include "TrovCore/Expected.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// A row of the table `clipboard` as the standalone client reads and writes it.
struct SyncEntry {
    QUuid id;
    QString user_id;
    QString content;
    QString content_type;
    QString device_source;
    std::optional<QString> file_url;
    std::optional<QString> file_name;
    std::optional<qint64> file_size;
    std::optional<QString> created_at;

    // `created_at` as a date; the distant past when absent or unreadable.
    QDateTime date() const;
    // Opens `content` ("ENC2:" payload) with the sync key.
    Expected<QString, E2ECryptoError> plaintext(QByteArrayView key) const;

    // Absent optional fields are left out; `id` in lower case.
    QJsonObject toJson() const;
    static std::optional<SyncEntry> fromJson(const QJsonObject& object);
    bool operator==(const SyncEntry&) const = default;
};
