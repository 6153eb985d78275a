#pragma once

// A connection of the HTTP server, plain or over TLS. The library reads a
// request body 4 KiB per call, and its own socket stream answers each call
// with a poll and a recv of its own; a large upload then spends most of the
// server's time in those system calls and in the acknowledgements each small
// read sends back. This stream fills a larger buffer per recv and serves the
// library's small reads from memory. It lives as long as the connection, so
// bytes of a next request read ahead with a body are kept for it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvida::server {

// What one request may cost its connection before it is cut off.
struct RequestLimits {
    // The request line and headers together, and the time from their first
    // byte to their end.
    std::size_t maxHeaderBytes = 64 * 1024;
    std::chrono::milliseconds headerTimeout{10000};
    // A body slower than this (after the first `bodyGrace`) is cut off.
    std::size_t minBodyBytesPerSecond = 4096;
    std::chrono::milliseconds bodyGrace{5000};
    // How long a refused request's unread rest is read and dropped, so that
    // the answer reaches a client still sending.
    std::chrono::milliseconds linger{1000};
};

// Why the connection cut the request under way off.
enum class RequestCut { None, HeaderTooLarge, HeaderTooSlow, BodyTooSlow };

class ConnectionStream : public httplib::Stream {
public:
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;

    // `tls`, when given, is the connection's TLS session over the socket,
    // which is then non-blocking; the stream does not own it.
    ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout, RequestLimits limits = {}, SSL *tls = nullptr);

    // A new request starts: its headers are counted and timed from here.
    void beginRequest();
    RequestCut cut() const { return m_cut; }
    // Whether any byte of an answer went out since beginRequest().
    bool answered() const { return m_answered; }

    bool is_readable() const override;
    bool is_writable() const override;
    // Up to `size` bytes: buffered ones first; 0 once the peer has closed,
    // -1 on an error or when nothing came within the read time-out.
    ssize_t read(char *ptr, std::size_t size) override;
    // Part or all of `size` bytes, -1 when the peer takes none in time.
    ssize_t write(const char *ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override;

    // Whether bytes are buffered or arrive within `timeout` (a closed
    // connection counts as arrived: its read then says so).
    bool waitReadable(std::chrono::milliseconds timeout) const;

private:
    enum class Phase { Headers, Body };

    std::size_t buffered() const { return m_end - m_begin; }
    ssize_t readTls(char *ptr, std::size_t size);
    ssize_t writeTls(const char *ptr, std::size_t size);
    // How long the next read may wait; zero or less cuts the request off.
    std::chrono::microseconds readWait(std::chrono::steady_clock::time_point now);
    // Counts the bytes handed to the library; false when the headers grew too large.
    bool count(const char *data, std::size_t length);
    // One end of the connection as `ask` (getpeername, getsockname) tells it, asked once.
    void socketEnd(std::optional<std::pair<std::string, int>> &end, int (*ask)(int, sockaddr *, socklen_t *),
                   std::string &ip, int &port) const;

    socket_t m_socket;
    std::chrono::microseconds m_readTimeout;
    std::chrono::microseconds m_writeTimeout;
    std::unique_ptr<char[]> m_buffer; // allocated on the first read that needs it
    // The connection's two ends, asked of the socket once (the library asks per request).
    mutable std::optional<std::pair<std::string, int>> m_remote;
    mutable std::optional<std::pair<std::string, int>> m_local;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    RequestLimits m_limits;
    SSL *m_tls = nullptr;
    Phase m_phase = Phase::Headers;
    RequestCut m_cut = RequestCut::None;
    std::chrono::steady_clock::time_point m_phaseStarted;
    std::size_t m_phaseBytes = 0;
    int m_blankLineMatch = 0; // bytes of "\r\n\r\n" seen last
    bool m_answered = false;
};

// The request on this thread asks its connection to close after the answer
// (its body was refused unread); the plain connections then read and drop
// what the client still sends for a moment and close.
void closeConnectionAfterAnswer();
bool connectionClosesAfterAnswer();
// Why the plain connection of the request on this thread cut it off.
RequestCut currentRequestCut();

// Serves requests on `socket` until the peer closes, the server stops
// (`listening` becomes invalid), `maxRequests` have been answered or no next
// request starts within `keepAlive`. `serve` answers one request and returns
// whether the connection may carry on; it sets its flag when the connection
// was closed for good. The socket is closed at the end.
bool serveConnection(socket_t socket, const std::atomic<socket_t> &listening, std::size_t maxRequests,
                     std::chrono::milliseconds keepAlive, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout, const RequestLimits &limits,
                     const std::function<bool(httplib::Stream &, bool lastRequest, bool &closed)> &serve,
                     SSL *tls = nullptr);

// The server side of a TLS handshake on `socket`, which it makes
// non-blocking; none when it fails or takes longer than `timeout`.
SSL *acceptTls(SSL_CTX *context, socket_t socket, std::chrono::milliseconds timeout);

// Reads and drops what the peer still sends, for at most `linger`, after
// the sending side is shut; then the caller closes the socket.
void lingerBeforeClose(socket_t socket, std::chrono::milliseconds linger);

} // namespace corvida::server
