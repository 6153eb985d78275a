#pragma once

// The plain (non-TLS) connection of the HTTP server. The library reads a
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
#include <string>

namespace corvida::server {

class ConnectionStream : public httplib::Stream {
public:
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;

    ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout);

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
    std::size_t buffered() const { return m_end - m_begin; }

    socket_t m_socket;
    std::chrono::microseconds m_readTimeout;
    std::chrono::microseconds m_writeTimeout;
    std::unique_ptr<char[]> m_buffer; // allocated on the first read that needs it
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Serves requests on `socket` until the peer closes, the server stops
// (`listening` becomes invalid), `maxRequests` have been answered or no next
// request starts within `keepAlive`. `serve` answers one request and returns
// whether the connection may carry on; it sets its flag when the connection
// was closed for good. The socket is closed at the end.
bool serveConnection(socket_t socket, const std::atomic<socket_t> &listening, std::size_t maxRequests,
                     std::chrono::milliseconds keepAlive, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout,
                     const std::function<bool(httplib::Stream &, bool lastRequest, bool &closed)> &serve);

} // namespace corvida::server
