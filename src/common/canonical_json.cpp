/*
 * Walks a Json value recursively and appends its canonical text to a single byte buffer. The entry
 * functions hand the value to a Writer, whose write method picks the form by type and is called
 * again through writeArray and writeObject for nested values. Strings are checked as UTF-8 while
 * they are escaped, and object members are sorted just before they are written. Doubles are split
 * into digits and an exponent, then laid out again by fixed rules. A value that cannot be
 * expressed throws, and the buffer is local to the call, so no partial text gets out.
 */
#include "common/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace corvida {

namespace {

// Lower case is part of the canonical form: upper-case digits would change the bytes and so any
// hash of them.
const char kHexDigits[] = "0123456789abcdef";

void appendHex4(QByteArray &out, unsigned value)
{
    out += "\\u";
    out += kHexDigits[(value >> 12) & 0xF];
    out += kHexDigits[(value >> 8) & 0xF];
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

// Length of a valid UTF-8 sequence starting at `i`, 0 when invalid. Encoded
// surrogates (ED A0..BF xx) are reported through `surrogate`.
int utf8SequenceLength(const std::string &text, size_t i, unsigned &codePoint, bool &surrogate)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    surrogate = false;
    int length = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // Leads C0 and C1 could only start overlong forms of ASCII, and leads above F4 would pass
    // U+10FFFF, so both fall through to invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (i + static_cast<size_t>(length) > text.size()) {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<size_t>(k));
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, which would give one character several spellings, and values beyond
    // Unicode: F4 90 80 80 decodes to 0x110000 and fails here.
    if ((length == 3 && codePoint < 0x800) || (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF))) {
        return 0;
    }
    // ED A0 80 decodes to 0xD800. It still returns length 3, because the caller replaces or
    // escapes it instead of failing.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
        surrogate = true;
    }
    return length;
}

// Printable ASCII other than the quote and the backslash: written as is.
bool needsNoEscape(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Appends to the caller's buffer and keeps no state between calls besides the options, so the
// recursion needs only the depth passed along.
class Writer {
public:
    explicit Writer(const CanonicalJsonOptions &options) : m_options(options) {}

    // `depth` counts the containers around `value`; the limit keeps a value
    // built from outside input from exhausting the stack.
    void write(const Json &value, QByteArray &out, int depth = 0) const
    {
        // Only containers are limited: with the outermost at depth 0, kMaxJsonDepth nested
        // containers pass and the next one throws, while a scalar at that depth is still written.
        if (value.is_structured() && depth >= kMaxJsonDepth) {
            throw JsonReadError(jsonTooDeepMessage());
        }
        switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += QByteArray::number(value.get<qint64>());
            return;
        // Kept apart from the signed case because values from 2^63 up do not fit a qint64.
        case Json::value_t::number_unsigned:
            out += QByteArray::number(value.get<quint64>());
            return;
        case Json::value_t::number_float:
            writeFloat(value.get<double>(), out);
            return;
        case Json::value_t::string:
            writeString(value.get_ref<const std::string &>(), out);
            return;
        case Json::value_t::array:
            writeArray(value, out, depth + 1);
            return;
        case Json::value_t::object:
            writeObject(value, out, depth + 1);
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
        }
        unsupported(QString::fromLatin1(value.type_name()));
    }

private:
    [[noreturn]] void unsupported(const QString &typeName) const
    {
        throw StateError(m_options.unsupportedValueMessage + typeName);
    }

    void writeFloat(double number, QByteArray &out) const
    {
        // Must come first: infinities and NaN have no JSON form, and formatCanonicalDouble expects
        // a finite number.
        if (!std::isfinite(number)) {
            unsupported(QStringLiteral("non-finite number"));
        }
        // The upper bound is exclusive because 2^63 itself does not fit a qint64, while -2^63
        // does; converting a double outside the range would be undefined. Within it, 3.0 becomes
        // "3" and -0.0 becomes "0", losing its sign.
        constexpr double kInt64Bound = 9223372036854775808.0; // 2^63
        if (m_options.integralFloatsAsIntegers && number == std::trunc(number) && number >= -kInt64Bound
            && number < kInt64Bound) {
            out += QByteArray::number(static_cast<qint64>(number));
            return;
        }
        out += formatCanonicalDouble(number);
    }

    void writeString(const std::string &text, QByteArray &out) const
    {
        out += '"';
        size_t i = 0;
        while (i < text.size()) {
            // A run of characters that stand for themselves goes out in one
            // append: most text is such runs.
            size_t plain = i;
            while (plain < text.size() && needsNoEscape(static_cast<unsigned char>(text[plain]))) {
                ++plain;
            }
            if (plain > i) {
                out.append(text.data() + i, qsizetype(plain - i));
                i = plain;
                // Goes back to the loop condition, since the run may have ended at the end of the
                // text and text[i] must not be read then.
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHexDigits[c >> 4];
                        out += kHexDigits[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
                }
                ++i;
                continue;
            }
            unsigned codePoint = 0;
            bool surrogate = false;
            const int length = utf8SequenceLength(text, i, codePoint, surrogate);
            if (length == 0) {
                throw StateError(QStringLiteral("Canonical JSON needs UTF-8 strings"));
            }
            if (surrogate) {
                if (m_options.escapeUnpairedSurrogates) {
                    appendHex4(out, codePoint);
                } else {
                    out += "\xEF\xBF\xBD";
                }
            } else {
                out.append(text.data() + i, length);
            }
            i += static_cast<size_t>(length);
        }
        out += '"';
    }

    void writeArray(const Json &array, QByteArray &out, int depth) const
    {
        out += '[';
        bool first = true;
        for (const Json &element : array) {
            // Skipped before the comma logic, so [null,1] becomes [1] with no stray comma. Later
            // elements move up, so their positions change.
            if (m_options.dropNulls && isNullAfterCanonical(element)) {
                continue;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            write(element, out, depth);
        }
        out += ']';
    }

    void writeObject(const Json &object, QByteArray &out, int depth) const
    {
        // Borrows keys and values from the object instead of copying them; the pointers hold
        // because the object is not changed while it is written.
        struct Member {
            const std::string *key;
            const Json *value;
        };
        std::vector<Member> members;
        members.reserve(object.size());
        bool asciiKeys = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (m_options.dropNulls && isNullAfterCanonical(it.value())) {
                continue;
            }
            asciiKeys = asciiKeys && std::all_of(it.key().begin(), it.key().end(),
                                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            members.push_back({&it.key(), &it.value()});
        }
        // Keys are ordered by UTF-16 code units, which differs from the byte
        // order of UTF-8 keys above U+FFFF; ASCII keys order alike either way.
        if (asciiKeys) {
            std::stable_sort(members.begin(), members.end(),
                             [](const Member &a, const Member &b) { return *a.key < *b.key; });
        } else {
            // U+FF61 sorts before U+10000 in UTF-8 (EF before F0) but after it in UTF-16 (FF61
            // after D800). Each key is converted once here, not in every comparison. A key with
            // invalid UTF-8 is not caught by the conversion but later by writeString.
            std::vector<std::pair<QString, Member>> keyed;
            keyed.reserve(members.size());
            for (const Member &member : members) {
                keyed.emplace_back(QString::fromStdString(*member.key), member);
            }
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            // Copied back so that the output loop below serves both sort paths.
            for (std::size_t i = 0; i < keyed.size(); ++i) {
                members[i] = keyed[i].second;
            }
        }
        out += '{';
        bool first = true;
        for (const Member &member : members) {
            if (!first) {
                out += ',';
            }
            first = false;
            writeString(*member.key, out);
            out += ':';
            write(*member.value, out, depth);
        }
        out += '}';
    }

    // Only null itself is null after canonicalisation: objects and arrays
    // stay (possibly empty) containers.
    static bool isNullAfterCanonical(const Json &value) { return value.is_null(); }

    // A reference, so the options must outlive the writer; canonicalJsonUtf8 uses it only as a
    // temporary.
    const CanonicalJsonOptions &m_options;
};

} // namespace

CanonicalJsonOptions CanonicalJsonOptions::promptMetadata()
{
    CanonicalJsonOptions options;
    options.integralFloatsAsIntegers = true;
    options.unsupportedValueMessage = QStringLiteral("Unsupported prompt metadata value type: ");
    return options;
}

// Integral floats stay floats here, so 1.0 and the integer 1 give different text.
CanonicalJsonOptions CanonicalJsonOptions::syncPayload()
{
    CanonicalJsonOptions options;
    options.dropNulls = true;
    options.escapeUnpairedSurrogates = true;
    return options;
}

QByteArray formatCanonicalDouble(double value)
{
    // Both zeros compare equal to 0.0, so the sign has to be read with signbit.
    if (value == 0.0) {
        return std::signbit(value) ? QByteArrayLiteral("-0.0") : QByteArrayLiteral("0.0");
    }
    // Shortest round-trip digits, read off the scientific form.
    char buffer[64];
    // The shortest form takes at most 24 characters (sign, 17 digits, point, e+308), so the buffer
    // cannot overflow.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const bool negative = text.front() == '-';
    const size_t ePos = text.find('e');
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < ePos; ++i) {
        if (text[i] != '.') {
            digits += text[i];
        }
    }
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so only a plus is skipped.
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1; // value = 0.digits × 10^n

    std::string out = negative ? "-" : "";
    // An integral value: 1500 has digits "15" and n = 4, so two zeros are added, giving "1500.0".
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
        // The point falls inside the digits: 123.45 has digits "12345" and n = 3.
        out += ".0";
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<size_t>(n));
        out += '.';
        // Below one: 0.05 has digits "5" and n = -1, so one zero follows the point. The smallest
        // power of ten here is 1e-6, with n = -5.
        out += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += (n - 1 >= 0) ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return QByteArray::fromStdString(out);
}

QByteArray canonicalJsonUtf8(const Json &value, const CanonicalJsonOptions &options)
{
    QByteArray out;
    Writer(options).write(value, out);
    return out;
}

QString canonicalJson(const Json &value, const CanonicalJsonOptions &options)
{
    // Decoding loses nothing, because writeString lets only valid UTF-8 through.
    return QString::fromUtf8(canonicalJsonUtf8(value, options));
}

} // namespace corvida
