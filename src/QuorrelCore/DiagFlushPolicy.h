#pragma once

#include "DiagEvent.h"

#include <QString>

#include <map>
#include <optional>

// When an upload of diagnostics should be tried. Pure value; the engine owns one.
class DiagFlushPolicy {
public:
    enum class Trigger { soon, timer, network, manual, sleep, terminate };
    enum class Verdict { upload, serverBusy, wait };

    static bool isAutomatic(Trigger trigger) { return trigger != Trigger::manual; }
    static bool drainsCoalescer(Trigger trigger)
    {
        return trigger == Trigger::manual || trigger == Trigger::sleep || trigger == Trigger::terminate;
    }
    static bool isSoonCandidate(const DiagEvent& event);
    // The end of a server's pause, given in seconds since 1970 (as the server and defaults.json
    // give it), in ms; held to what a qint64 can count, whatever number arrives.
    static qint64 pauseEndMs(double secondsSince1970);

    DiagFlushPolicy(qint64 soonWindowMs, qint64 minAutoIntervalMs);

    bool shouldScheduleSoonFlush(const DiagEvent& event);
    Verdict verdict(Trigger trigger, qint64 now) const;
    void noteUploadStarted(Trigger trigger, qint64 now);
    void reset();

    qint64 soonWindowMs;
    qint64 minAutoIntervalMs;
    std::map<QString, qint64> soonSeen;
    std::optional<qint64> lastAutoUploadMs;
    qint64 backoffUntilMs = 0;
    qint64 serverUntilMs = 0;
};
