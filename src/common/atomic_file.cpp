/*
 * Replaces a whole file in one step through QSaveFile: the byte-array overload passes a one-write
 * callback to the streaming overload, which opens, writes and commits.
 */
#include "common/atomic_file.h"

#include "common/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace corvida {

void writeFileAtomically(const QString &path, const QByteArray &content)
{
    writeFileAtomically(path, [&content, &path](QIODevice &device) {
        // A short write counts as failure; throwing here makes the other overload discard the
        // temporary file.
        if (device.write(content) != content.size()) {
            throw CorvidaError(QStringLiteral("Could not write %1: %2").arg(path, device.errorString()));
        }
    });
}

void writeFileAtomically(const QString &path, const std::function<void(QIODevice &)> &writer)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        throw CorvidaError(QStringLiteral("Could not create folder %1").arg(info.absolutePath()));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw CorvidaError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
    try {
        writer(file);
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    // Commit also fails when an earlier write to the file failed.
    if (!file.commit()) {
        throw CorvidaError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
}

} // namespace corvida
