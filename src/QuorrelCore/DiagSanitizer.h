#pragma once

#include "DiagEvent.h"

#include <QMetaEnum>
#include <QString>

#include <optional>

// Keeps clipboard content, credentials, addresses, paths and personal identifiers out of
// diagnostic fields and local log lines. All functions are pure and callable from any thread.
namespace DiagSanitizer {

inline constexpr int maxStringLength = 256;
inline constexpr int maxHTTPMessageLength = 160;
inline constexpr int maxInputLength = 4096;
inline const QString redacted = QStringLiteral("[redacted]");

// For field values and uploaded messages: control characters become spaces, secrets,
// identifiers and runs of four or more digits are replaced; at most `maxLength` characters.
QString scrub(const QString& text, int maxLength);
// For local log lines: secrets and identifiers replaced, nothing else changed.
QString scrubLocal(const QString& text);
// The trimmed code when it has the shape of a short machine-readable code and holds nothing
// the scrubber would replace.
std::optional<QString> errorCode(const std::optional<QString>& code);
// Valid keys only (the first 24 in ascending order), strings scrubbed, doubles finite.
DiagFields sanitize(const DiagFields& fields);

// First `count` user-perceived characters (grapheme clusters) of `text`.
QString firstCharacters(const QString& text, int count);

} // namespace DiagSanitizer

// What the diagnostics know about an error: its type, a domain and an integer code.
struct DiagError {
    QString type;   // unqualified type name
    QString domain; // e.g. the qualified enumeration name, or "POSIX"
    qint64 code = 0;

    // An error enumeration registered with Q_ENUM / Q_ENUM_NS: the domain is its qualified
    // name, the code the zero-based position of the case.
    template <typename E>
    static DiagError fromEnum(E value)
    {
        const QMetaEnum meta = QMetaEnum::fromType<E>();
        DiagError error;
        error.type = QString::fromLatin1(meta.enumName());
        const QString scope = QString::fromLatin1(meta.scope());
        error.domain = scope.isEmpty() ? error.type : scope + QStringLiteral("::") + error.type;
        for (int index = 0; index < meta.keyCount(); ++index) {
            if (meta.value(index) == static_cast<int>(value)) {
                error.code = index;
                break;
            }
        }
        return error;
    }
};

namespace DiagErrorFields {
// "err_type", "err_domain" and, when acceptable, "err_code".
DiagFields fields(const DiagError& error);
// "Type domain code" for local log lines.
QString shortDescription(const DiagError& error);
// "err_code" and/or "err_msg" from a JSON error body of a server response.
DiagFields httpBodyFields(const std::optional<QByteArray>& body);
} // namespace DiagErrorFields
