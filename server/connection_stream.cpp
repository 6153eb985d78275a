#include "server/connection_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

} // namespace

ConnectionStream::ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                                   std::chrono::microseconds writeTimeout)
    : m_socket(socket), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout)
{
}

bool ConnectionStream::is_readable() const
{
    return buffered() > 0 || waitFor(m_socket, POLLIN, m_readTimeout);
}

bool ConnectionStream::is_writable() const
{
    return waitFor(m_socket, POLLOUT, m_writeTimeout);
}

bool ConnectionStream::waitReadable(milliseconds timeout) const
{
    return buffered() > 0 || waitFor(m_socket, POLLIN, timeout);
}

ssize_t ConnectionStream::read(char *ptr, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (buffered() == 0) {
        if (!is_readable()) {
            return -1;
        }
        // A read as large as the buffer goes straight to the caller.
        const bool direct = size >= kReadAheadBytes;
        if (!direct && !m_buffer) {
            m_buffer = std::make_unique<char[]>(kReadAheadBytes);
        }
        ssize_t received = 0;
        do {
            received = direct ? ::recv(m_socket, ptr, size, 0) : ::recv(m_socket, m_buffer.get(), kReadAheadBytes, 0);
        } while (received < 0 && errno == EINTR);
        if (direct || received <= 0) {
            return received < 0 ? -1 : received;
        }
        m_begin = 0;
        m_end = std::size_t(received);
    }
    const std::size_t length = std::min(size, buffered());
    std::memcpy(ptr, m_buffer.get() + m_begin, length);
    m_begin += length;
    return ssize_t(length);
}

ssize_t ConnectionStream::write(const char *ptr, std::size_t size)
{
    if (!is_writable()) {
        return -1;
    }
    ssize_t sent = 0;
    do {
        // A peer gone mid-answer is an error here, not a signal that ends the process.
        sent = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        ipAndPort(address, length, ip, port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        ipAndPort(address, length, ip, port);
    }
}

socket_t ConnectionStream::socket() const
{
    return m_socket;
}

bool serveConnection(socket_t socket, const std::atomic<socket_t> &listening, std::size_t maxRequests,
                     milliseconds keepAlive, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout,
                     const std::function<bool(httplib::Stream &, bool lastRequest, bool &closed)> &serve)
{
    ConnectionStream stream(socket, readTimeout, writeTimeout);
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
    for (std::size_t left = maxRequests; left > 0 && nextRequestStarts(); --left) {
        bool closed = false;
        result = serve(stream, left == 1, closed);
        if (!result || closed) {
            break;
        }
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return result;
}

} // namespace corvida::server
