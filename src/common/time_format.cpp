/*
 * Converts between date-times, epoch counts and ISO-like text. Writers that take microseconds
 * split them into whole milliseconds, which Qt can hold, and a rest that is appended as three more
 * digits. Both readers match a pattern and hand the captured pieces to one shared step, which
 * refuses impossible dates, times and zones and then builds a local, UTC or fixed-offset
 * date-time.
 */
#include "common/time_format.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>

namespace corvida {

namespace {

// The sign is taken before the absolute value, so -5400 seconds gives "-01:30". Seconds beyond a
// whole minute are dropped.
QString offsetText(int offsetSeconds)
{
    const QChar sign = offsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int minutes = std::abs(offsetSeconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(sign)
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Whole milliseconds and the microseconds beyond them (0..999), rounding
// toward the past so that times before 1970 split the same way.
struct MicrosSplit {
    qint64 millis;
    qint64 subMillis;
};

// C++ division cuts toward zero, so a negative rest borrows a millisecond: -1 first gives 0 and
// -1, then -1 ms and 999 µs.
MicrosSplit splitMicros(qint64 epochMicros)
{
    qint64 millis = epochMicros / 1000;
    qint64 rest = epochMicros % 1000;
    if (rest < 0) {
        rest += 1000;
        --millis;
    }
    return {millis, rest};
}

// The digits directly follow the milliseconds, so the zeros matter: 7 after ".123" must read
// ".123007".
QString withSubMillis(QString text, qint64 subMillis)
{
    if (subMillis != 0) {
        text += QStringLiteral("%1").arg(subMillis, 3, 10, QLatin1Char('0'));
    }
    return text;
}

const QString kMillisFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

// The offset of a zone text: "Z", "z", "+hh", "+hhmm" or "+hh:mm"; nullopt
// for hours above 23 or minutes above 59.
std::optional<int> zoneOffsetSeconds(const QString &zone)
{
    if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        return 0;
    }
    // The readers' patterns have already limited the text to a sign and two or four digits, so
    // only the ranges are left to check. "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
    const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
    const QString digits = zone.mid(1).remove(QLatin1Char(':'));
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return sign * (hours * 3600 + minutes * 60);
}

// Pads, then cuts without rounding: "5" gives 500, "12" gives 120 and "123987" gives 123.
int fractionMillis(const QString &fraction)
{
    return fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
}

std::optional<QDateTime> dateTimeIn(const QDate &date, const QTime &clock, const QString &zone)
{
    // The patterns check only digit counts, so February 30 or hour 25 gets this far and is refused
    // here.
    if (!date.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    if (zone.isEmpty()) {
        return QDateTime(date, clock, Qt::LocalTime);
    }
    const std::optional<int> offset = zoneOffsetSeconds(zone);
    if (!offset) {
        return std::nullopt;
    }
    // "+00:00" has offset 0 as well, so the zone's text decides which form is passed to Qt.
    if (*offset == 0 && zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        return QDateTime(date, clock, Qt::UTC);
    }
    return QDateTime(date, clock, Qt::OffsetFromUTC, *offset);
}

} // namespace

// Follows the system's wall clock, so a later call can return a smaller value when that clock is
// set back.
qint64 currentEpochMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// QDateTime holds milliseconds, so the result is always a multiple of 1000.
qint64 toEpochMicros(const QDateTime &time)
{
    return time.toMSecsSinceEpoch() * 1000;
}

QString formatUtcTimestamp(qint64 epochMicros)
{
    const MicrosSplit split = splitMicros(epochMicros);
    // Written by hand for the years 1 to 9999: a sync payload holds one such
    // time per message, and Qt's formatter costs microseconds each. Other
    // years keep Qt's own form (signed, or more than four digits).
    constexpr qint64 kMillisPerDay = 24 * 3600 * 1000;
    qint64 days = split.millis / kMillisPerDay;
    qint64 millisOfDay = split.millis % kMillisPerDay;
    // The same borrowing as in splitMicros, by days: -1 ms becomes 23:59:59.999 on 1969-12-31.
    if (millisOfDay < 0) {
        millisOfDay += kMillisPerDay;
        --days;
    }
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    const int year = int(date.year());
    if (year < 1 || year > 9999) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(split.millis, Qt::UTC);
        return withSubMillis(time.toString(kMillisFormat), split.subMillis) + QLatin1Char('Z');
    }
    // The longest text has 27 characters: 19 up to the seconds, 7 for the point and six digits,
    // and the "Z". No terminator is needed, as the length is passed on below.
    char text[32];
    char *at = text;
    // Fills the places from the right, which gives leading zeros: 7 in width 3 becomes "007".
    // Digits beyond the width would be lost, so the value must fit.
    const auto digits = [&at](qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = char('0' + value % 10);
            value /= 10;
        }
        at += width;
    };
    const auto put = [&at](char c) { *at++ = c; };
    digits(year, 4);
    put('-');
    digits(unsigned(date.month()), 2);
    put('-');
    digits(unsigned(date.day()), 2);
    put('T');
    digits(millisOfDay / 3600000, 2);
    put(':');
    // Whole minutes of the day, reduced to those of the hour: 30,600,000 ms is 510 minutes, which
    // gives 30 after the hour 08.
    digits(millisOfDay / 60000 % 60, 2);
    put(':');
    digits(millisOfDay / 1000 % 60, 2);
    put('.');
    digits(millisOfDay % 1000, 3);
    if (split.subMillis != 0) {
        digits(split.subMillis, 3);
    }
    put('Z');
    return QString::fromLatin1(text, at - text);
}

// Through toEpochMicros the rest is always zero, so this form never writes microseconds.
QString formatUtcTimestamp(const QDateTime &time)
{
    return formatUtcTimestamp(toEpochMicros(time));
}

QString formatLocalLogTimestamp(qint64 epochMicros)
{
    const MicrosSplit split = splitMicros(epochMicros);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(split.millis, Qt::LocalTime);
    return withSubMillis(time.toString(kMillisFormat), split.subMillis);
}

QString formatIsoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// The offset is read from the converted value, so it is the one in force at that moment, summer
// time included.
QString formatIsoLocal(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + offsetText(local.offsetFromUtc());
}

std::optional<QDateTime> parseIso(const QString &text)
{
    // The year must have exactly four digits and the time is required; seconds may be missing, but
    // a fraction needs them.
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?"
        "(Z|z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime clock(match.captured(4).toInt(), match.captured(5).toInt(),
                      match.captured(6).isEmpty() ? 0 : match.captured(6).toInt(), fractionMillis(match.captured(7)));
    return dateTimeIn(date, clock, match.captured(8));
}

std::optional<QDateTime> parseIsoLenient(const QString &text)
{
    // Without hyphens the year takes whatever digits leave four for month and day: "20250301" is
    // 2025-03-01 and "120250301" is 12025-03-01.
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d{2})-?(\\d{2})"
        "(?:[T ](\\d{2})(?::?(\\d{2})(?::?(\\d{2})(?:[.,](\\d+))?)?)?"
        "(?: ?(Z|z|[+-]\\d{2}(?::?\\d{2})?))?)?$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // A minus stays and gives a negative year, "-0044" being -44. QDate has no year 0, so "0000"
    // is refused with the invalid dates.
    QString year = match.captured(1);
    if (year.startsWith(QLatin1Char('+'))) {
        year.remove(0, 1);
    }
    const QDate date(year.toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Parts left out count as zero, so "2025-03-01T14" is 14:00 and a date alone is midnight.
    const auto number = [&match](int group) { return match.captured(group).isEmpty() ? 0 : match.captured(group).toInt(); };
    const QTime clock(number(4), number(5), number(6), fractionMillis(match.captured(7)));
    return dateTimeIn(date, clock, match.captured(8));
}

// Milliseconds are lost here, so a trip to seconds and back does not restore them.
qint64 toUnixSeconds(const QDateTime &time)
{
    return time.toSecsSinceEpoch();
}

QDateTime fromUnixSeconds(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

} // namespace corvida
