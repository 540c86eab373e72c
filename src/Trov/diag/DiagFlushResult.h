/*
 * Pairs the outcome of a flush with the number of accepted batches and turns both into a sentence
 * for the user.
 */
#pragma once

#include <QString>

// The outcome of a diagnostics flush, with the text the settings view shows.
struct DiagFlushResult {
    // `busy` means an upload of this worker is still running, `serverBusy` that the server's pause
    // holds, and `waiting` that the flush policy wants a later attempt.
    enum class Kind {
        sent,
        nothingToSend,
        disabled,
        signedOut,
        serverBusy,
        waitingForNotice,
        noToken,
        busy,
        waiting,
        failed
    };

    Kind kind = Kind::nothingToSend;
    int count = 0; // batches accepted, for `sent`

    static DiagFlushResult sent(int count) { return {Kind::sent, count}; }
    static DiagFlushResult of(Kind kind) { return {kind, 0}; }

    QString message() const
    {
        switch (kind) {
        case Kind::sent:
            // A count of 1 takes the singular; 3 gives "Sent 3 log batches".
            return count == 1 ? QStringLiteral("Sent 1 log batch") : QStringLiteral("Sent %1 log batches").arg(count);
        case Kind::nothingToSend: return QStringLiteral("No new logs to send");
        case Kind::disabled: return QStringLiteral("Diagnostic logs are off");
        case Kind::signedOut: return QStringLiteral("Sign in to send logs");
        case Kind::serverBusy: return QStringLiteral("Server busy, try later");
        case Kind::waitingForNotice: return QStringLiteral("Logs will send after the diagnostics notice");
        case Kind::noToken: return QStringLiteral("Session is refreshing; try again in a minute");
        case Kind::busy: return QStringLiteral("Already sending…");
        case Kind::waiting: return QStringLiteral("Logs will send shortly");
        case Kind::failed: return QStringLiteral("Couldn't send logs now; will retry");
        }
        // Reached for a value outside the enumeration; the cases above all return.
        return {};
    }

    // The count takes part, so sent(1) and sent(2) differ.
    friend bool operator==(const DiagFlushResult&, const DiagFlushResult&) = default;
};
