/*
 * Turns each kind of error into the sentence shown to the user.
 */
#include "TrovError.h"

QString TrovError::description() const
{
    switch (m_kind) {
    case Kind::server:
        // A 401 asks for a new sign-in, since trying again would not help; another status, such as
        // 503, appears in the text.
        if (m_code == 401) return QStringLiteral("Your session expired. Sign in again.");
        return QStringLiteral("Sync could not complete (%1). Please try again.").arg(m_code);
    case Kind::notConfigured: return QStringLiteral("This build needs its Trov service configuration.");
    case Kind::signedOut: return QStringLiteral("Sign in to sync your devices.");
    case Kind::invalidResponse: return QStringLiteral("The service returned an invalid response. Try again.");
    case Kind::invalidPairing: return QStringLiteral("Scan a Trov pairing QR code or paste its pairing link.");
    case Kind::unsafeFile: return QStringLiteral("This attachment is not stored in your Trov account.");
    case Kind::emptyContent: return QStringLiteral("Add some text or a file before sending.");
    case Kind::tooLarge: return QStringLiteral("Choose a file smaller than 25 MB.");
    }
    // Each case returns, so a new kind needs its own case above.
    Q_UNREACHABLE();
}
