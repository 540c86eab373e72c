/*
 * Holds back the newest accepted event so that repeats can be counted into it, while a bucket per
 * name caps new records. add() releases the held event when a different or late one arrives,
 * expire() on time alone, and drain() together with outstanding drop counts. Released events are
 * forgotten here, so the caller must keep what it gets.
 */
#include "DiagCoalescer.h"

namespace {

bool isDurationKey(const QString& key) { return key == u"ms" || key.endsWith(u"_ms"); }

DiagFields withoutDurations(const std::optional<DiagFields>& fields)
{
    DiagFields result;
    if (!fields) return result;
    for (const auto& [key, value] : *fields) {
        if (!isDurationKey(key)) result.emplace(key, value);
    }
    return result;
}

} // namespace

DiagCoalescer::DiagCoalescer(qint64 windowMs, int perNameLimit, qint64 rateWindowMs)
    : m_window(windowMs)
    , m_perNameLimit(perNameLimit)
    , m_rateWindow(rateWindowMs)
{
}

// Time and count are ignored. Events with ms=12, ms=40 or no fields at all match if the rest is
// equal.
bool DiagCoalescer::sameShape(const DiagEvent& a, const DiagEvent& b)
{
    return a.e == b.e && a.l == b.l && a.i == b.i && withoutDurations(a.f) == withoutDurations(b.f);
}

DiagEvent DiagCoalescer::dropReport(const QString& name, qint64 time, int count)
{
    DiagEvent report;
    report.t = time;
    report.e = QStringLiteral("diag.dropped");
    report.l = DiagLevel::warning;
    report.f = DiagFields{{QStringLiteral("name"), name}, {QStringLiteral("count"), count}};
    return report;
}

DiagCoalescer::AddResult DiagCoalescer::add(const DiagEvent& event)
{
    AddResult result;
    if (m_held) {
        // The window runs from the first event, as m_held->t never moves: with 1000 ms, repeats at
        // 600 and 1000 fold into an event at 0, but one at 1100 does not. Folded repeats use up no
        // rate limit.
        if (event.t - m_held->t <= m_window && sameShape(*m_held, event)) {
            m_held->n = m_held->n.value_or(1) + 1;
            return result;
        }
        result.ready.append(*m_held);
        m_held.reset();
    }

    auto [it, inserted] = m_buckets.try_emplace(event.e, Bucket{event.t, 0, 0});
    Bucket& bucket = it->second;
    if (event.t - bucket.start >= m_rateWindow) {
        // Drops are reported once the same name returns after its window, or by drain().
        if (bucket.dropped > 0) result.ready.append(dropReport(event.e, event.t, bucket.dropped));
        bucket = Bucket{event.t, 0, 0};
    }
    if (bucket.count < m_perNameLimit) {
        ++bucket.count;
        m_held = event;
        result.isNewRecord = true;
        return result;
    }
    ++bucket.dropped;
    return result;
}

QList<DiagEvent> DiagCoalescer::expire(qint64 now)
{
    if (!m_held || now - m_held->t <= m_window) return {};
    QList<DiagEvent> released{*m_held};
    m_held.reset();
    return released;
}

QList<DiagEvent> DiagCoalescer::drain(qint64 now)
{
    QList<DiagEvent> released;
    if (m_held) {
        released.append(*m_held);
        m_held.reset();
    }
    for (auto& [name, bucket] : m_buckets) {
        if (bucket.dropped > 0) {
            released.append(dropReport(name, now, bucket.dropped));
            // Start and count stay, so draining does not renew the name's allowance.
            bucket.dropped = 0;
        }
    }
    return released;
}

void DiagCoalescer::reset()
{
    m_held.reset();
    m_buckets.clear();
}
