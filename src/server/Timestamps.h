#pragma once

#include <QString>
#include <optional>

// Times are kept as microseconds since 1970 (UTC), the precision of timestamptz.
namespace Timestamps {

qint64 nowMicros();

// "2025-11-03T09:32:55.123456+00:00", fraction trimmed of trailing zeros
// (no "." when whole seconds), as PostgreSQL's JSON output writes timestamptz.
QString formatPostgres(qint64 micros);

// "2025-11-19T00:22:40.877Z": the commit time of realtime change events.
QString formatCommit(qint64 micros);

// "2024-01-01T00:00:00Z" with trimmed fraction: the auth service's user fields.
QString formatAuth(qint64 micros);

// ISO 8601 date and time with "T" or space, 0-9 fraction digits and "Z",
// "±hh:mm", "±hhmm" or "±hh" (no zone means UTC, as the server runs in UTC).
std::optional<qint64> parse(const QString& text);

} // namespace Timestamps
