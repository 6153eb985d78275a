#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>

namespace corvida {

// The file of a JSON-lines log: the configured path trimmed, else
// `defaultFileName` in the working folder. Its folder (with any missing
// ancestors) and an empty file are created when missing. Throws StateError.
QString ensureJsonLinesLogFile(const QString &configuredPath, const QString &defaultFileName);

// Appends one compact row and a newline, flushed. Throws StateError.
void appendJsonLine(const QString &path, const Json &row);

// The whole file as UTF-8 text (malformed bytes replaced) split at "\r\n",
// "\r" or "\n". Throws StateError when it cannot be read.
QStringList readJsonLinesLogLines(const QString &path);

} // namespace corvida
