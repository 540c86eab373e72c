/*
 * Converts clipboard rows between JSON and a typed record, and opens their encrypted content.
 * Reading is strict: one field of the wrong type rejects the whole row, while writing leaves out
 * optional fields that are not set. The timestamp stays as the text that was received and is
 * parsed only when a date is asked for.
 */
#include "TrovCore/SyncEntry.h"

#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/Timestamp.h"

QDateTime SyncEntry::date() const
{
    if (created_at) {
        if (auto parsed = Timestamp::parse(*created_at)) return *parsed;
    }
    // Year 1 sorts before any real entry, so rows without a readable time end up last in a
    // newest-first list.
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

Expected<QString, E2ECryptoError> SyncEntry::plaintext(QByteArrayView key) const
{
    // Key length and prefix are checked first, so a wrong key and content that was never sealed
    // give different errors and neither reaches decryption.
    if (key.size() != E2ECrypto::keyByteCount) return E2ECryptoError::invalidKey;
    if (!content.startsWith(E2ECrypto::payloadPrefix)) return E2ECryptoError::invalidCiphertext;
    return E2ECrypto::decrypt(content, key);
}

QJsonObject SyncEntry::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), CanonicalUuid::lowerCase(id)},
                       {QStringLiteral("user_id"), user_id},
                       {QStringLiteral("content"), content},
                       {QStringLiteral("content_type"), content_type},
                       {QStringLiteral("device_source"), device_source}};
    if (file_url) object.insert(QStringLiteral("file_url"), *file_url);
    if (file_name) object.insert(QStringLiteral("file_name"), *file_name);
    if (file_size) object.insert(QStringLiteral("file_size"), *file_size);
    if (created_at) object.insert(QStringLiteral("created_at"), *created_at);
    return object;
}

std::optional<SyncEntry> SyncEntry::fromJson(const QJsonObject& object)
{
    const QString id = object.value(QStringLiteral("id")).toString();
    if (!CanonicalUuid::isValid(id)) return std::nullopt;
    SyncEntry entry;
    entry.id = QUuid::fromString(id);
    const auto required = [&object](const char* key, QString& out) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString()) return false;
        out = value.toString();
        return true;
    };
    if (!required("user_id", entry.user_id) || !required("content", entry.content)
        || !required("content_type", entry.content_type) || !required("device_source", entry.device_source))
        return std::nullopt;
    // Null and a missing key both leave the field unset; a number or an object makes the row
    // invalid.
    const auto optionalText = [&object](const char* key, std::optional<QString>& out) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString()) out = value.toString();
        return value.isString() || value.isNull() || value.isUndefined();
    };
    if (!optionalText("file_url", entry.file_url) || !optionalText("file_name", entry.file_name)
        || !optionalText("created_at", entry.created_at))
        return std::nullopt;
    const QJsonValue size = object.value(QStringLiteral("file_size"));
    // 12.5 gives 0 and then 1, so it is refused; 12 gives 12 both times and is kept.
    if (size.isDouble()) {
        // toInteger gives its fallback for anything that is not an exact 64-bit integer.
        if (size.toInteger(0) != size.toInteger(1)) return std::nullopt;
        entry.file_size = size.toInteger();
    } else if (!size.isNull() && !size.isUndefined()) {
        return std::nullopt;
    }
    return entry;
}
