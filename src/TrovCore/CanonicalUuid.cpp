/*
 * Checks id text by position, 36 characters with hyphens at indexes 8, 13, 18 and 23 and hex
 * digits elsewhere, and gives it back in lower case.
 */
#include "TrovCore/CanonicalUuid.h"

namespace CanonicalUuid {

bool isValid(QStringView text)
{
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<QString> lowerCase(QStringView text)
{
    if (!isValid(text)) return std::nullopt;
    return text.toString().toLower();
}

// WithoutBraces keeps the hyphens, so the result passes isValid.
QString lowerCase(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toLower(); }

} // namespace CanonicalUuid
