#pragma once

// The baseline of the transfer benchmarks: the cheapest honest transfer of
// the same bytes, a minimal HTTP/1.1 exchange over loopback. The client
// sends a POST's head and body in one gather write, the server reads the
// body straight into one buffer of the announced length and answers 204;
// a GET is answered with the held buffer behind its head in one gather
// write and read by the client straight into one buffer of the announced
// length. Both ends set no-delay, as the product's server does. Nothing is
// parsed beyond the request line and Content-Length.

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvida::test {

namespace rawhttp {

inline void setNoDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Writes every byte of the pieces; false when the peer is gone.
inline bool writeAll(int socket, const char *head, std::size_t headSize, const char *body, std::size_t bodySize)
{
    iovec pieces[2] = {{const_cast<char *>(head), headSize}, {const_cast<char *>(body), bodySize}};
    iovec *next = pieces;
    int count = bodySize > 0 ? 2 : 1;
    while (count > 0) {
        const ssize_t sent = ::writev(socket, next, count);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        std::size_t left = std::size_t(sent);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

// Fills `size` bytes at `into`; false when the peer closed first.
inline bool readExactly(int socket, char *into, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(socket, into, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= std::size_t(got);
    }
    return true;
}

// A message head read up to its blank line; whatever came after it (the
// start of the body) is left in `rest`.
struct Head {
    std::string text;
    std::string rest;
    std::size_t contentLength = 0;
};

inline std::optional<Head> readHead(int socket)
{
    Head head;
    char chunk[4096];
    for (;;) {
        const std::size_t end = head.text.find("\r\n\r\n");
        if (end != std::string::npos) {
            head.rest = head.text.substr(end + 4);
            head.text.resize(end + 4);
            break;
        }
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        head.text.append(chunk, std::size_t(got));
    }
    const std::size_t at = head.text.find("Content-Length: ");
    if (at != std::string::npos) {
        head.contentLength = std::stoull(head.text.substr(at + 16));
    }
    return head;
}

// Sizes `buffer` to `size` bytes, keeping its memory when it has room, and
// touches every page of it: a page fault costs tens of microseconds on a
// loaded virtual machine, so a baseline that faults its buffer in while
// timed swings with the load and flatters whatever it is compared with.
inline void warm(QByteArray &buffer, qsizetype size)
{
    if (buffer.capacity() < size || !buffer.isDetached()) {
        buffer = QByteArray(size, Qt::Uninitialized);
        std::memset(buffer.data(), 0, std::size_t(size));
    }
    buffer.resize(size);
}

// Reads a body of the head's length into `body`, whose memory is reused.
inline bool readBody(int socket, const Head &head, QByteArray &body)
{
    warm(body, qsizetype(head.contentLength));
    const std::size_t early = std::min(head.rest.size(), head.contentLength);
    std::memcpy(body.data(), head.rest.data(), early);
    return readExactly(socket, body.data() + early, head.contentLength - early);
}

} // namespace rawhttp

// A listening socket on the loopback address, on a port of its own, and the
// thread that serves it. Its owner calls stop() first in its destructor, so
// the serve loop never outlives the members it uses.
class LoopbackListener {
public:
    LoopbackListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackListener()
    {
        stop();
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    // Serves one connection at a time on the thread, each until `answer`
    // returns false (the client closed it, or sent what has no answer).
    template <typename Answer>
    void serve(Answer answer)
    {
        if (m_port == 0) {
            return;
        }
        m_thread = std::thread([this, answer = std::move(answer)] {
            while (!m_stopping) {
                const int socket = ::accept(m_fd, nullptr, nullptr);
                if (socket < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                rawhttp::setNoDelay(socket);
                while (answer(socket)) {
                }
                ::close(socket);
            }
        });
    }
    void stop()
    {
        m_stopping = true;
        if (m_fd >= 0) {
            ::shutdown(m_fd, SHUT_RDWR);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

class RawTransferServer {
public:
    RawTransferServer()
    {
        m_listener.serve([this](int socket) { return answer(socket); });
    }
    ~RawTransferServer() { m_listener.stop(); }
    RawTransferServer(const RawTransferServer &) = delete;
    RawTransferServer &operator=(const RawTransferServer &) = delete;

    struct RoundTrip {
        double postMs = std::numeric_limits<double>::quiet_NaN();
        double getMs = std::numeric_limits<double>::quiet_NaN();
        double totalMs() const { return postMs + getMs; }
    };

    // One POST of `bytes` and one GET of them back on a fresh connection.
    RoundTrip roundTrip(const QByteArray &bytes)
    {
        RoundTrip times;
        const int socket = connectClient();
        if (socket < 0) {
            return times;
        }
        QElapsedTimer timer;
        timer.start();
        const std::string postHead =
            "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(bytes.size()) + "\r\n\r\n";
        const bool posted = rawhttp::writeAll(socket, postHead.data(), postHead.size(), bytes.constData(),
                                              std::size_t(bytes.size())) &&
                            rawhttp::readHead(socket).has_value();
        const double postMs = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        const bool fetched = posted && fetch(socket);
        const double getMs = double(timer.nsecsElapsed()) / 1e6;
        ::close(socket);
        if (fetched && m_fetched.size() == bytes.size()) {
            times.postMs = postMs;
            times.getMs = getMs;
        }
        return times;
    }

    // Both ends' buffers sized for `bytes` and faulted in, untimed.
    void warmFor(qsizetype bytes)
    {
        rawhttp::warm(m_fetched, bytes);
        std::lock_guard lock(m_mutex);
        rawhttp::warm(m_received, bytes);
        rawhttp::warm(m_held, bytes);
    }

    // The best of `runs` round trips (POST then GET) of `bytes`, in ms.
    double bestRoundTripMs(const QByteArray &bytes, int runs = 3)
    {
        warmFor(bytes.size());
        double best = std::numeric_limits<double>::max();
        for (int run = 0; run < runs; ++run) {
            const double ms = roundTrip(bytes).totalMs();
            if (!(ms >= 0)) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            best = std::min(best, ms);
        }
        return best;
    }

    // The best of `runs` GETs of `bytes` held by the server, in ms.
    double bestFetchMs(const QByteArray &bytes, int runs = 5)
    {
        warmFor(bytes.size());
        {
            std::lock_guard lock(m_mutex);
            m_held = bytes;
        }
        const int socket = connectClient();
        double best = std::numeric_limits<double>::max();
        for (int run = 0; run < runs && socket >= 0; ++run) {
            QElapsedTimer timer;
            timer.start();
            const bool fetched = fetch(socket);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (!fetched || m_fetched.size() != bytes.size()) {
                best = std::numeric_limits<double>::quiet_NaN();
                break;
            }
            best = std::min(best, ms);
        }
        if (socket >= 0) {
            ::close(socket);
        }
        return socket >= 0 ? best : std::numeric_limits<double>::quiet_NaN();
    }

private:
    int connectClient() const
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(m_listener.port()));
        if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (socket >= 0) {
                ::close(socket);
            }
            return -1;
        }
        rawhttp::setNoDelay(socket);
        return socket;
    }

    // A GET of the held bytes into m_fetched.
    bool fetch(int socket)
    {
        static const std::string getHead = "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!rawhttp::writeAll(socket, getHead.data(), getHead.size(), nullptr, 0)) {
            return false;
        }
        const std::optional<rawhttp::Head> head = rawhttp::readHead(socket);
        return head && rawhttp::readBody(socket, *head, m_fetched);
    }

    bool answer(int socket)
    {
        const std::optional<rawhttp::Head> head = rawhttp::readHead(socket);
        if (!head) {
            return false;
        }
        if (head->text.rfind("POST ", 0) == 0) {
            std::lock_guard lock(m_mutex);
            if (!rawhttp::readBody(socket, *head, m_received)) {
                return false;
            }
            // Kept as the bytes to answer with; the old held buffer takes
            // the next body, so neither is allocated again.
            std::swap(m_held, m_received);
            static const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
            return rawhttp::writeAll(socket, noContent.data(), noContent.size(), nullptr, 0);
        }
        std::lock_guard lock(m_mutex);
        const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(m_held.size()) + "\r\n\r\n";
        return rawhttp::writeAll(socket, okHead.data(), okHead.size(), m_held.constData(), std::size_t(m_held.size()));
    }

    LoopbackListener m_listener;
    std::mutex m_mutex;
    QByteArray m_held;
    QByteArray m_received; // the server's buffer for the next POST's body
    QByteArray m_fetched;  // the client's buffer for a GET's body
};

} // namespace corvida::test
