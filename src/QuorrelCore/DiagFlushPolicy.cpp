/*
 * Decides whether an upload of diagnostics may start now and which events deserve an early one.
 * shouldScheduleSoonFlush picks events and limits them per name, while verdict weighs a trigger
 * against the server's pause, the backoff and the last automatic upload. verdict changes nothing,
 * so the minimum interval only takes effect once noteUploadStarted has been called.
 */
#include "DiagFlushPolicy.h"

#include <QSet>

#include <algorithm>

bool DiagFlushPolicy::isSoonCandidate(const DiagEvent& event)
{
    static const QSet<QString> terminalNames{QStringLiteral("item.send.done"), QStringLiteral("file.recv.applied"),
                                             QStringLiteral("item.recv.applied")};
    if (event.l == DiagLevel::warning || event.l == DiagLevel::error) return true;
    return terminalNames.contains(event.e) || event.e.endsWith(u".failed");
}

qint64 DiagFlushPolicy::pauseEndMs(double secondsSince1970)
{
    constexpr double limit = 9.0e15; // seconds; in ms still inside qint64
    return qint64(std::clamp(secondsSince1970, -limit, limit) * 1000);
}

DiagFlushPolicy::DiagFlushPolicy(qint64 soonWindowMs, qint64 minAutoIntervalMs)
    : soonWindowMs(soonWindowMs)
    , minAutoIntervalMs(minAutoIntervalMs)
{
}

bool DiagFlushPolicy::shouldScheduleSoonFlush(const DiagEvent& event)
{
    if (!isSoonCandidate(event)) return false;
    const auto seen = soonSeen.find(event.e);
    // A refused event leaves the stored time alone, so a steady stream still passes once per
    // window: with a window of 1000, events at 0, 600 and 1100 give yes, no, yes.
    if (seen != soonSeen.end() && event.t - seen->second < soonWindowMs) return false;
    soonSeen[event.e] = event.t;
    return true;
}

DiagFlushPolicy::Verdict DiagFlushPolicy::verdict(Trigger trigger, qint64 now) const
{
    // Must stay first: the server's pause also binds manual uploads, which skip the backoff and
    // the interval below.
    if (now < serverUntilMs) return Verdict::serverBusy;
    if (trigger == Trigger::manual) return Verdict::upload;
    if (now < backoffUntilMs) return Verdict::wait;
    if (!lastAutoUploadMs) return Verdict::upload;
    if (now - *lastAutoUploadMs < minAutoIntervalMs) return Verdict::wait;
    return Verdict::upload;
}

void DiagFlushPolicy::noteUploadStarted(Trigger trigger, qint64 now)
{
    if (trigger != Trigger::manual) lastAutoUploadMs = now;
}

void DiagFlushPolicy::reset()
{
    soonSeen.clear();
    lastAutoUploadMs.reset();
    backoffUntilMs = 0;
    serverUntilMs = 0;
}
