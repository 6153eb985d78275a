#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvida {

// "2026-12-14T13:53:00.123Z": UTC with milliseconds, the wire form.
QString formatIsoUtc(const QDateTime &time);
// "2026-12-14T14:53:00.123+01:00": local time with its offset, the log form.
QString formatIsoLocal(const QDateTime &time);

// Microseconds since the Unix epoch: now, and of a date-time.
qint64 currentEpochMicros();
qint64 toEpochMicros(const QDateTime &time);

// The synchronisation timestamp: UTC with milliseconds, then three more digits
// of microseconds only when they are not zero ("2025-03-01T08:30:00.000Z",
// "2025-03-01T08:30:00.123456Z").
QString formatUtcTimestamp(qint64 epochMicros);
QString formatUtcTimestamp(const QDateTime &time);

// Local time without a zone, milliseconds always and microseconds when not
// zero ("2025-03-01T14:05:09.123456"): the JSON-lines logs' "created_at".
QString formatLocalLogTimestamp(qint64 epochMicros);

// Reads ISO-8601 date-times: "Z" or a "+hh:mm" / "+hhmm" offset, or none
// (local time); a fraction of any length (cut to milliseconds); a space
// instead of "T". Nullopt when the text is not such a date-time.
std::optional<QDateTime> parseIso(const QString &text);

// A more lenient ISO-8601 reader for timestamps from peers: an optional sign
// and a year of 4 to 6 digits, hyphens and colons optional, the time after
// "T" or a space (hours, optionally minutes and seconds), a fraction after "."
// or "," (cut to milliseconds), a zone "Z"/"z" or "+hh", "+hhmm", "+hh:mm",
// optionally after a space. Without a zone the time is local. A date alone is
// local midnight. Nullopt when the text is not such a date or date-time, or
// names a day or time that does not exist.
std::optional<QDateTime> parseIsoLenient(const QString &text);

// Whole Unix seconds, the SQL form, and back as a local date-time.
qint64 toUnixSeconds(const QDateTime &time);
QDateTime fromUnixSeconds(qint64 seconds);

} // namespace corvida
