#include "server/connection_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace corvida::server {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Whether `events` happen on `socket` within `timeout` (rounded up to
// whole milliseconds, as poll counts them). `stop`, when given, is a file
// that becomes readable when the wait must end at once (false then, unless
// the socket is ready too).
bool waitFor(socket_t socket, short events, std::chrono::microseconds timeout, int stop = -1)
{
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
        std::array<pollfd, 2> entries{pollfd{socket, events, 0}, pollfd{stop, POLLIN, 0}};
        const int ready = ::poll(entries.data(), stop >= 0 ? 2 : 1, int(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0 && entries[0].revents != 0;
        }
    }
}

void ipAndPort(const sockaddr_storage &address, socklen_t length, std::string &ip, int &port)
{
    if (address.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    } else if (address.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    } else {
        return;
    }
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, text.data(), socklen_t(text.size()),
                      nullptr, 0, NI_NUMERICHOST) == 0) {
        ip = text.data();
    }
}

// The connection serving this thread's request, and whether that request
// asked for the connection to close after its answer.
thread_local ConnectionStream *t_stream = nullptr;
thread_local bool t_closeAfterAnswer = false;

} // namespace

StopCut::StopCut() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopCut::~StopCut()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void StopCut::cut()
{
    beginStopping();
    if (m_cut.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // Never read: the file stays readable, and every wait on it ends.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

void answerCut(ConnectionStream &stream)
{
    const bool tooLarge = stream.cut() == RequestCut::HeaderTooLarge;
    const std::string body = tooLarge ? R"({"message":"The request headers are too large."})"
                                      : R"({"message":"The request took too long to arrive."})";
    const std::string answer = std::string(tooLarge ? "HTTP/1.1 431 Request Header Fields Too Large"
                                                    : "HTTP/1.1 408 Request Timeout")
                               + "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8"
                                 "\r\nContent-Length: "
                               + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = stream.write(answer.data() + sent, answer.size() - sent);
        if (n <= 0) {
            return;
        }
        sent += std::size_t(n);
    }
}

void closeConnectionAfterAnswer()
{
    t_closeAfterAnswer = true;
}

bool connectionClosesAfterAnswer()
{
    return t_closeAfterAnswer;
}

RequestCut currentRequestCut()
{
    return t_stream ? t_stream->cut() : RequestCut::None;
}

ConnectionStream *currentConnection()
{
    return t_stream;
}

void setCurrentConnection(ConnectionStream *stream)
{
    t_stream = stream;
    t_closeAfterAnswer = false;
}

bool deferBodyToPark(std::uint64_t length, std::string withoutAccountFrom)
{
    return t_stream && t_stream->deferBody(length, std::move(withoutAccountFrom));
}

bool deferChunkedBodyToPark(std::uint64_t limit, std::string withoutAccountFrom)
{
    return t_stream && t_stream->deferChunkedBody(limit, std::move(withoutAccountFrom));
}

bool bodyBuffered(std::uint64_t length)
{
    return t_stream && t_stream->restBuffered(length);
}

ConnectionStream::ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                                   std::chrono::microseconds writeTimeout, RequestLimits limits, SSL *tls)
    : m_socket(socket), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout), m_limits(limits), m_tls(tls),
      m_phaseStarted(SteadyClock::now())
{
}

void ConnectionStream::beginRequest()
{
    m_requestStart = m_begin;
    m_requestBuffered = true;
    m_headScan = 0;
    m_deferredUntil = 0;
    m_deferredOnce = false;
    m_phase = Phase::Headers;
    m_cut = RequestCut::None;
    m_pendingCut = RequestCut::None;
    m_phaseStarted = SteadyClock::now();
    m_phaseBytes = 0;
    m_blankLineMatch = 0;
    m_answered = false;
    m_bodyRateFloor = nullptr;
    m_chunkCheck.reset();
}

std::chrono::microseconds ConnectionStream::readWait(SteadyClock::time_point now)
{
    using std::chrono::microseconds;
    SteadyClock::time_point deadline;
    if (m_phase == Phase::Headers) {
        deadline = m_phaseStarted + m_limits.headerTimeout;
    } else if (const std::size_t rate = std::max(m_limits.minBodyBytesPerSecond,
                                                 m_bodyRateFloor ? m_bodyRateFloor->load() : std::size_t(0));
               rate > 0) {
        deadline = m_phaseStarted + m_limits.bodyGrace
                   + microseconds(std::int64_t(double(m_phaseBytes) * 1e6 / double(rate)));
    } else {
        return m_readTimeout;
    }
    return std::min(m_readTimeout, std::chrono::duration_cast<microseconds>(deadline - now));
}

bool ConnectionStream::waitFor(short events, std::chrono::microseconds timeout) const
{
    if (stopCut()) {
        return false;
    }
    return server::waitFor(m_socket, events, timeout, m_stopCut ? m_stopCut->fd() : -1);
}

void ConnectionStream::cutOffAsTooSlow()
{
    if (stopCut()) {
        m_cut = RequestCut::ServerStopping;
        return;
    }
    // Whichever bound the wait ran into (the read time-out, the minimum rate
    // or the scarce-slot rate, which may have dropped back while the read
    // waited), the request arrived too slowly, and is answered so (408).
    m_cut = m_phase == Phase::Headers ? RequestCut::HeaderTooSlow : RequestCut::BodyTooSlow;
}

bool ConnectionStream::count(const char *data, std::size_t length)
{
    if (m_phase == Phase::Body) {
        m_phaseBytes += length;
        if (m_chunkCheck && m_chunkCheck->feed(data, length) == ChunkedBodyEnd::Found::Malformed) {
            m_cut = RequestCut::BodyMalformed;
            return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\r') {
            m_blankLineMatch = m_blankLineMatch == 2 ? 3 : 1;
        } else if (c == '\n' && (m_blankLineMatch == 1 || m_blankLineMatch == 3)) {
            ++m_blankLineMatch;
        } else {
            m_blankLineMatch = 0;
        }
        if (m_blankLineMatch == 4) {
            m_phase = Phase::Body;
            m_phaseStarted = SteadyClock::now();
            m_phaseBytes = length - i - 1;
            return true;
        }
        if (++m_phaseBytes > m_limits.maxHeaderBytes) {
            m_cut = RequestCut::HeaderTooLarge;
            return false;
        }
    }
    return true;
}

bool ConnectionStream::is_readable() const
{
    return waitReadable(std::chrono::duration_cast<milliseconds>(m_readTimeout));
}

bool ConnectionStream::is_writable() const
{
    return waitFor(POLLOUT, m_writeTimeout);
}

bool ConnectionStream::waitReadable(milliseconds timeout) const
{
    return buffered() > 0 || (m_tls && SSL_pending(m_tls) > 0) || waitFor(POLLIN, timeout);
}

ssize_t ConnectionStream::read(char *ptr, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (m_cut != RequestCut::None) {
        return -1;
    }
    if (stopCut()) {
        // Cut while it arrives, the request is never taken whole: an upload
        // is not stored, and its client sends it again.
        m_cut = RequestCut::ServerStopping;
        return -1;
    }
    if (buffered() == 0 && m_pendingCut != RequestCut::None) {
        m_cut = m_pendingCut;
        return -1;
    }
    if (buffered() == 0 && m_peerClosed) {
        return 0;
    }
    if (m_tls && buffered() == 0) {
        m_requestBuffered = false;
        return readTls(ptr, size);
    }
    if (buffered() == 0) {
        m_requestBuffered = false;
        const auto now = SteadyClock::now();
        const std::chrono::microseconds wait = readWait(now);
        if (wait.count() <= 0 || !waitFor(POLLIN, wait)) {
            cutOffAsTooSlow();
            return -1;
        }
        // A read as large as the buffer goes straight to the caller.
        const bool direct = size >= kReadAheadBytes;
        if (!direct && m_capacity < kReadAheadBytes) {
            m_buffer = newBuffer(kReadAheadBytes);
            m_capacity = kReadAheadBytes;
        }
        ssize_t received = 0;
        do {
            received = direct ? ::recv(m_socket, ptr, size, 0) : ::recv(m_socket, m_buffer.get(), m_capacity, 0);
        } while (received < 0 && errno == EINTR);
        if (direct || received <= 0) {
            if (received > 0 && !count(ptr, std::size_t(received))) {
                return -1;
            }
            return received < 0 ? -1 : received;
        }
        m_begin = 0;
        m_end = std::size_t(received);
    }
    const std::size_t length = std::min(size, buffered());
    std::memcpy(ptr, m_buffer.get() + m_begin, length);
    m_begin += length;
    if (!count(ptr, length)) {
        return -1;
    }
    return ssize_t(length);
}

ConnectionStream::Buffer ConnectionStream::newBuffer(std::size_t bytes)
{
    // One byte at least: a buffer of none is still a buffer.
    char *allocated = static_cast<char *>(std::malloc(std::max<std::size_t>(bytes, 1)));
    if (!allocated) {
        throw std::bad_alloc();
    }
    return Buffer(allocated);
}

std::size_t ConnectionStream::firstKept() const
{
    return m_requestBuffered ? std::min(m_requestStart, m_begin) : m_begin;
}

void ConnectionStream::dropBefore(std::size_t keep)
{
    m_begin -= keep;
    m_end -= keep;
    m_requestStart = m_requestStart >= keep ? m_requestStart - keep : 0;
}

void ConnectionStream::moveToNewBuffer(std::size_t keep, std::size_t capacity)
{
    const std::size_t live = m_end - keep;
    Buffer moved = newBuffer(capacity);
    if (live > 0) {
        std::memcpy(moved.get(), m_buffer.get() + keep, live);
    }
    m_buffer = std::move(moved);
    m_capacity = capacity;
    dropBefore(keep);
}

void ConnectionStream::reserveTail(std::size_t bytes, std::size_t most)
{
    if (m_capacity - m_end >= bytes) {
        return;
    }
    const std::size_t keep = firstKept();
    const std::size_t live = m_end - keep;
    if (m_capacity - live >= bytes) {
        std::memmove(m_buffer.get(), m_buffer.get() + keep, live);
        dropBefore(keep);
        return;
    }
    const std::size_t capacity = std::max(live + bytes, std::min(2 * live, most));
    if (keep > 0 || !m_buffer) {
        moveToNewBuffer(keep, capacity);
        return;
    }
    // A body arriving fast grows its buffer several times in a moment:
    // extended where it lies, its bytes are not copied each time.
    char *grown = static_cast<char *>(std::realloc(m_buffer.get(), capacity));
    if (!grown) {
        throw std::bad_alloc();
    }
    static_cast<void>(m_buffer.release()); // realloc has taken its bytes over
    m_buffer.reset(grown);
    m_capacity = capacity;
}

ConnectionStream::Received ConnectionStream::receiveAvailable(std::size_t bufferedLimit, bool &wantsWrite)
{
    // Read in pieces that grow with what is buffered, so that a head of a
    // few hundred bytes never costs a large buffer.
    constexpr std::size_t kFirstPiece = 16 * 1024;
    wantsWrite = false;
    bool any = false;
    while (buffered() < bufferedLimit) {
        const std::size_t room = std::min(bufferedLimit - buffered(), std::max(kFirstPiece, buffered()));
        // A body held while it arrives counts against the park's memory by
        // this capacity: it grows to what the request needs, no further.
        reserveTail(room, bufferedLimit);
        ssize_t received = 0;
        if (m_tls) {
            // SSL_get_error reads the thread's error queue, which every
            // connection this thread serves shares: a stale entry would
            // make a read that merely waits for bytes look fatal.
            ERR_clear_error();
            received = SSL_read(m_tls, m_buffer.get() + m_end, int(std::min<std::size_t>(room, 1 << 30)));
            if (received <= 0) {
                const int error = SSL_get_error(m_tls, int(received));
                if (error == SSL_ERROR_ZERO_RETURN) {
                    return Received::Closed;
                }
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    ERR_clear_error();
                    return Received::Failed;
                }
                wantsWrite = error == SSL_ERROR_WANT_WRITE;
                return any ? Received::Some : Received::None;
            }
        } else {
            do {
                received = ::recv(m_socket, m_buffer.get() + m_end, room, MSG_DONTWAIT);
            } while (received < 0 && errno == EINTR);
            if (received == 0) {
                return Received::Closed;
            }
            if (received < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return Received::Failed;
                }
                return any ? Received::Some : Received::None;
            }
        }
        m_end += std::size_t(received);
        any = true;
    }
    return any ? Received::Some : Received::None;
}

bool ConnectionStream::headBuffered()
{
    if (buffered() == 0) {
        return false;
    }
    const std::string_view text(m_buffer.get() + m_begin, buffered());
    const std::size_t found = text.find("\r\n\r\n", m_headScan >= 3 ? m_headScan - 3 : 0);
    m_headScan = text.size();
    return found != std::string_view::npos;
}

void ConnectionStream::releaseEmptyBuffer()
{
    if (buffered() == 0) {
        m_buffer.reset();
        m_capacity = 0;
        m_begin = 0;
        m_end = 0;
        m_requestStart = 0;
    }
}

void ConnectionStream::fitBufferToRequest(std::size_t needed)
{
    const std::size_t keep = firstKept();
    const std::size_t fitted = std::max(needed, m_end - keep);
    if (m_capacity / 2 > fitted) {
        moveToNewBuffer(keep, fitted);
    }
}

bool ConnectionStream::deferBody(std::uint64_t length, std::string withoutAccountFrom)
{
    if (!m_deferrable || m_deferredOnce || !m_requestBuffered || m_pendingCut != RequestCut::None || m_peerClosed
        || restBuffered(length)) {
        return false;
    }
    m_deferredOnce = true;
    m_deferredChunked = false;
    m_deferredWithoutAccountFrom = std::move(withoutAccountFrom);
    m_deferredHead = m_begin - m_requestStart;
    m_deferredUntil = m_deferredHead + std::size_t(length);
    return true;
}

bool ConnectionStream::deferChunkedBody(std::uint64_t limit, std::string withoutAccountFrom)
{
    // Room for the framing of many small chunks besides their data.
    constexpr std::size_t kFramingAllowance = 64 * 1024;
    if (!deferBody(limit + kFramingAllowance, std::move(withoutAccountFrom))) {
        return false;
    }
    m_deferredChunked = true;
    return true;
}

ChunkedBodyEnd::Found ChunkedBodyEnd::feed(const char *data, std::size_t length)
{
    const auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (std::size_t i = 0; i < length && m_state != State::End && m_state != State::Malformed; ++i) {
        const char c = data[i];
        switch (m_state) {
        case State::SizeStart:
            // At least one digit, and nothing before it.
            m_left = 0;
            if (const int digit = hexValue(c); digit >= 0) {
                m_left = std::uint64_t(digit);
                m_state = State::Size;
            } else {
                m_state = State::Malformed;
            }
            break;
        case State::Size:
            if (const int digit = hexValue(c); digit >= 0) {
                // Sizes past any body a route takes are refused, not summed past overflow.
                m_state = m_left < (std::uint64_t(1) << 56) ? State::Size : State::Malformed;
                m_left = m_left * 16 + std::uint64_t(digit);
            } else {
                m_state = c == '\r' ? State::SizeLf : c == ';' || c == ' ' || c == '\t' ? State::Extension : State::Malformed;
            }
            break;
        case State::Extension:
            // The library ends the size line at the first LF, CR or not.
            m_state = c == '\r' ? State::SizeLf : c == '\n' ? State::Malformed : State::Extension;
            break;
        case State::SizeLf:
            m_state = c != '\n' ? State::Malformed : m_left == 0 ? State::FinalCr : State::Data;
            break;
        case State::Data: {
            const std::size_t skipped = std::size_t(std::min<std::uint64_t>(m_left, length - i));
            m_left -= skipped;
            i += skipped - 1;
            if (m_left == 0) {
                m_state = State::DataCr;
            }
            break;
        }
        case State::DataCr:
            m_state = c == '\r' ? State::DataLf : State::Malformed;
            break;
        case State::DataLf:
            m_state = c == '\n' ? State::SizeStart : State::Malformed;
            break;
        case State::FinalCr:
            m_state = c == '\r' ? State::FinalLf : State::Malformed;
            break;
        case State::FinalLf:
            m_state = c == '\n' ? State::End : State::Malformed;
            break;
        case State::End:
        case State::Malformed:
            break;
        }
    }
    return m_state == State::End ? Found::End : m_state == State::Malformed ? Found::Malformed : Found::More;
}

void ConnectionStream::refuseDeferredBody(RequestCut cut)
{
    m_pendingCut = cut;
    const std::size_t head = std::min(m_deferredHead, buffered());
    Buffer kept = newBuffer(head);
    std::memcpy(kept.get(), m_buffer.get() + m_begin, head);
    m_buffer = std::move(kept);
    m_capacity = head;
    m_begin = 0;
    m_end = head;
    m_requestStart = 0;
}

std::size_t ConnectionStream::rewindDeferred()
{
    const std::size_t needed = m_deferredUntil;
    m_deferredUntil = 0;
    m_begin = m_requestStart;
    m_phase = Phase::Headers;
    m_phaseBytes = 0;
    m_blankLineMatch = 0;
    m_headScan = 0;
    m_answered = false;
    return needed;
}

ssize_t ConnectionStream::readTls(char *ptr, std::size_t size)
{
    while (true) {
        // The error queue is this thread's, shared by every connection it serves (see receiveAvailable).
        ERR_clear_error();
        const int received = SSL_read(m_tls, ptr, int(std::min<std::size_t>(size, 1 << 30)));
        if (received > 0) {
            return count(ptr, std::size_t(received)) ? received : -1;
        }
        const int error = SSL_get_error(m_tls, received);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return -1;
        }
        // A record arrives in pieces: each wait counts against the request's deadline.
        const std::chrono::microseconds wait = readWait(SteadyClock::now());
        if (wait.count() <= 0 || !waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait)) {
            cutOffAsTooSlow();
            return -1;
        }
    }
}

ssize_t ConnectionStream::writeTls(const char *ptr, std::size_t size)
{
    while (true) {
        ERR_clear_error();
        const int sent = SSL_write(m_tls, ptr, int(std::min<std::size_t>(size, 1 << 30)));
        if (sent > 0) {
            m_answered = true;
            return sent;
        }
        const int error = SSL_get_error(m_tls, sent);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            || !waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_writeTimeout)) {
            ERR_clear_error();
            return -1;
        }
    }
}

ssize_t ConnectionStream::write(const char *ptr, std::size_t size)
{
    if (m_deferredUntil > 0) {
        return ssize_t(size); // the answer of a pass that only deferred the body
    }
    if (m_deferredOnce && std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) {
        // The pass that deferred the body sent this 100 Continue already,
        // and the body has arrived since.
        return ssize_t(size);
    }
    if (stopCut()) {
        return -1;
    }
    if (m_tls) {
        return writeTls(ptr, size);
    }
    // As a blocking send with the write time-out would: all of it, or what
    // the peer took within the time-out. But every wait is one on the socket
    // and the stop cut together, so that a stopping server cuts an answer a
    // slow reader holds without waiting out the time-out.
    const auto deadline = SteadyClock::now() + m_writeTimeout;
    std::size_t total = 0;
    while (total < size) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
        if (!waitFor(POLLOUT, std::max(left, std::chrono::microseconds(0)))) {
            break;
        }
        ssize_t taken = 0;
        do {
            // A peer gone mid-answer is an error here, not a signal that ends the process.
            taken = ::send(m_socket, ptr + total, size - total, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (taken < 0 && errno == EINTR);
        if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        total += std::size_t(std::max<ssize_t>(taken, 0));
    }
    const ssize_t sent = total > 0 ? ssize_t(total) : -1;
    m_answered = m_answered || sent > 0;
    return sent < 0 ? -1 : sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    socketEnd(m_remote, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    socketEnd(m_local, ::getsockname, ip, port);
}

void ConnectionStream::socketEnd(std::optional<std::pair<std::string, int>> &end,
                                 int (*ask)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
{
    if (!end) {
        end.emplace(std::string(), 0);
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (ask(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            ipAndPort(address, length, end->first, end->second);
        }
    }
    ip = end->first;
    port = end->second;
}

socket_t ConnectionStream::socket() const
{
    return m_socket;
}

} // namespace corvida::server
