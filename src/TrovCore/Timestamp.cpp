/*
 * Parses timestamps with one anchored pattern, then checks the ranges the pattern cannot express
 * and converts to UTC.
 */
#include "Timestamp.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace Timestamp {

std::optional<QDateTime> parse(QStringView text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?"
                       "(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };

    const QDate date(number(1), number(2), number(3));
    // Pads or cuts to milliseconds: "5" becomes 500, "123456" becomes 123, no fraction becomes 0.
    const QString fraction = match.captured(7).leftJustified(3, u'0').left(3);
    const QTime time(number(4), number(5), number(6), fraction.toInt());
    // The pattern admits month 13 or hour 25; they are refused here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;

    int offsetSeconds = 0;
    if (!match.hasCaptured(8)) {
        const int hours = number(10);
        const int minutes = match.hasCaptured(11) ? number(11) : 0;
        if (hours > 23 || minutes > 59) return std::nullopt;
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds; "-05:30" gives -19800.
        offsetSeconds = (hours * 60 + minutes) * 60 * (match.capturedView(9) == u"-" ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toUTC();
}

} // namespace Timestamp
