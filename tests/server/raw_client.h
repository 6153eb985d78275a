#pragma once

// A plain socket to the in-process server, for requests no HTTP client sends:
// pieces at chosen times, oversized or cut off. It may connect from any
// 127.x.y.z address (all reach a server on 127.0.0.1), so one test can be
// several peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace corvida::test {

// Where an answer with a Content-Length ends, head and body, once its head
// has arrived whole; npos until then.
inline std::size_t answerEnd(const std::string &received)
{
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::string::npos;
    }
    const std::size_t length = received.find("Content-Length: ");
    return headEnd + 4 + (length < headEnd ? std::stoul(received.substr(length + 16)) : std::size_t(0));
}

class RawClient {
public:
    explicit RawClient(int port, const char *fromAddress = "127.0.0.1", int quietSeconds = 5)
        : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval timeout{quietSeconds, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddress, &local.sin_addr);
        ::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof(local));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient() { ::close(m_socket); }

    bool connected() const { return m_connected; }

    // False once the server no longer takes bytes.
    bool send(const std::string &bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += std::size_t(n);
        }
        return true;
    }

    // Sends `bytes` and waits until the server's side has taken them all in
    // (acknowledged them): they have arrived, whatever the server does next.
    // False when the server closed the connection instead.
    bool sendArrived(const std::string &bytes)
    {
        if (!send(bytes)) {
            return false;
        }
        while (true) {
            tcp_info info{};
            socklen_t length = sizeof(info);
            int unacknowledged = 0;
            if (::getsockopt(m_socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
                || info.tcpi_state != TCP_ESTABLISHED || ::ioctl(m_socket, TIOCOUTQ, &unacknowledged) != 0) {
                return false;
            }
            if (unacknowledged == 0) {
                return true;
            }
            std::this_thread::yield();
        }
    }

    // Whether the server has neither answered nor closed the connection yet.
    bool unanswered()
    {
        char byte = 0;
        return ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // One answer with a Content-Length, head and body; what arrived when the
    // server closed or stayed quiet before its end.
    std::string readAnswer()
    {
        std::string received;
        while (received.size() < answerEnd(received)) {
            char buffer[16 * 1024];
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, std::size_t(n));
        }
        return received;
    }

    // What arrives until the server closes, a reset or the quiet seconds.
    std::string readToEnd()
    {
        std::string received;
        char buffer[16 * 1024];
        ssize_t n = 0;
        while ((n = ::recv(m_socket, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, std::size_t(n));
        }
        return received;
    }

private:
    int m_socket;
    bool m_connected = false;
};

} // namespace corvida::test
