/*
 * Decodes, encodes, checks and trims UTF-8. Decoding throws on malformed input, while encoding
 * replaces what it cannot express. The validator takes a stream in pieces and keeps its place
 * inside a character in its members, so a character may be split between two calls. Trimming
 * decodes one character at a time at either end and returns a view into the caller's bytes, which
 * must outlive it.
 */
#include "common/utf8.h"

#include "common/errors.h"

#include <QStringDecoder>

namespace corvida {

QString decodeUtf8Strict(QByteArrayView bytes, const QString &what)
{
    // Stateless makes a sequence cut off at the end an error instead of holding it for a next
    // call. ConvertInitialBom keeps a leading byte order mark as U+FEFF, which would otherwise be
    // dropped.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() returns a lazy result; converting it to QString does the work, so hasError() has an
    // answer only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw FormatError(QStringLiteral("Invalid UTF-8 in %1").arg(what));
    }
    return text;
}

// Replaces what `out` held: sized for the worst case, written through a pointer, then cut to the
// bytes used. A surrogate without its partner becomes '?'.
void encodeUtf8(QStringView text, std::string &out)
{
    // Three bytes per UTF-16 unit is the most any unit needs (a surrogate
    // pair takes two units for its four bytes).
    out.resize(std::size_t(text.size()) * 3);
    char *to = out.data();
    const char16_t *from = text.utf16();
    const char16_t *const end = from + text.size();
    while (from < end) {
        const char16_t unit = *from++;
        if (unit < 0x80) {
            *to++ = char(unit);
        } else if (unit < 0x800) {
            *to++ = char(0xC0 | (unit >> 6));
            *to++ = char(0x80 | (unit & 0x3F));
        } else if (QChar::isHighSurrogate(unit) && from < end && QChar::isLowSurrogate(*from)) {
            // Takes the second unit of the pair too: D83D DE00 is U+1F600 and goes out as F0 9F 98
            // 80.
            const char32_t code = QChar::surrogateToUcs4(unit, *from++);
            *to++ = char(0xF0 | (code >> 18));
            *to++ = char(0x80 | ((code >> 12) & 0x3F));
            *to++ = char(0x80 | ((code >> 6) & 0x3F));
            *to++ = char(0x80 | (code & 0x3F));
        } else if (QChar::isSurrogate(unit)) {
            *to++ = '?';
        } else {
            *to++ = char(0xE0 | (unit >> 12));
            *to++ = char(0x80 | ((unit >> 6) & 0x3F));
            *to++ = char(0x80 | (unit & 0x3F));
        }
    }
    out.resize(std::size_t(to - out.data()));
}

// True means no error so far, not that the text is complete: E2 82 passes with one byte still
// needed, and AC may come in the next call. Once failed, every later call here returns false.
bool Utf8StreamValidator::check(QByteArrayView bytes)
{
    const auto *at = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = at + bytes.size();
    while (!m_failed && at < end) {
        const unsigned char byte = *at++;
        if (m_needed > 0) {
            if (byte < m_lower || byte > m_upper) {
                m_failed = true;
                break;
            }
            --m_needed;
            // Only a second byte can have a narrower range, so the full one is restored for the
            // bytes after it and for the next character.
            m_lower = 0x80;
            m_upper = 0xBF;
            continue;
        }
        if (byte < 0x80) {
            // Runs of ASCII, the bulk of any protocol text, go fast.
            while (at < end && *at < 0x80) {
                ++at;
            }
            continue;
        }
        // The well-formed sequences: the second byte's range depends on the first.
        if (byte >= 0xC2 && byte <= 0xDF) {
            m_needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            m_needed = 2;
            if (byte == 0xE0) {
                // Anything lower would spell a code point below U+0800, which has a shorter form;
                // F0 is bounded below for the same reason.
                m_lower = 0xA0;
            } else if (byte == 0xED) {
                // ED A0 and above would encode the surrogates, U+D800 to U+DFFF.
                m_upper = 0x9F;
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            m_needed = 3;
            if (byte == 0xF0) {
                m_lower = 0x90;
            } else if (byte == 0xF4) {
                // F4 90 and above would pass U+10FFFF, the last code point.
                m_upper = 0x8F;
            }
        } else {
            // A continuation byte without a lead, C0, C1, or F5 and above.
            m_failed = true;
        }
    }
    return !m_failed;
}

namespace {

bool isAsciiSpace(unsigned char byte)
{
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// The length of the white-space character starting at `at`, or 0.
qsizetype spaceAt(QByteArrayView bytes, qsizetype at)
{
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
        return isAsciiSpace(byte) ? 1 : 0;
    }
    qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (at + length > bytes.size()) {
        return 0;
    }
    // Malformed bytes decode to U+FFFD, which is no space, so trimming stops at them. C2 A0, the
    // no-break space, gives length 2.
    const QString character = QString::fromUtf8(bytes.sliced(at, length));
    return character.size() == 1 && character.at(0).isSpace() ? length : 0;
}

qsizetype trimmedEndOf(QByteArrayView bytes)
{
    qsizetype end = bytes.size();
    while (end > 0) {
        qsizetype start = end - 1;
        // Steps back over at most three continuation bytes to reach the character's first byte.
        while (start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        // The space must fill exactly the bytes stepped over: E3 80 80 has length 3 and is cut
        // whole, while a stray continuation byte after it ends the trimming.
        if (spaceAt(bytes.first(end), start) != end - start) {
            break;
        }
        end = start;
    }
    return end;
}

} // namespace

QByteArrayView trimmedUtf8End(QByteArrayView bytes)
{
    return bytes.first(trimmedEndOf(bytes));
}

QByteArrayView trimmedUtf8(QByteArrayView bytes)
{
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype length = spaceAt(bytes, start);
        if (length == 0) {
            break;
        }
        start += length;
    }
    // When all is white space, `start` equals the size and the view left is empty.
    return trimmedUtf8End(bytes.sliced(start));
}

} // namespace corvida
