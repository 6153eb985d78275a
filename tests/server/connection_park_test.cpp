// Connections that wait for their clients hold no worker: idle ones, slow
// headers and slow bodies, however many, leave the workers to requests that
// have arrived; and a body is only read once its route has let the account in.

#include "raw_client.h"
#include "support/test_server.h"
#include "teacher_courses_fixture.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using std::chrono::milliseconds;
using test::HttpAnswer;
using test::RawClient;
using test::TeacherCourses;
using test::TestServer;

// Two workers; three addresses, four connections each, every one waiting
// on its client far longer than a request may take.
TestServer::Options twoWorkersAndLongWaits()
{
    return {.configure = [](server::ServerOptions &options) {
        options.workerThreads = 2;
        options.maxConnectionsPerPeer = 4;
        options.headerTimeout = milliseconds(60000);
        options.bodyGrace = milliseconds(60000);
    }};
}

TEST(ConnectionPark, WaitingConnectionsLeaveTheWorkersToArrivedRequests)
{
    struct Case {
        const char *name;
        // What each waiting connection sends; the token is the crowd's own.
        std::string (*opening)(const std::string &token);
    };
    const std::vector<Case> cases = {
        {"idle", [](const std::string &) { return std::string(); }},
        {"slow header", [](const std::string &) { return std::string("GET /api/subject-labels HTTP/1.1\r\nX-Sl"); }},
        {"slow body to a public route",
         [](const std::string &) {
             return std::string("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 1000\r\n\r\n{\"username\": ");
         }},
        {"slow chunked body",
         [](const std::string &) {
             return std::string("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"username\": ");
         }},
        {"slow body of a signed-in account",
         [](const std::string &token) {
             return "POST /api/artifacts/delete HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Authorization: Bearer "
                    + token + "\r\nContent-Length: 1000\r\n\r\n{\"artifact_id\": ";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(twoWorkersAndLongWaits());
        const auto user = server.seedAccount(QStringLiteral("ada"), Role::Student);
        const auto crowd = server.seedAccount(QStringLiteral("crowd"), Role::Student);
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            for (int i = 0; i < 4; ++i) {
                waiting.push_back(std::make_unique<RawClient>(server.port(), address));
                ASSERT_TRUE(waiting.back()->connected());
                const std::string opening = c.opening(crowd.accessToken.toStdString());
                ASSERT_TRUE(opening.empty() || waiting.back()->send(opening));
            }
        }
        std::this_thread::sleep_for(milliseconds(100));
        // Answered while every waiting connection still waits (had they
        // held the workers, one would first have to give up).
        EXPECT_EQ(server.get("/api/account/profile", user.accessToken).status, 200);
        EXPECT_EQ(server.post("/api/auth/refresh", {{"refresh_token", "no such token"}}).status, 401);
        for (auto &client : waiting) {
            EXPECT_TRUE(client->unanswered());
        }
    }
}

TEST(ConnectionPark, ABodyArrivingInPiecesIsAnsweredWhole)
{
    TestServer server(twoWorkersAndLongWaits());
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    const std::string body = R"({"username": "ada", "password": "right password"})";
    const auto hex = [](std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    struct Case {
        const char *name;
        std::string framing; // the header that frames the body
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"with a length",
         "Content-Length: " + std::to_string(body.size()),
         {body.substr(0, 16), body.substr(16, 16), body.substr(32)}},
        {"chunked, with an extension",
         "Transfer-Encoding: chunked",
         {hex(20) + ";x=1\r\n" + body.substr(0, 10), body.substr(10, 10) + "\r\n" + hex(body.size() - 20) + "\r",
          "\n" + body.substr(20) + "\r\n0\r\n", "\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port(), "127.0.0.2", 20);
        ASSERT_TRUE(client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                + c.framing + "\r\n\r\n"));
        for (const std::string &piece : c.pieces) {
            std::this_thread::sleep_for(milliseconds(50));
            ASSERT_TRUE(client.send(piece));
        }
        // The next request on the same connection is answered after it.
        ASSERT_TRUE(client.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const std::string answers = client.readToEnd();
        EXPECT_EQ(answers.rfind("HTTP/1.1 200", 0), 0u) << answers;
        EXPECT_NE(answers.find("access_token"), std::string::npos) << answers;
        EXPECT_NE(answers.find("HTTP/1.1 200", 1), std::string::npos) << answers;
    }
    EXPECT_EQ(server.requestCount("POST", "/api/auth/login"), 2);
}

// On every route, a body that would grow past the memory budget is told
// to wait and send again (503 with Retry-After), which the app does.
TEST(ConnectionPark, BodiesPastTheMemoryBudgetAreRefusedForNowOnEveryRoute)
{
    TeacherCourses school(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.maxBufferedBodyBytes = 32 * 1024;
    }});
    school.withEnrolledStudentAndSubjectAdmin();
    const std::string student = "Authorization: Bearer " + school.student.accessToken.toStdString() + "\r\n";
    const std::string teacher = "Authorization: Bearer " + school.teacher.accessToken.toStdString() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string form = "Content-Type: multipart/form-data; boundary=b0undary\r\n";
    struct Case {
        const char *name;
        std::string opening; // the head and a first piece of the body
    };
    const std::vector<Case> cases = {
        {"a sign-in", "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 60000\r\n\r\n{\"username\": \""},
        {"a signed-in JSON write",
         "POST /api/artifacts/delete HTTP/1.1\r\nHost: x\r\n" + json + student + "Content-Length: 200000\r\n\r\n{\"a\": \""},
        {"an artifact upload",
         "POST /api/artifacts/upload HTTP/1.1\r\nHost: x\r\n" + form + student + "Content-Length: 200000\r\n\r\n--b0undary\r\n"},
        {"a batch upload",
         "POST /api/artifacts/upload-batch HTTP/1.1\r\nHost: x\r\n" + form + student
             + "Content-Length: 200000\r\n\r\n--b0undary\r\n"},
        {"a bundle upload",
         "POST /api/bundles/upload?bundle_id=" + std::to_string(school.bundleSlot()) + " HTTP/1.1\r\nHost: x\r\n" + form
             + teacher + "Content-Length: 200000\r\n\r\n--b0undary\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(school.server.port(), "127.0.0.2", 20);
        const int parked = school.server.momentCount(server::ServerMoment::BodyParked);
        ASSERT_TRUE(client.send(c.opening));
        // The park has the body: it holds it, or refuses it at once.
        ASSERT_TRUE(school.server.waitForMoments(server::ServerMoment::BodyParked, parked + 1));
        client.send(std::string(50000, 'a'));
        const std::string answer = client.readToEnd();
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 300);
        EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer.substr(0, 300);
    }
    // Smaller bodies, sent with their heads, are served as ever.
    EXPECT_EQ(school.server.post("/api/auth/refresh", {{"refresh_token", "no such token"}}).status, 401);
}

TEST(ConnectionPark, AWriteIsRefusedBeforeItsBodyIsRead)
{
    TestServer server;
    const std::string teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher).accessToken.toStdString();
    const std::string multipart = "multipart/form-data; boundary=b0undary";
    struct Case {
        const char *name;
        const char *path;
        std::string contentType;
        std::string token;
        int status;
    };
    const std::vector<Case> cases = {
        {"a JSON write without an account", "/api/artifacts/delete", "application/json", "", 401},
        {"an upload without an account", "/api/artifacts/upload", multipart, "", 401},
        {"an artifact upload by a teacher", "/api/artifacts/upload", multipart, teacher, 403},
        {"a batch upload by a teacher", "/api/artifacts/upload-batch", multipart, teacher, 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The head promises a body that never comes: the answer cannot wait for it.
        RawClient client(server.port(), "127.0.0.1", 20);
        ASSERT_TRUE(client.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.contentType
                                + "\r\n" + (c.token.empty() ? std::string() : "Authorization: Bearer " + c.token + "\r\n")
                                + "Content-Length: 500000\r\n\r\n--b0undary\r\n"));
        const std::string answer = client.readToEnd();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
    }
    EXPECT_TRUE(QDir(server.dataDir() + QStringLiteral("/artifacts/incoming")).isEmpty());
}

} // namespace
} // namespace corvida
