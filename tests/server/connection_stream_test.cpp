// The server's plain connections: bytes read ahead with one request's body
// belong to the next request on the same connection.

#include "teacher_courses_fixture.h"

#include "common/hashing.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace corvida {
namespace {

using test::idPath;
using test::TeacherCourses;

// A stored zip of random bytes, larger than several reads of the server.
std::string largeZip()
{
    QByteArray data(1536 * 1024 + 7, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    ZipWriter writer = ZipWriter::toMemory();
    ZipEntryOptions stored;
    stored.level = 0;
    writer.addFile(QStringLiteral("kp/data.bin"), data, stored);
    return writer.finish().toStdString();
}

class RawConnection {
public:
    explicit RawConnection(int port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval timeout{10, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    ~RawConnection() { ::close(m_socket); }

    bool connected() const { return m_connected; }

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

    // Everything until the server closes (or ten quiet seconds).
    std::string readToEnd()
    {
        std::string received;
        std::vector<char> buffer(64 * 1024);
        ssize_t n = 0;
        while ((n = ::recv(m_socket, buffer.data(), buffer.size(), 0)) > 0) {
            received.append(buffer.data(), std::size_t(n));
        }
        return received;
    }

private:
    int m_socket;
    bool m_connected = false;
};

std::string uploadRequest(qint64 bundleId, const std::string &token, const std::string &zip)
{
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body.append(zip).append("\r\n--b0undary--\r\n");
    std::string request = "POST ";
    request.append(idPath("/api/bundles/upload?course_name=Algebra&bundle_id=", bundleId))
        .append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ")
        .append(token)
        .append("\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n")
        .append(body);
    return request;
}

int countOf(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ServerConnections, RequestsSentTogetherAfterALargeBodyAreEachAnswered)
{
    TeacherCourses t;
    const qint64 bundle = t.bundleSlot();
    const std::string zip = largeZip();
    const std::string token = t.teacher.accessToken.toStdString();
    RawConnection connection(t.server.port());
    ASSERT_TRUE(connection.connected());
    const std::string next = "GET " + idPath("/api/bundles/latest-info?course_id=", t.course)
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    const std::string last = "GET /api/no-such-path HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(connection.send(uploadRequest(bundle, token, zip) + next + last));

    const std::string answers = connection.readToEnd();
    EXPECT_EQ(countOf(answers, "HTTP/1.1 200"), 2) << answers;
    EXPECT_EQ(countOf(answers, "HTTP/1.1 404"), 1) << answers;
    const std::string hash = sha256Hex(QByteArray::fromStdString(zip)).toStdString();
    EXPECT_EQ(countOf(answers, "\"hash\":\"" + hash + "\""), 2) << answers; // stored whole, then listed
    EXPECT_EQ(countOf(answers, "\"size_bytes\":" + std::to_string(zip.size())), 1) << answers;
}

} // namespace
} // namespace corvida
