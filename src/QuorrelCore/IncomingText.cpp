/*
 * Opens received content according to its prefix, with the sync key for one form and the
 * installation id for the other, and reports anything else as unsealed without returning its text.
 */
#include "IncomingText.h"

#include "TrovCore/E2ECrypto.h"
#include "TrovCore/LegacyPayload.h"

namespace IncomingText {

Result open(const QString& content, std::optional<QByteArrayView> syncKey, const QString& installationID)
{
    if (content.startsWith(E2ECrypto::payloadPrefix)) {
        if (!syncKey) return {Outcome::unreadable, {}};
        auto opened = E2ECrypto::decrypt(content, *syncKey);
        if (!opened) return {Outcome::unreadable, {}};
        return {Outcome::opened, *opened};
    }
    if (content.startsWith(u"ENC:")) {
        const QString opened = LegacyPayload::decrypt(content, installationID);
        // A result that still carries the prefix counts as not opened.
        if (opened.startsWith(u"ENC:")) return {Outcome::unreadable, {}};
        return {Outcome::opened, opened};
    }
    return {Outcome::unsealed, {}};
}

} // namespace IncomingText
