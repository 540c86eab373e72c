/*
 * Spends one token per request from the bucket of a limit and key. On SQLite the count lives in
 * this object, in one RateLimiter per bucket name; otherwise a single upsert keeps it in
 * rate_buckets.
 */
#include "LimitStore.h"

#include <QDateTime>

LimitStore::LimitStore(Database& database)
    : m_db(database)
{
}

StoreResult<bool> LimitStore::take(const Bucket& bucket, const QString& key)
{
    if (m_db.kind() == Database::Kind::Sqlite) {
        // The limiter is built on the first use of a name; a different capacity or refill time
        // passed later for that name has no effect.
        auto [it, added] = m_local.try_emplace(bucket.name, bucket.capacity, bucket.refillMs);
        return it->second.take(key);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString stored = bucket.name + QLatin1Char('\n') + key;
    // One statement refills, checks and spends under the row's lock; no row back means empty.
    auto query = m_db.run(
        QStringLiteral(
            "INSERT INTO rate_buckets AS b(key, tokens, updated_ms) VALUES(?, ?, ?)"
            " ON CONFLICT(key) DO UPDATE SET"
            " tokens = LEAST(?::float8, b.tokens + (excluded.updated_ms - b.updated_ms)::float8 / ?::float8) - 1,"
            " updated_ms = excluded.updated_ms"
            " WHERE LEAST(?::float8, b.tokens + (excluded.updated_ms - b.updated_ms)::float8 / ?::float8) >= 1"
            " RETURNING tokens"),
        {stored, double(bucket.capacity - 1), now, double(bucket.capacity), double(bucket.refillMs),
         double(bucket.capacity), double(bucket.refillMs)});
    if (!query) return StoreResult<bool>::failure(query.error());
    const bool taken = query.value().next();
    query.value().finish();
    // Full buckets are forgotten now and then, as in memory.
    if (++m_calls % 1024 == 0) {
        auto pruned = m_db.change(QStringLiteral("DELETE FROM rate_buckets WHERE updated_ms < ?"), {now - 2 * 3600 * 1000});
        if (!pruned) return StoreResult<bool>::failure(pruned.error());
    }
    return taken;
}
