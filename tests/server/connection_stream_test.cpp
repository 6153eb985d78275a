// The server's plain connections: bytes read ahead with one request's body
// belong to the next request on the same connection.

#include "raw_client.h"
#include "teacher_courses_fixture.h"

#include "common/hashing.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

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
    test::RawClient connection(t.server.port(), "127.0.0.1", 10);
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
