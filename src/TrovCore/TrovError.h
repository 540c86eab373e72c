/*
 * Carries one failure as a value: a kind, plus a code and a message when the backend gave them.
 * The constructor is private, so callers build values through the named factories, read them back
 * through the accessors and get the wording from description().
 */
#pragma once

#include <QString>

// The errors of the sync and attachment paths, with the texts the user sees.
class TrovError {
public:
    enum class Kind {
        server,
        notConfigured,
        signedOut,
        invalidResponse,
        invalidPairing,
        unsafeFile,
        emptyContent,
        tooLarge
    };

    static TrovError server(int code, const QString& message) { return TrovError(Kind::server, code, message); }
    static TrovError notConfigured() { return TrovError(Kind::notConfigured); }
    static TrovError signedOut() { return TrovError(Kind::signedOut); }
    static TrovError invalidResponse() { return TrovError(Kind::invalidResponse); }
    static TrovError invalidPairing() { return TrovError(Kind::invalidPairing); }
    static TrovError unsafeFile() { return TrovError(Kind::unsafeFile); }
    static TrovError emptyContent() { return TrovError(Kind::emptyContent); }
    static TrovError tooLarge() { return TrovError(Kind::tooLarge); }

    Kind kind() const { return m_kind; }
    // Only for `server`.
    int code() const { return m_code; }
    QString message() const { return m_message; }

    QString description() const;

    // Compares kind, code and message together, so two server errors with the same code but
    // different messages are unequal.
    bool operator==(const TrovError&) const = default;

private:
    // The defaults give the kinds other than server code 0 and an empty message, so two values of
    // such a kind compare equal.
    explicit TrovError(Kind kind, int code = 0, const QString& message = {})
        : m_kind(kind)
        , m_code(code)
        , m_message(message)
    {
    }

    Kind m_kind;
    int m_code;
    QString m_message;
};
