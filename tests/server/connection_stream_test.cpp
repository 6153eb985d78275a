// The server's connections, plain and over TLS: bytes read ahead with one
// request's body belong to the next request on the same connection, and a
// TLS peer that vanishes leaves nothing behind for the next ones.

#include "raw_client.h"
#include "teacher_courses_fixture.h"
#include "tls_client.h"

#include "common/hashing.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using std::chrono::milliseconds;
using test::idPath;
using test::TeacherCourses;
using test::TestServer;
using test::TlsRawClient;

// A stored zip of random bytes, larger than several reads of the server.
std::string largeZip()
{
    // 1536 * 1024 + 7 is 1572871 bytes, a length that is no multiple of a round buffer size.
    QByteArray data(1536 * 1024 + 7, Qt::Uninitialized);
    // fillRange counts 32-bit words, not bytes, hence the division by 4. The content differs on
    // every run, so a test has to compute its expected hash from the zip it sent.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    ZipWriter writer = ZipWriter::toMemory();
    ZipEntryOptions stored;
    // Level 0 leaves the entry uncompressed, so the zip is at least as long as the data.
    stored.level = 0;
    writer.addFile(QStringLiteral("kp/data.bin"), data, stored);
    return writer.finish().toStdString();
}

// Builds the body before the head, because Content-Length needs the finished body's size. The zip
// may hold zero bytes; appending std::string objects goes by length, so they survive.
std::string uploadRequest(qint64 bundleId, const std::string &token, const std::string &zip)
{
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    // The line break before the closing boundary belongs to the boundary, not to the file. The
    // hash and size checked later are those of the zip alone.
    body.append(zip).append("\r\n--b0undary--\r\n");
    std::string request = "POST ";
    // The id is put at the end of the path, so bundle_id has to stay the last query parameter.
    request.append(idPath("/api/bundles/upload?course_name=Algebra&bundle_id=", bundleId))
        .append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ")
        .append(token)
        .append("\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n")
        .append(body);
    return request;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Two small requests follow the upload in the same send, so the server may read their first bytes
// along with the end of the body. If it dropped those bytes, the later answers would be missing
// and the counts below would fall short.
TEST(ServerConnections, RequestsSentTogetherAfterALargeBodyAreEachAnswered)
{
    TeacherCourses t;
    const qint64 bundle = t.bundleSlot();
    const std::string zip = largeZip();
    const std::string token = t.teacher.accessToken.toStdString();
    test::RawClient connection(t.server.port(), "127.0.0.1", 10);
    ASSERT_TRUE(connection.connected());
    // Has no Connection: close, so the connection stays open for the request after it.
    const std::string next = "GET " + idPath("/api/bundles/latest-info?course_id=", t.course)
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    // An unknown path gives a 404 that can be counted apart from the two 200s. Connection: close
    // makes the server end the connection, which readToEnd needs in order to return the full text.
    const std::string last = "GET /api/no-such-path HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(connection.send(uploadRequest(bundle, token, zip) + next + last));

    const std::string answers = connection.readToEnd();
    // One 200 is for the upload and one for latest-info.
    EXPECT_EQ(countOf(answers, "HTTP/1.1 200"), 2) << answers;
    EXPECT_EQ(countOf(answers, "HTTP/1.1 404"), 1) << answers;
    const std::string hash = sha256Hex(QByteArray::fromStdString(zip)).toStdString();
    EXPECT_EQ(countOf(answers, "\"hash\":\"" + hash + "\""), 2) << answers; // stored whole, then listed
    // Only one of the two answers carries the size. It must equal the zip's own length, without
    // the multipart lines around it.
    EXPECT_EQ(countOf(answers, "\"size_bytes\":" + std::to_string(zip.size())), 1) << answers;
}

// One worker thread, so that the park's thread and that worker serve every
// connection: whatever a vanished peer's failed read leaves on either
// thread must not make the next reads that wait for bytes fail, whether
// the park reads them (heads, bodies read whole) or the worker (uploads).
TEST(ServerConnections, TlsRequestsInPiecesAreAnsweredAfterAPeerVanishes)
{
    // Made once and used by the servers of both cases.
    const test::TlsFiles tls = test::selfSignedCertificate();
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    const std::string zip = test::zipBytes(QStringLiteral("# Algebra"));
    const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n"
                             + zip + "\r\n--b0undary--\r\n";
    // These 50 bytes must match the account seeded in the loop; they are later sent in pieces of
    // 16, 16 and 18.
    const std::string login = R"({"username": "ada2", "password": "right password"})";
    struct Case {
        const char *name;
        std::string opening; // sent before the peer vanishes
    };
    // "{student}" stands in for a token that exists only once the case's server is running. The
    // upload promises 100000 bytes but sends just the 12 of its first boundary line, so the server
    // is still waiting for the body when the peer goes.
    const std::vector<Case> cases = {
        {"mid-head, read in the park", "GET /api/subject-labels HTTP/1.1\r\nHo"},
        {"mid-upload, read on the worker",
         "POST /api/artifacts/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {student}\r\n"
         "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 100000\r\n\r\n--b0undary\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so what the first vanished peer left behind cannot affect
        // the second case.
        TeacherCourses t(TestServer::Options{.configure = [&](server::ServerOptions &options) {
            options.tlsCertFile = tls.certificate;
            options.tlsKeyFile = tls.key;
            options.workerThreads = 1;
        }});
        // Seeded with a known password, because the last check signs in with it.
        const auto teacher =
            t.server.seedAccount(QStringLiteral("ada2"), Role::Teacher, QStringLiteral("right password"));
        const std::string teacherToken = teacher.accessToken.toStdString();
        // A connection established before the peer vanishes, kept alive.
        const qint64 course = t.server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
        TlsRawClient uploader(t.server.port());
        ASSERT_TRUE(uploader.connected());
        // Opens a bundle slot, which completes the handshake and provides the id for the later
        // upload. The request leaves the connection open, so its answer is read with readAnswer;
        // readToEnd would wait for a close.
        ASSERT_TRUE(uploader.send(idPath("POST /api/teacher/courses/", course, "/bundles") + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + teacherToken
                                  + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
        const std::string slot = uploader.readAnswer();
        ASSERT_EQ(slot.rfind("HTTP/1.1 200", 0), 0u) << slot;
        // Skips the four characters of the blank line, so that parsing starts at the JSON body.
        const Json slotBody = Json::parse(slot.substr(slot.find("\r\n\r\n") + 4));

        {
            TlsRawClient vanishing(t.server.port());
            ASSERT_TRUE(vanishing.connected());
            std::string opening = c.opening;
            // 9 is the length of "{student}". The mid-head opening has no placeholder and is sent
            // as it stands.
            if (const std::size_t at = opening.find("{student}"); at != std::string::npos) {
                opening.replace(at, 9, t.student.accessToken.toStdString());
            }
            ASSERT_TRUE(vanishing.send(opening));
            // Gives the server time to take in the opening and wait for more, so that the peer
            // vanishes during a read.
            std::this_thread::sleep_for(milliseconds(100));
            vanishing.vanish();
            std::this_thread::sleep_for(milliseconds(200)); // the server meets its end
        }
        // The pause after each piece makes the server run out of bytes and wait again, which is
        // the kind of read under test. Stops at the first failed send and reports it.
        const auto sendInPieces = [](TlsRawClient &client, const std::vector<std::string> &pieces) {
            for (const std::string &piece : pieces) {
                if (!client.send(piece)) {
                    return false;
                }
                std::this_thread::sleep_for(milliseconds(50));
            }
            return true;
        };
        // First, as a handshake on the worker would clear what the vanished peer left there.
        {
            // Goes over the connection set up before the peer vanished, so no new handshake comes
            // first. Connection: close lets readToEnd finish.
            const std::string head = idPath("POST /api/bundles/upload?course_name=Algebra&bundle_id=",
                                             slotBody.at("bundle_id").get<qint64>())
                                     + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + teacherToken
                                     + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: "
                                     + std::to_string(form.size()) + "\r\n\r\n";
            // An expectation and not an assertion, so the two checks below still run when the
            // upload fails. For an odd length the second half is the longer one.
            EXPECT_TRUE(sendInPieces(uploader, {head, form.substr(0, form.size() / 2), form.substr(form.size() / 2)}));
            const std::string answer = uploader.readToEnd();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "an upload in pieces: " << answer.substr(0, 300);
        }
        {
            // A new connection, whose head breaks off inside the name of the Host header.
            TlsRawClient client(t.server.port());
            EXPECT_TRUE(
                sendInPieces(client, {"GET /api/subject-labels HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r\n\r\n"}));
            const std::string answer = client.readToEnd();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "a head in two pieces: " << answer.substr(0, 300);
        }
        {
            // The head goes alone and the body follows in three pieces, so the server has to wait
            // for bytes several times within one request.
            TlsRawClient client(t.server.port());
            EXPECT_TRUE(sendInPieces(client, {"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                              "Content-Type: application/json\r\nContent-Length: "
                                                  + std::to_string(login.size()) + "\r\n\r\n",
                                              login.substr(0, 16), login.substr(16, 16), login.substr(32)}));
            const std::string answer = client.readToEnd();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "a body in three pieces: " << answer.substr(0, 300);
        }
    }
}

} // namespace
} // namespace corvida
