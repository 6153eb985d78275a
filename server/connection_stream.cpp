#include "server/connection_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvida::server {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Whether `events` happen on `socket` within `timeout` (rounded up to
// whole milliseconds, as poll counts them).
bool waitFor(socket_t socket, short events, std::chrono::microseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, int(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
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

// The answer to a request cut off before the library could parse it.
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

} // namespace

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

ConnectionStream::ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                                   std::chrono::microseconds writeTimeout, RequestLimits limits, SSL *tls)
    : m_socket(socket), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout), m_limits(limits), m_tls(tls),
      m_phaseStarted(SteadyClock::now())
{
}

void ConnectionStream::beginRequest()
{
    m_phase = Phase::Headers;
    m_cut = RequestCut::None;
    m_phaseStarted = SteadyClock::now();
    m_phaseBytes = 0;
    m_blankLineMatch = 0;
    m_answered = false;
}

std::chrono::microseconds ConnectionStream::readWait(SteadyClock::time_point now)
{
    using std::chrono::microseconds;
    SteadyClock::time_point deadline;
    if (m_phase == Phase::Headers) {
        deadline = m_phaseStarted + m_limits.headerTimeout;
    } else if (m_limits.minBodyBytesPerSecond > 0) {
        deadline = m_phaseStarted + m_limits.bodyGrace
                   + microseconds(std::int64_t(double(m_phaseBytes) * 1e6 / double(m_limits.minBodyBytesPerSecond)));
    } else {
        return m_readTimeout;
    }
    return std::min(m_readTimeout, std::chrono::duration_cast<microseconds>(deadline - now));
}

bool ConnectionStream::count(const char *data, std::size_t length)
{
    if (m_phase == Phase::Body) {
        m_phaseBytes += length;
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
    return waitFor(m_socket, POLLOUT, m_writeTimeout);
}

bool ConnectionStream::waitReadable(milliseconds timeout) const
{
    return buffered() > 0 || (m_tls && SSL_pending(m_tls) > 0) || waitFor(m_socket, POLLIN, timeout);
}

ssize_t ConnectionStream::read(char *ptr, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (m_cut != RequestCut::None) {
        return -1;
    }
    if (m_tls) {
        return readTls(ptr, size);
    }
    if (buffered() == 0) {
        const auto now = SteadyClock::now();
        const std::chrono::microseconds wait = readWait(now);
        if (wait.count() <= 0 || !waitFor(m_socket, POLLIN, wait)) {
            if (readWait(SteadyClock::now()).count() <= 0) {
                m_cut = m_phase == Phase::Headers ? RequestCut::HeaderTooSlow : RequestCut::BodyTooSlow;
            }
            return -1;
        }
        // A read as large as the buffer goes straight to the caller.
        const bool direct = size >= kReadAheadBytes;
        if (!direct && !m_buffer) {
            m_buffer = std::make_unique_for_overwrite<char[]>(kReadAheadBytes);
        }
        ssize_t received = 0;
        do {
            received = direct ? ::recv(m_socket, ptr, size, 0) : ::recv(m_socket, m_buffer.get(), kReadAheadBytes, 0);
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

ssize_t ConnectionStream::readTls(char *ptr, std::size_t size)
{
    while (true) {
        const int received = SSL_read(m_tls, ptr, int(std::min<std::size_t>(size, 1 << 30)));
        if (received > 0) {
            return count(ptr, std::size_t(received)) ? received : -1;
        }
        const int error = SSL_get_error(m_tls, received);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return -1;
        }
        // A record arrives in pieces: each wait counts against the request's deadline.
        const std::chrono::microseconds wait = readWait(SteadyClock::now());
        if (wait.count() <= 0 || !waitFor(m_socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait)) {
            if (readWait(SteadyClock::now()).count() <= 0) {
                m_cut = m_phase == Phase::Headers ? RequestCut::HeaderTooSlow : RequestCut::BodyTooSlow;
            }
            return -1;
        }
    }
}

ssize_t ConnectionStream::writeTls(const char *ptr, std::size_t size)
{
    while (true) {
        const int sent = SSL_write(m_tls, ptr, int(std::min<std::size_t>(size, 1 << 30)));
        if (sent > 0) {
            m_answered = true;
            return sent;
        }
        const int error = SSL_get_error(m_tls, sent);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            || !waitFor(m_socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_writeTimeout)) {
            return -1;
        }
    }
}

ssize_t ConnectionStream::write(const char *ptr, std::size_t size)
{
    if (m_tls) {
        return writeTls(ptr, size);
    }
    if (!is_writable()) {
        return -1;
    }
    ssize_t sent = 0;
    do {
        // A peer gone mid-answer is an error here, not a signal that ends the process.
        sent = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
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

bool serveConnection(socket_t socket, const std::atomic<socket_t> &listening, std::size_t maxRequests,
                     milliseconds keepAlive, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout, const RequestLimits &limits,
                     const std::function<bool(httplib::Stream &, bool lastRequest, bool &closed)> &serve,
                     SSL *tls)
{
    ConnectionStream stream(socket, readTimeout, writeTimeout, limits, tls);
    t_stream = &stream;
    // Waits for the next request in short slices, so that a stopping server
    // does not wait out every idle connection.
    const auto nextRequestStarts = [&] {
        const auto deadline = SteadyClock::now() + keepAlive;
        while (listening != INVALID_SOCKET) {
            if (stream.waitReadable(milliseconds(10))) {
                return true;
            }
            if (SteadyClock::now() > deadline) {
                return false;
            }
        }
        return false;
    };
    bool result = false;
    bool linger = false;
    for (std::size_t left = maxRequests; left > 0 && nextRequestStarts(); --left) {
        bool closed = false;
        stream.beginRequest();
        t_closeAfterAnswer = false;
        result = serve(stream, left == 1, closed);
        if (stream.cut() != RequestCut::None && !stream.answered()) {
            // Cut off in its request line, which the library leaves unanswered.
            answerCut(stream);
        }
        // A request refused before its end leaves bytes that are no request.
        linger = t_closeAfterAnswer || stream.cut() == RequestCut::HeaderTooLarge;
        if (!result || closed || linger || stream.cut() != RequestCut::None) {
            break;
        }
    }
    t_stream = nullptr;
    t_closeAfterAnswer = false;
    if (tls) {
        SSL_shutdown(tls); // one try: the close notice goes out, no reply is awaited
    }
    if (linger) {
        lingerBeforeClose(socket, limits.linger);
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return result;
}

SSL *acceptTls(SSL_CTX *context, socket_t socket, milliseconds timeout)
{
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL, 0) | O_NONBLOCK);
    SSL *tls = SSL_new(context);
    if (!tls || SSL_set_fd(tls, socket) != 1) {
        SSL_free(tls);
        return nullptr;
    }
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        const int accepted = SSL_accept(tls);
        if (accepted == 1) {
            return tls;
        }
        const int error = SSL_get_error(tls, accepted);
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left.count() <= 0
            || !waitFor(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left)) {
            SSL_free(tls);
            return nullptr;
        }
    }
}

void lingerBeforeClose(socket_t socket, milliseconds linger)
{
    ::shutdown(socket, SHUT_WR);
    const auto deadline = SteadyClock::now() + linger;
    std::array<char, 16 * 1024> sink{};
    while (SteadyClock::now() < deadline
           && waitFor(socket, POLLIN, std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()))) {
        const ssize_t received = ::recv(socket, sink.data(), sink.size(), 0);
        if (received <= 0 && !(received < 0 && errno == EINTR)) {
            return;
        }
    }
}

} // namespace corvida::server
