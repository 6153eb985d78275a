#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <charconv>

// Writers of JSON text straight into a byte buffer, for long texts whose
// JSON tree would cost more than the work behind them (the server's
// listings, a device's artifact manifest).
namespace corvida::json_text {

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, everything else as UTF-8; the same bytes as the JSON library's
// dump of it.
inline void appendString(QByteArray &out, const QString &text)
{
    // Ids, hashes and times are plain ASCII: written as they are, with no
    // conversion on the way.
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x80 && c != QLatin1Char('"') && c != QLatin1Char('\\');
    });
    if (plain) {
        const qsizetype start = out.size();
        out.resize(start + text.size() + 2);
        char *next = out.data() + start;
        *next++ = '"';
        for (const QChar c : text) {
            *next++ = char(c.unicode());
        }
        *next = '"';
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        // The short forms where JSON has them, as the JSON library writes
        // them: text written here reads byte for byte as its dump.
        const char *shortForm = byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : byte == '\b' ? "\\b" : byte == '\f' ? "\\f"
                                : byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : byte == '\t' ? "\\t" : nullptr;
        if (shortForm) {
            out.append(shortForm, 2);
        } else {
            const char escaped[] = {'\\', 'u', '0', '0', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 0xf]};
            out.append(escaped, 6);
        }
    }
    out.append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
    out += '"';
}

// `key` (written as given, e.g. ",\"course_id\":") followed by the number.
inline void appendNumber(QByteArray &out, const char *key, qint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += key;
    out.append(digits, end - digits);
}

} // namespace corvida::json_text
