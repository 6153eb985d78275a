#pragma once

#include <QByteArrayView>
#include <QString>

namespace corvida {

// Decodes UTF-8 strictly: a leading byte-order mark is kept as U+FEFF, and
// malformed input throws FormatError "Invalid UTF-8 in <what>".
QString decodeUtf8Strict(QByteArrayView bytes, const QString &what);

} // namespace corvida
