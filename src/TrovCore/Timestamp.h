#pragma once

#include <QDateTime>
#include <QStringView>

#include <optional>

namespace Timestamp {

// Reads the date-times the backend writes (notification records and query rows alike):
// "YYYY-MM-DD", "T" or a space, "hh:mm:ss", an optional fraction of 1 to 9 digits, and a
// zone: "Z", "±hh:mm", "±hhmm" or "±hh". The result is in UTC with millisecond precision.
std::optional<QDateTime> parse(QStringView text);

} // namespace Timestamp
