#pragma once

#include <QByteArray>
#include <QString>

namespace corvida::server {

// Writers of JSON text straight into a byte buffer, for answers whose JSON
// tree would cost more than the query behind them (long listings).
namespace json_text {

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, everything else as UTF-8; the same bytes as the JSON library's
// dump of it.
void appendString(QByteArray &out, const QString &text);
// `key` (written as given, e.g. ",\"course_id\":") followed by the number.
void appendNumber(QByteArray &out, const char *key, qint64 value);

} // namespace json_text
} // namespace corvida::server
