#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What to do with an uploaded batch, given the server's answer.
struct DiagUploadDecision {
    enum class Kind { remove, keep, discard };

    Kind kind = Kind::keep;
    std::optional<double> pauseFor;   // remove: stop uploading for this many seconds
    std::optional<double> retryAfter; // keep: seconds the server asked to wait
    bool authRejected = false;        // keep: the server refused the token

    static DiagUploadDecision remove(std::optional<double> pauseFor) { return {Kind::remove, pauseFor, {}, false}; }
    static DiagUploadDecision keep(std::optional<double> retryAfter, bool authRejected)
    {
        return {Kind::keep, {}, retryAfter, authRejected};
    }
    static DiagUploadDecision discard() { return {Kind::discard, {}, {}, false}; }

    // `status` is absent when no HTTP answer arrived.
    static DiagUploadDecision decide(std::optional<int> status, const std::optional<QByteArray>& body,
                                     const std::optional<QString>& retryAfter);
    // Seconds from a "Retry-After" value of the form digits[.digits], at most one day.
    static std::optional<double> parseRetryAfter(const std::optional<QString>& text);

    friend bool operator==(const DiagUploadDecision&, const DiagUploadDecision&) = default;
};

namespace DiagBackoff {
// Seconds to wait after `failures` consecutive failed uploads: 0, then 1, 2, 4, 8, 16 and
// at most 30 minutes.
qint64 delay(int failures);
} // namespace DiagBackoff
