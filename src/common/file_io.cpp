/*
 * Reads files and devices whole into memory, with or without a size cap. The capped path checks
 * twice: first the size the device reports, then the number of bytes it really gave. A failed open
 * or read throws CorvidaError; going over the cap throws the derived StateError.
 */
#include "common/file_io.h"

#include "common/errors.h"

#include <QFile>

namespace corvida {

QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    QByteArray bytes = file.readAll();
    // readAll has no failure result of its own, so a read that broke off shows only here.
    if (file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return bytes;
}

QString tooLargeMessage(const QString &name, quint64 size, quint64 cap)
{
    constexpr quint64 kMiB = 1024 * 1024;
    // Rounding up keeps a small excess visible: 16 MiB plus one byte against a 16 MiB cap reads as
    // 17 MiB, at most 16 MiB.
    return QStringLiteral("%1 is too large (%2 MiB, at most %3 MiB).")
        .arg(name)
        .arg((size + kMiB - 1) / kMiB)
        .arg((cap + kMiB - 1) / kMiB);
}

void requireSizeWithin(const QString &name, quint64 size, quint64 cap)
{
    if (size > cap) {
        throw StateError(tooLargeMessage(name, size, cap));
    }
}

QByteArray readAllWithin(QIODevice &device, const QString &name, quint64 cap)
{
    if (!device.isSequential()) {
        // A position past the end gives a negative difference, which would turn huge as quint64.
        requireSizeWithin(name, static_cast<quint64>(qMax<qint64>(0, device.size() - device.pos())), cap);
    }
    // The size may have grown since, and a sequential device has none.
    QByteArray bytes = device.read(static_cast<qint64>(cap + 1));
    requireSizeWithin(name, static_cast<quint64>(bytes.size()), cap);
    return bytes;
}

QByteArray readFileBytesWithin(const QString &path, quint64 cap)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    QByteArray bytes = readAllWithin(file, path, cap);
    if (file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return bytes;
}

} // namespace corvida
