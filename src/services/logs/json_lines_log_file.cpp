/*
 * Keeps a log as one JSON value per line: one function settles the path and makes sure the file
 * exists, the others append to or read from a path they are given. No file stays open between
 * calls, and each failure surfaces as a StateError.
 */
#include "services/logs/json_lines_log_file.h"

#include "common/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace corvida {

QString ensureJsonLinesLogFile(const QString &configuredPath, const QString &defaultFileName)
{
    QString path = configuredPath.trimmed();
    if (path.isEmpty()) {
        path = QDir::current().filePath(defaultFileName);
    }
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        throw StateError(QStringLiteral("Cannot create the log folder %1.").arg(info.absolutePath()));
    }
    // Opened with Append, so a file that appears after the check keeps its content.
    if (!info.exists()) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            throw StateError(QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()));
        }
    }
    return path;
}

void appendJsonLine(const QString &path, const Json &row)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw StateError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    }
    const QByteArray line = dumpJsonUtf8(row) + '\n';
    if (file.write(line) != line.size() || !file.flush()) {
        throw StateError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

QStringList readJsonLinesLogLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    // "\r\n" stands first so that it counts as one break. A final newline leaves an empty last
    // item: "a\nb\n" gives "a", "b" and "", which readers have to skip.
    return QString::fromUtf8(file.readAll()).split(lineBreak);
}

} // namespace corvida
