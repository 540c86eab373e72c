#pragma once

#include "Database.h"
#include "RateLimiter.h"

#include <map>

// Request buckets (see RateLimiter): in memory for one instance on SQLite, in the database
// when several instances share PostgreSQL, so that a client cannot spread its guesses over them.
class LimitStore {
public:
    explicit LimitStore(Database& database);

    struct Bucket {
        QString name; // which limit ("otp-client", ...); keys of different limits never meet
        int capacity;
        qint64 refillMs;
    };

    // Takes one request from the key's bucket; false when it is empty.
    StoreResult<bool> take(const Bucket& bucket, const QString& key);

private:
    Database& m_db;
    std::map<QString, RateLimiter> m_local;
    quint64 m_calls = 0;
};
