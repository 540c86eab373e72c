#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <algorithm>

// Token buckets by key: each key may spend `capacity` requests at once, and gets one back
// every `refillMs`. Full buckets are forgotten, so memory follows the active keys only.
class RateLimiter {
public:
    RateLimiter(int capacity, qint64 refillMs)
        : m_capacity(capacity)
        , m_refillMs(refillMs)
    {
    }

    // Takes one request from the key's bucket; false when it is empty.
    bool take(const QString& key) { return take(key, QDateTime::currentMSecsSinceEpoch()); }

    bool take(const QString& key, qint64 nowMs)
    {
        if (++m_calls % 1024 == 0) prune(nowMs);
        auto it = m_buckets.find(key);
        if (it == m_buckets.end()) it = m_buckets.insert(key, Bucket{double(m_capacity), nowMs});
        refill(*it, nowMs);
        if (it->tokens < 1.0) return false;
        it->tokens -= 1.0;
        return true;
    }

    // Seconds until the key's bucket holds a request again.
    qint64 secondsUntilNext(const QString& key, qint64 nowMs = QDateTime::currentMSecsSinceEpoch()) const
    {
        const auto it = m_buckets.constFind(key);
        if (it == m_buckets.constEnd()) return 0;
        const double missing = 1.0 - (it->tokens + double(nowMs - it->updatedMs) / double(m_refillMs));
        return missing <= 0 ? 0 : qint64(missing * double(m_refillMs) / 1000.0) + 1;
    }

private:
    struct Bucket {
        double tokens = 0;
        qint64 updatedMs = 0;
    };

    void refill(Bucket& bucket, qint64 nowMs) const
    {
        bucket.tokens =
            std::min(double(m_capacity), bucket.tokens + double(nowMs - bucket.updatedMs) / double(m_refillMs));
        bucket.updatedMs = nowMs;
    }

    void prune(qint64 nowMs)
    {
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            refill(*it, nowMs);
            it = it->tokens >= m_capacity ? m_buckets.erase(it) : std::next(it);
        }
    }

    int m_capacity;
    qint64 m_refillMs;
    QHash<QString, Bucket> m_buckets;
    quint64 m_calls = 0;
};
