/*
 * Reads timestamp texts into UTC instants, writes them out again, and builds the lookup keys for
 * an item's earlier times. The functions hold no state: resolveTimestampString parses the earlier
 * value and falls back on formatTimestamp, and the three key functions share one joiner so that
 * their layouts stay alike.
 */
#include "services/course/prompt_bundle_timestamp_metadata.h"

#include "common/time_format.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvida {

namespace {

// An absent id still yields a part, so the key keeps its separator: passConfigKey without a
// student gives "pass_config::".
QString remoteIdPart(std::optional<qint64> remoteUserId)
{
    return remoteUserId ? QString::number(*remoteUserId) : QString();
}

QString joinKey(const QStringList &parts)
{
    return parts.join(QStringLiteral("::"));
}

} // namespace

std::optional<QDateTime> PromptBundleTimestampMetadata::parseTimestamp(const Json &value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    const QString text = json::toQString(value).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (const std::optional<QDateTime> time = parseIso(text)) {
        return time->toUTC();
    }
    // A date alone is local midnight.
    static const QRegularExpression dateOnly(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})$"));
    const QRegularExpressionMatch match = dateOnly.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // The pattern checks only the number of digits, so "2024-02-30" gets this far and is turned
    // down here.
    if (!date.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, QTime(0, 0), Qt::LocalTime).toUTC();
}

QString PromptBundleTimestampMetadata::resolveTimestampString(const QDateTime &time, const Json &previousValue)
{
    const std::optional<QDateTime> previous = parseTimestamp(previousValue);
    // The comparison is between instants, not spellings: "2024-05-01T10:30:00+02:00" equals 08:30
    // UTC and is returned with its offset. A missing or unreadable earlier value gives nullopt and
    // takes the formatting path below.
    if (previous && *previous == time) {
        return json::toQString(previousValue).trimmed();
    }
    return formatTimestamp(time);
}

QString PromptBundleTimestampMetadata::formatTimestamp(const QDateTime &time)
{
    return formatIsoUtc(time);
}

QString PromptBundleTimestampMetadata::promptTemplateKey(const QString &promptName, const QString &scope,
                                                         std::optional<qint64> studentRemoteUserId)
{
    return joinKey({QStringLiteral("prompt"), promptName.trimmed(), scope.trimmed(), remoteIdPart(studentRemoteUserId)});
}

QString PromptBundleTimestampMetadata::profileKey(const QString &scope, std::optional<qint64> studentRemoteUserId)
{
    return joinKey({QStringLiteral("profile"), scope.trimmed(), remoteIdPart(studentRemoteUserId)});
}

QString PromptBundleTimestampMetadata::passConfigKey(std::optional<qint64> studentRemoteUserId)
{
    return joinKey({QStringLiteral("pass_config"), remoteIdPart(studentRemoteUserId)});
}

} // namespace corvida
