/*
 * Parses an HTTP/1.x answer with a state machine that can stop and resume at any byte. feed loops
 * over the received piece: line-based states collect text through takeLine, while body states copy
 * payload to the caller. headLine handles the status and header lines, and at the blank line
 * startBody picks the state that matches the body's framing. m_left counts the bytes due in the
 * current chunk or declared body. When the connection closes, finish decides whether that ended
 * the answer properly.
 */
#include "common/http1_response_reader.h"

#include <algorithm>

namespace corvida {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "1a", "1A; name=value": the size, none when malformed.
std::optional<qint64> chunkSize(QByteArrayView line)
{
    const qsizetype extension = line.indexOf(';');
    const QByteArrayView digits = (extension < 0 ? line : line.first(extension)).trimmed();
    // Sixteen hex digits would overflow; no sane chunk needs more than fifteen.
    if (digits.isEmpty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), isHexDigit)) {
        return std::nullopt;
    }
    // The digits were checked above, so a sign or "0x" prefix cannot reach this conversion. "1A;
    // name=value" gives 26.
    return digits.toLongLong(nullptr, 16);
}

} // namespace

bool Http1ResponseReader::feed(QByteArrayView bytes, QByteArray &body)
{
    QByteArray line;
    while (!bytes.isEmpty()) {
        switch (m_state) {
        case State::Head:
            if (!takeLine(bytes, line)) {
                // The piece ended inside a line, so the unfinished part in m_line counts towards
                // the limit too.
                return m_headBytes + m_line.size() <= kMaxHeadBytes || fail(QStringLiteral("The answer's head is too long."));
            }
            // The 1 stands for the line feed; a stripped carriage return is not counted. The sum
            // is not reset after an interim answer, so the limit covers all heads together.
            m_headBytes += line.size() + 1;
            if (m_headBytes > kMaxHeadBytes) {
                return fail(QStringLiteral("The answer's head is too long."));
            }
            if (!headLine(line)) {
                return false;
            }
            break;
        case State::ChunkSize:
            if (!takeLine(bytes, line)) {
                break;
            }
            if (const std::optional<qint64> size = chunkSize(line)) {
                m_left = *size;
                // A chunk of size 0 marks the end of the body; only trailer lines and a blank line
                // follow.
                m_state = *size == 0 ? State::Trailers : State::ChunkData;
                break;
            }
            return fail(QStringLiteral("The answer's chunk size is malformed."));
        case State::ChunkData:
        case State::Length: {
            // Takes no more than is due, as the piece may run on into the next chunk's framing.
            // With 5 bytes left and 8 received, 5 go to the body and 3 stay for the next state.
            const qsizetype taken = qsizetype(std::min<qint64>(m_left, bytes.size()));
            body.append(bytes.first(taken));
            bytes = bytes.sliced(taken);
            m_left -= taken;
            if (m_left == 0) {
                m_state = m_state == State::Length ? State::Done : State::ChunkEnd;
            }
            break;
        }
        case State::ChunkEnd:
            if (!takeLine(bytes, line)) {
                break;
            }
            // Only the line end that closes the chunk data may stand here; other text means the
            // announced size was wrong.
            if (!line.isEmpty()) {
                return fail(QStringLiteral("The answer's chunk does not end where its size says."));
            }
            m_state = State::ChunkSize;
            break;
        case State::Trailers:
            // Trailer lines are read and dropped; the blank line ends the answer.
            if (takeLine(bytes, line) && line.isEmpty()) {
                m_state = State::Done;
            }
            break;
        case State::UntilClose:
            body.append(bytes);
            bytes = {};
            break;
        case State::Done:
            m_keepAlive = false; // whatever follows belongs to no answer of ours
            return true;
        case State::Failed:
            return false;
        }
        // Bounds the memory an unended line can take in the states after the head, where
        // m_headBytes no longer counts.
        if (m_line.size() > kMaxHeadBytes) {
            return fail(QStringLiteral("A line of the answer is too long."));
        }
    }
    return m_state != State::Failed;
}

void Http1ResponseReader::tookPlainBody(qint64 length)
{
    // Mirrors what feed does in the Length state, for bytes that bypassed it. Without this count
    // the answer would never reach Done.
    if (m_state != State::Length || length <= 0) {
        return;
    }
    m_left -= std::min(length, m_left);
    if (m_left == 0) {
        m_state = State::Done;
    }
}

bool Http1ResponseReader::finish()
{
    switch (m_state) {
    case State::Done:
        return true;
    case State::UntilClose:
        m_state = State::Done;
        m_keepAlive = false;
        return true;
    case State::Failed:
        return false;
    case State::Head:
        // Nothing at all was received, which gets its own message; a close midway through a head
        // falls through to the general one.
        if (!m_statusSeen && m_headBytes == 0 && m_line.isEmpty()) {
            return fail(QStringLiteral("The connection closed before an answer came."));
        }
        break;
    default:
        break;
    }
    return fail(QStringLiteral("The connection closed before the answer ended."));
}

std::optional<QByteArray> Http1ResponseReader::header(QByteArrayView name) const
{
    std::optional<QByteArray> value;
    for (const auto &[key, text] : m_headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            // Joins repeated headers in order of arrival: "a" and then "b" give "a, b".
            value = value ? *value + ", " + text : text;
        }
    }
    return value;
}

bool Http1ResponseReader::fail(const QString &error)
{
    // Failed is final: later calls to feed with more bytes, and to finish, return false. Returning
    // false here lets callers fail and return in one statement.
    m_state = State::Failed;
    m_error = error;
    return false;
}

bool Http1ResponseReader::takeLine(QByteArrayView &bytes, QByteArray &line)
{
    const qsizetype end = bytes.indexOf('\n');
    if (end < 0) {
        // No line end yet: the rest is kept for the next call, and emptying `bytes` ends the
        // caller's loop.
        m_line.append(bytes);
        bytes = {};
        return false;
    }
    if (m_line.isEmpty()) {
        line = bytes.first(end).toByteArray();
    } else {
        line = std::exchange(m_line, {});
        line.append(bytes.first(end));
    }
    bytes = bytes.sliced(end + 1);
    // Checked on the joined line, so a CR at the end of one piece and the LF at the start of the
    // next still count as one line end.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return true;
}

bool Http1ResponseReader::headLine(const QByteArray &line)
{
    if (!m_statusSeen) {
        // "HTTP/1.1 200 OK"; the reason may be empty or missing.
        const QList<QByteArray> parts = line.split(' ');
        bool number = false;
        // The code must be exactly three characters long; otherwise `number` stays false and the
        // line is refused.
        const int status = parts.size() >= 2 && parts[1].size() == 3 ? parts[1].toInt(&number) : 0;
        if (!line.startsWith("HTTP/1.") || !number || status < 100) {
            return fail(QStringLiteral("The answer's status line is malformed."));
        }
        m_status = status;
        m_statusSeen = true;
        m_keepAlive = !line.startsWith("HTTP/1.0"); // 1.0 closes unless it says otherwise
        return true;
    }
    if (line.isEmpty()) {
        if (m_status < 200) {
            // An interim answer (100 Continue, 103 Early Hints): the real one follows.
            m_statusSeen = false;
            m_headers.clear();
            return true;
        }
        return startBody();
    }
    const qsizetype colon = line.indexOf(':');
    // Refuses a line without a colon (-1) as well as one with an empty name (0).
    if (colon <= 0) {
        return fail(QStringLiteral("The answer's header line is malformed."));
    }
    m_headers.emplace_back(line.first(colon).trimmed(), line.sliced(colon + 1).trimmed());
    return true;
}

bool Http1ResponseReader::startBody()
{
    if (const std::optional<QByteArray> connection = header("Connection")) {
        const auto says = [tokens = connection->split(',')](QByteArrayView word) {
            return std::any_of(tokens.cbegin(), tokens.cend(), [word](const QByteArray &token) {
                return token.trimmed().compare(word, Qt::CaseInsensitive) == 0;
            });
        };
        // Until here m_keepAlive holds the default of the HTTP version. "close" wins over
        // "keep-alive", and "keep-alive" can turn it on for HTTP/1.0.
        m_keepAlive = !says("close") && (m_keepAlive || says("keep-alive"));
    }
    // These statuses have no body, whatever length or coding their headers announce.
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
        return true;
    }
    if (const std::optional<QByteArray> coding = header("Transfer-Encoding")) {
        // The last coding decides the framing: "gzip, chunked" is read as chunks, and the body
        // handed out is still gzip data. With no comma, lastIndexOf gives -1 and the whole value
        // is taken. This comes before Content-Length, which is ignored when both are present.
        const QByteArray last = coding->sliced(coding->lastIndexOf(',') + 1).trimmed();
        m_state = last.compare("chunked", Qt::CaseInsensitive) == 0 ? State::ChunkSize : State::UntilClose;
        m_keepAlive = m_keepAlive && m_state != State::UntilClose;
        return true;
    }
    if (const std::optional<QByteArray> length = header("Content-Length")) {
        // Repeated equal values arrive joined ("5, 5"); differing ones are an error.
        const QList<QByteArray> values = length->split(',');
        const QByteArray first = values.front().trimmed();
        bool number = false;
        const qint64 size = first.toLongLong(&number);
        const bool agreed = std::all_of(values.cbegin(), values.cend(),
                                        [&](const QByteArray &value) { return value.trimmed() == first; });
        if (!number || size < 0 || !agreed) {
            return fail(QStringLiteral("The answer's Content-Length is malformed."));
        }
        m_left = size;
        // An empty body must be Done at once, since no further byte may come to move the state on.
        m_state = size == 0 ? State::Done : State::Length;
        return true;
    }
    // Without declared framing only the close marks the end, so the connection cannot be used
    // again.
    m_state = State::UntilClose;
    m_keepAlive = false;
    return true;
}

} // namespace corvida
