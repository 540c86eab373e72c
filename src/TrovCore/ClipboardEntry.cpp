/*
 * Converts clipboard entries to and from JSON and opens their sealed content. Reading goes through
 * textField, which sorts a field into absent, present or wrong type; the required and optional
 * readers on top of it differ in whether absence is accepted. fromJson fills one entry and gives
 * up at the first bad field, so a half-read entry is not returned. toJson and entryPayload share
 * uuidText and putFileFields, which keeps ids and file fields alike in both forms.
 */
#include "ClipboardEntry.h"

#include "Timestamp.h"

#include <QJsonValue>
#include <QTimeZone>

namespace {

// QUuid writes lower-case hex. Ids leave here in upper case, unlike those from
// CanonicalUuid::lowerCase, so comparing the two as text needs one case first.
QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

void putFileFields(QJsonObject& object, const ClipboardEntry& entry)
{
    if (entry.file_url) object.insert(QStringLiteral("file_url"), *entry.file_url);
    if (entry.file_name) object.insert(QStringLiteral("file_name"), *entry.file_name);
    if (entry.file_size) object.insert(QStringLiteral("file_size"), *entry.file_size);
}

// A present field must be of the expected type; missing and null both count as absent.
enum class Presence { absent, present, wrongType };

// `out` is written only when the result is present; an empty string counts as present.
Presence textField(const QJsonObject& object, const QString& key, QString& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return Presence::absent;
    if (!value.isString()) return Presence::wrongType;
    out = value.toString();
    return Presence::present;
}

bool readOptionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    QString text;
    const Presence presence = textField(object, key, text);
    if (presence == Presence::present) out = text;
    return presence != Presence::wrongType;
}

bool readRequiredText(const QJsonObject& object, const QString& key, QString& out)
{
    return textField(object, key, out) == Presence::present;
}

} // namespace

QDateTime ClipboardEntry::date() const
{
    // Midnight UTC on 1 January of year 1, so undated entries sort as the oldest.
    return created_at.value_or(QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc()));
}

Expected<QString, E2ECryptoError> ClipboardEntry::plaintext(QByteArrayView key) const
{
    // The key length is checked first, so a key of the wrong size is reported even when the
    // content lacks the prefix.
    if (key.size() != E2ECrypto::keyByteCount) return E2ECryptoError::invalidKey;
    if (!content.startsWith(E2ECrypto::payloadPrefix)) return E2ECryptoError::invalidCiphertext;
    return E2ECrypto::decrypt(content, key);
}

QJsonObject ClipboardEntry::toJson() const
{
    QJsonObject object;
    if (id) object.insert(QStringLiteral("id"), uuidText(*id));
    object.insert(QStringLiteral("user_id"), user_id);
    object.insert(QStringLiteral("content"), content);
    object.insert(QStringLiteral("content_type"), content_type);
    object.insert(QStringLiteral("device_source"), device_source);
    putFileFields(object, *this);
    // Converting to UTC first makes the text end in Z, whatever offset the value carried.
    if (created_at) object.insert(QStringLiteral("created_at"), created_at->toUTC().toString(Qt::ISODateWithMs));
    if (otp_sender) object.insert(QStringLiteral("otp_sender"), *otp_sender);
    return object;
}

std::optional<ClipboardEntry> ClipboardEntry::fromJson(const QJsonObject& object)
{
    ClipboardEntry entry;
    if (!readRequiredText(object, QStringLiteral("user_id"), entry.user_id)
        || !readRequiredText(object, QStringLiteral("content"), entry.content)
        || !readRequiredText(object, QStringLiteral("content_type"), entry.content_type)
        || !readRequiredText(object, QStringLiteral("device_source"), entry.device_source))
        return std::nullopt;

    std::optional<QString> idText;
    std::optional<QString> createdText;
    if (!readOptionalText(object, QStringLiteral("id"), idText)
        || !readOptionalText(object, QStringLiteral("file_url"), entry.file_url)
        || !readOptionalText(object, QStringLiteral("file_name"), entry.file_name)
        || !readOptionalText(object, QStringLiteral("created_at"), createdText)
        || !readOptionalText(object, QStringLiteral("otp_sender"), entry.otp_sender))
        return std::nullopt;

    if (idText) {
        const QUuid id = QUuid::fromString(*idText);
        // QUuid::fromString gives the null id for text it cannot read, so a null result is
        // accepted only when the text spells the null id itself. The length test turns away other
        // spellings, such as the 38-character form in braces.
        if (idText->size() != 36 || (id.isNull() && *idText != QStringLiteral("00000000-0000-0000-0000-000000000000")))
            return std::nullopt;
        entry.id = id;
    }
    if (createdText) {
        entry.created_at = Timestamp::parse(*createdText);
        if (!entry.created_at) return std::nullopt;
    }
    const QJsonValue size = object.value(QStringLiteral("file_size"));
    // For 1.5 the two calls give their fallbacks, 0 and 1, and the mismatch rejects the entry; for
    // 7 both give 7. Negative integers pass.
    if (!size.isUndefined() && !size.isNull()) {
        // toInteger gives its fallback for anything that is not an exact 64-bit integer.
        if (!size.isDouble() || size.toInteger(0) != size.toInteger(1)) return std::nullopt;
        entry.file_size = size.toInteger();
    }
    return entry;
}

QJsonObject entryPayload(const ClipboardEntry& entry)
{
    QJsonObject object;
    // A generated id exists only in this payload. The entry is not changed, so two calls for the
    // same entry without an id give two different ids.
    object.insert(QStringLiteral("id"), uuidText(entry.id ? *entry.id : QUuid::createUuid()));
    object.insert(QStringLiteral("user_id"), entry.user_id);
    object.insert(QStringLiteral("content"), entry.content);
    object.insert(QStringLiteral("content_type"), entry.content_type);
    object.insert(QStringLiteral("device_source"), entry.device_source);
    putFileFields(object, entry);
    return object;
}
