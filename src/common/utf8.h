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

// Checks UTF-8 that arrives in pieces, as QStringDecoder judges it (a
// sequence split between pieces is judged once complete; an unfinished one
// at the end is no error), without decoding it.
class Utf8StreamValidator {
public:
    // False once anything received so far is malformed.
    bool check(QByteArrayView bytes);

private:
    int m_needed = 0; // continuation bytes still to come
    unsigned char m_lower = 0x80;
    unsigned char m_upper = 0xBF;
    bool m_failed = false;
};

// Leading and trailing white space as QString::trimmed sees it (QChar::isSpace),
// cut from valid UTF-8 without decoding the rest.
QByteArrayView trimmedUtf8(QByteArrayView bytes);
QByteArrayView trimmedUtf8End(QByteArrayView bytes);

} // namespace corvida
