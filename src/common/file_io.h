#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

namespace corvida {

// The whole file's bytes; throws CorvidaError "Cannot read <path>: <reason>".
QByteArray readFileBytes(const QString &path);

// The most a course text (outline, lecture, question file, bundle metadata)
// may hold. Such texts are read whole, so a file or zip entry claiming more
// is refused before any of it is read; no real course comes near it.
inline constexpr quint64 kMaxCourseTextBytes = quint64(16) * 1024 * 1024;

// "<name> is too large (<n> MiB, at most <cap> MiB)." with sizes in whole MiB,
// rounded up.
QString tooLargeMessage(const QString &name, quint64 size, quint64 cap = kMaxCourseTextBytes);
// Throws StateError(tooLargeMessage) when `size` is over `cap`.
void requireSizeWithin(const QString &name, quint64 size, quint64 cap = kMaxCourseTextBytes);
// The rest of an open device, refused with StateError(tooLargeMessage) when it
// holds more than `cap` bytes; never reads more than `cap` + 1 bytes.
QByteArray readAllWithin(QIODevice &device, const QString &name, quint64 cap = kMaxCourseTextBytes);
// readFileBytes for a course text: the file over `cap` is refused unread.
QByteArray readFileBytesWithin(const QString &path, quint64 cap = kMaxCourseTextBytes);

} // namespace corvida
