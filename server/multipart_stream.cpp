#include "server/multipart_stream.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

namespace corvida::server {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// A part's header lines together, as the library allows for its own.
constexpr std::size_t kMaxHeaderBytes = 8192;

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view unquoted(std::string_view value)
{
    value = trimmed(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// The parameters of `form-data; name="..."; filename="..."`; a semicolon
// inside quotes belongs to the value.
void readDisposition(std::string_view value, std::string &name, std::string &fileName)
{
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"') {
            quoted = !quoted;
        }
        if (i < value.size() && (value[i] != ';' || quoted)) {
            continue;
        }
        const std::string_view parameter = trimmed(value.substr(start, i - start));
        start = i + 1;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(parameter.substr(0, equals));
        if (equalsIgnoringCase(key, "name")) {
            name = unquoted(parameter.substr(equals + 1));
        } else if (equalsIgnoringCase(key, "filename")) {
            fileName = unquoted(parameter.substr(equals + 1));
        }
    }
}

} // namespace

std::string MultipartStream::boundaryOf(const std::string &contentType)
{
    const std::size_t at = contentType.find("boundary=");
    if (at == std::string::npos) {
        return {};
    }
    std::string_view value(contentType);
    value = value.substr(at + 9);
    value = value.substr(0, value.find(';'));
    return std::string(unquoted(value));
}

MultipartStream::MultipartStream(const std::string &boundary, PartStart start, Chunk chunk, MultipartLimits limits)
    : m_dashBoundary("--" + boundary), m_delimiter("\r\n--" + boundary), m_start(std::move(start)),
      m_chunk(std::move(chunk)), m_limits(limits)
{
    if (boundary.empty()) {
        m_state = State::Failed;
    }
}

bool MultipartStream::feed(const char *data, std::size_t length)
{
    if (m_state == State::Done || m_state == State::Failed) {
        return m_state == State::Done;
    }
    if (m_buffer.capacity() < kBlockBytes) {
        m_buffer.reserve(kBlockBytes + 64 * 1024);
    }
    m_buffer.append(data, length);
    process(false);
    return m_state != State::Failed;
}

bool MultipartStream::finish()
{
    if (m_state != State::Done && m_state != State::Failed) {
        process(true);
    }
    return m_state == State::Done;
}

bool MultipartStream::parseWhole(const char *data, std::size_t length)
{
    if (m_state == State::Done || m_state == State::Failed) {
        return m_state == State::Done;
    }
    m_whole = data;
    m_wholeSize = length;
    m_begin = 0;
    process(true);
    m_whole = nullptr;
    m_wholeSize = 0;
    m_begin = 0;
    return m_state == State::Done;
}

void MultipartStream::process(bool last)
{
    bool progressed = true;
    while (progressed) {
        switch (m_state) {
        case State::Opening: {
            const std::size_t size = m_dashBoundary.size() + kCrlf.size();
            progressed = held() >= size;
            if (progressed) {
                const std::string_view head(heldData(), size);
                if (head.substr(0, m_dashBoundary.size()) != m_dashBoundary || head.substr(m_dashBoundary.size()) != kCrlf) {
                    m_state = State::Failed;
                    return;
                }
                consume(size);
                m_state = State::Headers;
            }
            break;
        }
        case State::Headers:
            progressed = readHeaders();
            break;
        case State::Body:
            progressed = readBody(last);
            break;
        case State::AfterBoundary:
            progressed = readAfterBoundary();
            break;
        case State::Done:
            m_buffer.clear();
            m_begin = 0;
            return;
        case State::Failed:
            return;
        }
    }
    if (last && m_state != State::Done) {
        m_state = State::Failed; // cut off before the closing boundary
    }
}

bool MultipartStream::readHeaders()
{
    const std::string_view rest(heldData(), held());
    const std::size_t end = rest.find(kCrlf);
    // The block's lines together count, however the bytes arrive.
    if ((end == std::string_view::npos ? m_headerBytes + held() : m_headerBytes + end + kCrlf.size())
        > kMaxHeaderBytes) {
        m_state = State::Failed;
        return false;
    }
    if (end == std::string_view::npos) {
        return false;
    }
    const std::string_view line = rest.substr(0, end);
    m_headerBytes += end + kCrlf.size();
    if (line.empty()) {
        m_headerBytes = 0;
        m_nameBytes += m_name.size() + m_fileName.size();
        if (++m_parts > m_limits.maxParts || m_nameBytes > m_limits.maxNameBytes) {
            m_overLimit = true;
            m_state = State::Failed;
            return false;
        }
        httplib::MultipartFormData part;
        part.name = std::exchange(m_name, {});
        part.filename = std::exchange(m_fileName, {});
        part.content_type = std::exchange(m_contentType, {});
        consume(kCrlf.size());
        m_state = m_start(part) ? State::Body : State::Failed;
        return m_state == State::Body;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view key = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(key, "content-type")) {
            m_contentType = value;
        } else if (equalsIgnoringCase(key, "content-disposition")) {
            readDisposition(value, m_name, m_fileName);
        }
    }
    consume(end + kCrlf.size());
    return true;
}

bool MultipartStream::readBody(bool last)
{
    // Searched only once a block is held (or the body has ended), so each
    // byte is looked at once rather than on every network read.
    if (!last && held() < kBlockBytes + m_delimiter.size()) {
        return false;
    }
    const char *data = heldData();
    const std::size_t size = held();
    const void *found = memmem(data, size, m_delimiter.data(), m_delimiter.size());
    if (found) {
        const auto length = std::size_t(static_cast<const char *>(found) - data);
        if (!deliver(length)) {
            return false;
        }
        consume(length + m_delimiter.size());
        m_state = State::AfterBoundary;
        return true;
    }
    // The last bytes may be the start of a delimiter that has not fully arrived.
    const std::size_t safe = size >= m_delimiter.size() ? size - (m_delimiter.size() - 1) : 0;
    if (safe > 0 && deliver(safe)) {
        consume(safe);
    }
    return false;
}

bool MultipartStream::readAfterBoundary()
{
    if (held() < 2) {
        return false;
    }
    const std::string_view next(heldData(), 2);
    if (next == kCrlf) {
        consume(2);
        m_state = State::Headers;
    } else if (next == "--") {
        m_state = State::Done; // the closing boundary; an epilogue is ignored
    } else {
        m_state = State::Failed;
    }
    return m_state != State::Failed;
}

bool MultipartStream::deliver(std::size_t length)
{
    if (length > 0 && !m_chunk(heldData(), length)) {
        m_state = State::Failed;
        return false;
    }
    return true;
}

void MultipartStream::consume(std::size_t length)
{
    m_begin += length;
    if (m_whole) {
        return; // the caller's bytes stay where they are
    }
    if (m_begin == m_buffer.size()) {
        m_buffer.clear();
        m_begin = 0;
    } else if (m_begin >= kBlockBytes / 2) {
        m_buffer.erase(0, m_begin);
        m_begin = 0;
    }
}

} // namespace corvida::server
