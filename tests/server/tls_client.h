#pragma once

// TLS for tests of the in-process server: a throwaway self-signed
// certificate, and a TLS client over a plain socket that sends its bytes in
// chosen pieces and may vanish without a close notice, as a client whose
// network drops does.

#include "raw_client.h"
#include "support/test_env.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QProcess>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvida::test {

struct TlsFiles {
    QString certificate;
    QString key;
    QString error; // what openssl said when it failed
};

// A certificate for 127.0.0.1 and its key, in the test's folder.
inline TlsFiles selfSignedCertificate()
{
    const QString folder = testRoot();
    TlsFiles files{folder + QStringLiteral("/cert.pem"), folder + QStringLiteral("/key.pem"), {}};
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), files.key, QStringLiteral("-out"),
                   files.certificate, QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1")});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        files.error = QString::fromLocal8Bit(openssl.readAllStandardError());
        if (files.error.isEmpty()) {
            files.error = QStringLiteral("openssl did not finish");
        }
    }
    return files;
}

class TlsRawClient {
public:
    explicit TlsRawClient(int port, int quietSeconds = 10)
        : m_context(SSL_CTX_new(TLS_client_method())), m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval timeout{quietSeconds, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!m_context || ::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            return;
        }
        m_tls = SSL_new(m_context);
        SSL_set_fd(m_tls, m_socket);
        ERR_clear_error();
        m_connected = SSL_connect(m_tls) == 1;
        ERR_clear_error();
    }
    TlsRawClient(const TlsRawClient &) = delete;
    TlsRawClient &operator=(const TlsRawClient &) = delete;
    ~TlsRawClient()
    {
        if (m_tls) {
            SSL_free(m_tls);
        }
        if (m_socket >= 0) {
            ::close(m_socket);
        }
        SSL_CTX_free(m_context);
    }

    bool connected() const { return m_connected; }

    // One TLS record per call; false once the server no longer takes bytes.
    bool send(const std::string &bytes)
    {
        ERR_clear_error();
        const bool sent = m_connected && SSL_write(m_tls, bytes.data(), int(bytes.size())) == int(bytes.size());
        ERR_clear_error();
        return sent;
    }

    // Ends the connection without a close notice: the server reads its
    // end (a close would reset it instead while the server's session
    // tickets lie unread here).
    void vanish()
    {
        ::shutdown(m_socket, SHUT_WR);
        m_connected = false;
    }

    // One answer with a Content-Length, head and body; what arrived when the
    // server closed, failed or stayed quiet before its end.
    std::string readAnswer()
    {
        std::string received;
        while (m_connected && received.size() < answerEnd(received)) {
            char buffer[4096];
            ERR_clear_error();
            const int n = SSL_read(m_tls, buffer, int(sizeof buffer));
            ERR_clear_error();
            if (n <= 0) {
                break;
            }
            received.append(buffer, std::size_t(n));
        }
        return received;
    }

    // What arrives until the server closes, fails or stays quiet.
    std::string readToEnd()
    {
        std::string received;
        char buffer[16 * 1024];
        ERR_clear_error();
        int n = 0;
        while (m_connected && (n = SSL_read(m_tls, buffer, int(sizeof buffer))) > 0) {
            received.append(buffer, std::size_t(n));
        }
        ERR_clear_error();
        return received;
    }

private:
    SSL_CTX *m_context;
    int m_socket;
    SSL *m_tls = nullptr;
    bool m_connected = false;
};

} // namespace corvida::test
