#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <string>

namespace corvida {

// Decodes UTF-8 strictly: a leading byte-order mark is kept as U+FEFF, and
// malformed input throws FormatError "Invalid UTF-8 in <what>".
QString decodeUtf8Strict(QByteArrayView bytes, const QString &what);

// Encodes into `out` (replacing its content, reusing its capacity) the same
// bytes as QString::toUtf8: a lone surrogate becomes '?'. For hot paths that
// would otherwise allocate a QByteArray per value.
void encodeUtf8(QStringView text, std::string &out);

} // namespace corvida
