/*
 * Parses a restricted form of JSON in one forward pass and gives nullopt at the first thing
 * outside it. readPlainJson runs a PlainReader over the bytes; readValue picks a method by the
 * first byte, and arrays and objects call it again for what they hold. The methods share one
 * cursor, which is not put back on failure, so a reader that has returned false is of no further
 * use. Values are built in place, so the output may be half filled after a failure.
 */
#include "common/plain_json_reader.h"

#include <cstdint>
#include <string>
#include <utility>

namespace corvida {

namespace {

// Reads one value at a time off [at, end). Every method returns false as
// soon as the text leaves the plain form; the value read so far is then
// dropped and the whole text goes to the full parser.
class PlainReader {
public:
    // The bytes are viewed as unsigned so that tests such as c < 0x20 treat 0x80 and above as
    // large values even where char is signed.
    PlainReader(const char *begin, const char *end)
        : m_at(reinterpret_cast<const unsigned char *>(begin)), m_end(reinterpret_cast<const unsigned char *>(end))
    {
    }

    bool readDocument(Json &out)
    {
        skipSpace();
        if (!readValue(out, 0)) {
            return false;
        }
        skipSpace();
        // Anything after the value (a NUL byte among others, which the full
        // parser takes for the end) is left to the full parser.
        return m_at == m_end;
    }

private:
    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) {
            ++m_at;
        }
    }

    bool readValue(Json &out, int depth)
    {
        if (m_at == m_end) {
            return false;
        }
        switch (*m_at) {
        case '{':
            return readObject(out, depth + 1);
        case '[':
            return readArray(out, depth + 1);
        case '"': {
            std::string text;
            if (!readString(text)) {
                return false;
            }
            out = Json(std::move(text));
            return true;
        }
        case 't':
            return readWord("true", Json(true), out);
        case 'f':
            return readWord("false", Json(false), out);
        case 'n':
            return readWord("null", Json(nullptr), out);
        default:
            return readInteger(out);
        }
    }

    bool readWord(std::string_view word, Json value, Json &out)
    {
        // The length is compared first, so the view never reaches past m_end. What follows the
        // word is not looked at here: "truex" passes, then fails in the caller, which wants a
        // comma, a closing bracket or the end.
        if (std::size_t(m_end - m_at) < word.size() ||
            std::string_view(reinterpret_cast<const char *>(m_at), word.size()) != word) {
            return false;
        }
        m_at += word.size();
        out = std::move(value);
        return true;
    }

    // An integer as the full parser keeps it: unsigned without a sign,
    // signed with one. A fraction, an exponent or a value past 64 bits
    // (a floating-point number there) is not plain.
    bool readInteger(Json &out)
    {
        // readValue has made sure a byte is there. It also sends every byte that starts no other
        // value here, and the digit test below refuses those along with a lone minus.
        const bool negative = *m_at == '-';
        if (negative) {
            ++m_at;
        }
        if (m_at == m_end || *m_at < '0' || *m_at > '9') {
            return false;
        }
        std::uint64_t magnitude = 0;
        // A leading zero must stand alone: in "012" the check after the digits finds the 1 and
        // refuses the text.
        if (*m_at == '0') {
            ++m_at;
        } else {
            while (m_at != m_end && *m_at >= '0' && *m_at <= '9') {
                const auto digit = std::uint64_t(*m_at - '0');
                // Tested before multiplying, since unsigned arithmetic would wrap silently. With
                // 1844674407370955161 read so far, a further 5 gives exactly UINT64_MAX and is
                // taken, while a 6 is refused.
                if (magnitude > (UINT64_MAX - digit) / 10) {
                    return false;
                }
                magnitude = magnitude * 10 + digit;
                ++m_at;
            }
        }
        if (m_at != m_end && ((*m_at >= '0' && *m_at <= '9') || *m_at == '.' || *m_at == 'e' || *m_at == 'E')) {
            return false;
        }
        if (!negative) {
            out = Json(magnitude);
            return true;
        }
        // The lowest signed value has a magnitude one above INT64_MAX, so it can't be had by
        // negating a signed number and gets its own case below.
        constexpr std::uint64_t kLowest = std::uint64_t(INT64_MAX) + 1;
        if (magnitude > kLowest) {
            return false;
        }
        out = Json(magnitude == kLowest ? INT64_MIN : -std::int64_t(magnitude));
        return true;
    }

    static int hexDigit(unsigned char c)
    {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // The length of the well-formed UTF-8 sequence at m_at (its lead byte
    // 0x80 or above), 0 for an ill-formed one.
    int utf8SequenceLength() const
    {
        const unsigned char lead = *m_at;
        const std::size_t left = std::size_t(m_end - m_at);
        const auto continuation = [this](std::size_t index, unsigned char low, unsigned char high) {
            return m_at[index] >= low && m_at[index] <= high;
        };
        // Leads 0xC0 and 0xC1 would only spell ASCII in two bytes, so they fall through to 0, as
        // do stray continuation bytes. In each branch the remaining length is tested before any
        // later byte is read.
        if (lead >= 0xC2 && lead <= 0xDF) {
            return left >= 2 && continuation(1, 0x80, 0xBF) ? 2 : 0;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above
            // 0x9F would encode a surrogate, as ED A0 80 does for U+D800.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            return left >= 3 && continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            // The narrower ranges refuse overlong forms after 0xF0 and code points above U+10FFFF
            // after 0xF4.
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            return left >= 4 && continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                           continuation(3, 0x80, 0xBF)
                       ? 4
                       : 0;
        }
        return 0;
    }

    // m_at is on the opening quote.
    bool readString(std::string &out)
    {
        ++m_at;
        // Start of the bytes not yet copied. They are appended in one piece at an escape or the
        // closing quote, so a\nb goes out as "a", the newline, then "b".
        const unsigned char *run = m_at;
        for (;;) {
            if (m_at == m_end) {
                return false;
            }
            const unsigned char c = *m_at;
            if (c == '"') {
                out.append(reinterpret_cast<const char *>(run), std::size_t(m_at - run));
                ++m_at;
                return true;
            }
            if (c == '\\') {
                out.append(reinterpret_cast<const char *>(run), std::size_t(m_at - run));
                if (!readEscape(out)) {
                    return false;
                }
                run = m_at;
                continue;
            }
            if (c < 0x20) {
                return false;
            }
            if (c < 0x80) {
                ++m_at;
                continue;
            }
            const int length = utf8SequenceLength();
            if (length == 0) {
                return false;
            }
            m_at += length;
        }
    }

    // m_at is on the backslash. A \u of a surrogate is not plain.
    bool readEscape(std::string &out)
    {
        ++m_at;
        if (m_at == m_end) {
            return false;
        }
        const unsigned char kind = *m_at++;
        switch (kind) {
        case '"':
        case '\\':
        case '/':
            out += char(kind);
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        // Checked once for all four digits, as the loop advances without looking at m_end.
        if (m_end - m_at < 4) {
            return false;
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(*m_at++);
            if (digit < 0) {
                return false;
            }
            code = code << 4 | unsigned(digit);
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
        return true;
    }

    bool readArray(Json &out, int depth)
    {
        // Bounds the recursion: an array at level 256 is still read, one at level 257 is refused
        // before its contents are touched.
        if (depth > kMaxJsonDepth) {
            return false;
        }
        ++m_at;
        out = Json::array();
        Json::array_t &items = out.get_ref<Json::array_t &>();
        skipSpace();
        if (m_at != m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            skipSpace();
            // The element is added first and then read in place, which saves a move. After a comma
            // a value must follow: in "[1,]" readValue meets the bracket and fails.
            items.emplace_back();
            if (!readValue(items.back(), depth)) {
                return false;
            }
            skipSpace();
            if (m_at == m_end) {
                return false;
            }
            if (*m_at == ']') {
                ++m_at;
                return true;
            }
            if (*m_at != ',') {
                return false;
            }
            ++m_at;
        }
    }

    bool readObject(Json &out, int depth)
    {
        if (depth > kMaxJsonDepth) {
            return false;
        }
        ++m_at;
        out = Json::object();
        Json::object_t &members = out.get_ref<Json::object_t &>();
        skipSpace();
        if (m_at != m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skipSpace();
            if (m_at == m_end || *m_at != '"') {
                return false;
            }
            std::string key;
            if (!readString(key)) {
                return false;
            }
            // The full parser keeps a repeated key's first place and last
            // value; such a text is left to it.
            for (const auto &member : members) {
                // Each key is compared with all earlier ones, so the cost grows with the square of
                // the member count.
                if (member.first == key) {
                    return false;
                }
            }
            skipSpace();
            if (m_at == m_end || *m_at != ':') {
                return false;
            }
            ++m_at;
            skipSpace();
            // The ordered object is a vector of pairs, and emplace_back appends without looking
            // for the key; the scan above is what keeps keys unique.
            members.emplace_back(std::move(key), Json());
            if (!readValue(members.back().second, depth)) {
                return false;
            }
            skipSpace();
            if (m_at == m_end) {
                return false;
            }
            if (*m_at == '}') {
                ++m_at;
                return true;
            }
            if (*m_at != ',') {
                return false;
            }
            ++m_at;
        }
    }

    // The next unread byte and the end of the text. The reader owns neither, so the caller's
    // buffer must outlive it.
    const unsigned char *m_at;
    const unsigned char *m_end;
};

} // namespace

// An empty or all-space text gives nullopt too, as readValue finds no byte to start from.
std::optional<Json> readPlainJson(QByteArrayView utf8)
{
    Json value;
    PlainReader reader(utf8.data(), utf8.data() + utf8.size());
    if (!reader.readDocument(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace corvida
