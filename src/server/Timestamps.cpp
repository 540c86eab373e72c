/*
 * Turns microsecond counts since 1970 into the three text forms the server sends and reads ISO
 * 8601 text back into such counts. The formatters share one split into whole seconds and a
 * fraction that is never negative, so they also hold for times before 1970. parse() reads the
 * fields as UTC first and applies the written zone last.
 */
#include "Timestamps.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <chrono>

namespace Timestamps {

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

static QString wholeSeconds(qint64 micros)
{
    // Rounds down, where plain division would round towards zero. For -1 this gives second -1, and
    // fraction() gives 999999, which together make 23:59:59.999999 on the last day of 1969.
    const qint64 seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

static qint64 fraction(qint64 micros)
{
    const qint64 rest = micros % 1000000;
    return rest < 0 ? rest + 1000000 : rest;
}

static QString trimmedFraction(qint64 micros)
{
    const qint64 rest = fraction(micros);
    if (rest == 0) return {};
    // Padding to six digits comes before trimming, as the leading zeros count: 5000 becomes
    // "005000" and then ".005".
    QString digits = QStringLiteral("%1").arg(rest, 6, 10, QLatin1Char('0'));
    while (digits.endsWith(QLatin1Char('0'))) digits.chop(1);
    return QLatin1Char('.') + digits;
}

QString formatPostgres(qint64 micros)
{
    return wholeSeconds(micros) + trimmedFraction(micros) + QStringLiteral("+00:00");
}

QString formatCommit(qint64 micros)
{
    // Cuts to milliseconds without rounding and keeps three digits: 877999 gives ".877Z", 0 gives
    // ".000Z".
    return wholeSeconds(micros) + QStringLiteral(".%1Z").arg(fraction(micros) / 1000, 3, 10, QLatin1Char('0'));
}

QString formatAuth(qint64 micros) { return wholeSeconds(micros) + trimmedFraction(micros) + QLatin1Char('Z'); }

std::optional<qint64> parse(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    qint64 micros = QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch() * 1000000;
    const QString digits = match.captured(7);
    // Pads or cuts to six digits: "5" becomes 500000, and digits past the sixth are dropped.
    if (!digits.isEmpty()) micros += (digits + QStringLiteral("000000")).left(6).toLongLong();
    const QString zone = match.captured(8);
    if (!zone.isEmpty() && zone != QLatin1String("Z")) {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        QString rest = zone.mid(1);
        rest.remove(QLatin1Char(':'));
        const int hours = rest.left(2).toInt();
        const int minutes = rest.size() > 2 ? rest.mid(2, 2).toInt() : 0;
        if (hours > 15 || minutes > 59) return std::nullopt;
        // A zone ahead of UTC is subtracted: 10:00+02:00 is 08:00 UTC.
        micros -= sign * (hours * 3600LL + minutes * 60LL) * 1000000;
    }
    return micros;
}

} // namespace Timestamps
