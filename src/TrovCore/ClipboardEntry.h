#pragma once

#include "TrovCore/E2ECrypto.h"
#include "TrovCore/Expected.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One clipboard item as it travels between the user's devices, in the app and the standalone
// client alike: a row of the table `clipboard` and the record of its insert notifications
// (`toJson`) and, reduced, the broadcast payload (`entryPayload`). `content` is always a sealed
// payload.
struct ClipboardEntry {
    std::optional<QUuid> id;
    QString user_id;
    QString content;
    QString content_type;
    QString device_source;
    std::optional<QString> file_url;
    std::optional<QString> file_name;
    std::optional<qint64> file_size;
    std::optional<QDateTime> created_at;
    std::optional<QString> otp_sender;

    bool operator==(const ClipboardEntry&) const = default;

    // `created_at`; the distant past when absent.
    QDateTime date() const;
    // Opens `content` ("ENC2:" payload) with the sync key.
    Expected<QString, E2ECryptoError> plaintext(QByteArrayView key) const;

    // Absent optional fields are left out, never written as null; `id` in upper case.
    QJsonObject toJson() const;
    // Nothing when a required text field is missing or not text, an optional field has the
    // wrong type, `id` is not a UUID, `file_size` is not an integer or `created_at` cannot be read.
    static std::optional<ClipboardEntry> fromJson(const QJsonObject& object);
};

// The broadcast payload: id (a fresh random one when the entry has none), the four required
// fields and the file fields that are present; never created_at or otp_sender.
QJsonObject entryPayload(const ClipboardEntry& entry);
