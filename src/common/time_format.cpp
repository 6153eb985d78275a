#include "common/time_format.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace corvida {

namespace {

QString offsetText(int offsetSeconds)
{
    const QChar sign = offsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int minutes = std::abs(offsetSeconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(sign)
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString formatIsoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString formatIsoLocal(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + offsetText(local.offsetFromUtc());
}

std::optional<QDateTime> parseIso(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?"
        "(Z|z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int milliseconds = 0;
    const QString fraction = match.captured(7);
    if (!fraction.isEmpty()) {
        milliseconds = (fraction + QStringLiteral("00")).left(3).toInt();
    }
    const QTime clock(match.captured(4).toInt(), match.captured(5).toInt(),
                      match.captured(6).isEmpty() ? 0 : match.captured(6).toInt(), milliseconds);
    if (!date.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    const QString zone = match.captured(8);
    if (zone.isEmpty()) {
        return QDateTime(date, clock, Qt::LocalTime);
    }
    if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        return QDateTime(date, clock, Qt::UTC);
    }
    const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
    const QString digits = zone.mid(1).remove(QLatin1Char(':'));
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return QDateTime(date, clock, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
}

qint64 toUnixSeconds(const QDateTime &time)
{
    return time.toSecsSinceEpoch();
}

QDateTime fromUnixSeconds(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

} // namespace corvida
