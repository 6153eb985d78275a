// The memory that holds request bodies while they arrive is shared by a
// whole school: a student is never turned away because someone without an
// account holds it, a body that crawls over a crowded line is not cut while
// there is room, a body held open frees its room in seconds, and every
// refusal is one the app can act on (503 with Retry-After: wait; 408: too
// slow), never the 400 of a body its client cut off.

#include "artifact_fixture.h"
#include "raw_client.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using std::chrono::milliseconds;
using test::RawClient;
using test::SeededAccount;
using test::TeacherCourses;
using test::TestServer;
using SteadyClock = std::chrono::steady_clock;

// The status of a raw answer; 0 for none.
int statusOf(const std::string &answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string head(const std::string &path, const std::string &contentType, std::size_t length,
                 const std::string &token = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType + "\r\n"
           + (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n")
           + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string kBoundary = "b0undary";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// A batch upload's form with one artifact of `bytes` for the fixture's student.
std::string batchForm(const TeacherCourses &school, const std::string &bytes)
{
    const QString artifactId = test::studentKpId(school.student.userId, school.course, QStringLiteral("1.1"));
    const Json manifest = {{"items",
                            {{{"artifact_id", artifactId.toStdString()},
                              {"sha256", test::sha256Of(bytes)},
                              {"base_sha256", ""},
                              {"overwrite_server", false},
                              {"file_field", "artifact_0"}}}}};
    return "--" + kBoundary
           + "\r\nContent-Disposition: form-data; name=\"artifact_0\"; filename=\"artifact_0.zip\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n"
           + bytes + "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n"
           + manifest.dump() + "\r\n--" + kBoundary + "--\r\n";
}

// Sends `body` after `opening` in pieces of `piece` bytes, one every `every`.
void sendInPieces(RawClient &client, const std::string &opening, const std::string &body, std::size_t piece,
                  milliseconds every)
{
    client.send(opening);
    for (std::size_t sent = 0; sent < body.size(); sent += piece) {
        std::this_thread::sleep_for(every);
        client.send(body.substr(sent, piece));
    }
}

// One address without an account opens many sign-ins, sends all of each
// body but its last byte and goes silent, as if to hold the memory; a
// signed-in student elsewhere then sends a batch in pieces, as a crowded
// line carries it. The sign-ins may hold only a small part of the memory
// (what does not fit is told to wait, 503 with Retry-After), so the batch
// is stored while they still hold theirs.
TEST(BodyBuffer, OneAddressWithoutAnAccountCannotHoldTheRoomOfAnotherAddresssUpload)
{
    struct Case {
        const char *name;
        std::size_t declared; // each sign-in's body
        int signIns;
        bool someHeld; // some sign-ins still hold their bodies when the batch is answered
    };
    const std::vector<Case> cases = {
        // Far more than any sign-in needs: refused from the head.
        {"sign-ins declaring a megabyte", 1000000, 40, false},
        // Within a sign-in's limit, more of them than the address's share.
        {"sign-ins declaring 60,000 bytes", 60000, 150, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TeacherCourses school(TestServer::Options{.configure = [](server::ServerOptions &options) {
            options.maxBufferedBodyBytes = 8 * 1024 * 1024;
            // The bodies held are not cut off (for silence, or for their rate
            // once bodies without an account fill their part) while the test looks.
            options.bodyGrace = std::chrono::seconds(60);
            options.bodySilence = std::chrono::seconds(60);
        }});
        school.withEnrolledStudentAndSubjectAdmin();
        std::vector<std::unique_ptr<RawClient>> holding;
        for (int i = 0; i < c.signIns; ++i) {
            holding.push_back(std::make_unique<RawClient>(school.server.port(), "127.0.0.2", 1));
            holding.back()->send(head("/api/auth/login", "application/json", c.declared));
            holding.back()->send(std::string(c.declared - 1, ' '));
        }
        // Every body that may be held has come to the park (held, or told
        // to wait); the others were refused from their heads.
        if (c.someHeld) {
            ASSERT_TRUE(school.server.waitForMoments(server::ServerMoment::BodyParked, c.signIns));
        } else {
            ASSERT_TRUE(school.server.waitForRequests("POST", "/api/auth/login", c.signIns));
        }

        RawClient student(school.server.port(), "127.0.0.3", 10);
        const std::string form = batchForm(school, std::string(300 * 1024, 'a'));
        sendInPieces(student, head("/api/artifacts/upload-batch", kMultipart, form.size(),
                                   school.student.accessToken.toStdString()),
                     form, 32 * 1024, milliseconds(50));
        const std::string answer = student.readToEnd();
        EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 400);

        int held = 0;
        int waitAnswers = 0;
        int tooLarge = 0;
        for (auto &client : holding) {
            if (client->unanswered()) {
                ++held;
                continue;
            }
            const std::string refusal = client->readToEnd();
            const bool wait = statusOf(refusal) == 503 && refusal.find("Retry-After: ") != std::string::npos;
            waitAnswers += wait ? 1 : 0;
            tooLarge += statusOf(refusal) == 413 ? 1 : 0;
        }
        if (c.someHeld) {
            EXPECT_GT(held, 0);
            // Each holds some 60 KiB: the address's share takes a few dozen at most.
            EXPECT_LT(held, 64);
            EXPECT_EQ(held + waitAnswers, c.signIns);
        } else {
            EXPECT_EQ(tooLarge, c.signIns);
        }
    }
}

// A school's class renews its tokens together from the school's one address
// over a slow line: each small body counts the memory it holds, a few hundred
// bytes, never a read-ahead buffer's, so the whole class fits the address's
// share and every one is answered once its body is in.
TEST(BodyBuffer, ASlowClassOfSmallBodiesFromOneAddressFitsItsShare)
{
    constexpr int kClass = 130;
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        // Some hundred bodies of a few hundred bytes; fewer than twenty of 16 KiB.
        options.maxBufferedBodyBytesWithoutAccount = 256 * 1024;
    }});
    const std::string body = R"({"refresh_token": "not one the server issued"})";
    const std::string opening = "POST /api/auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10);
    std::vector<std::unique_ptr<RawClient>> students;
    const int parkedBefore = server.momentCount(server::ServerMoment::BodyParked);
    for (int i = 0; i < kClass; ++i) {
        students.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2", 10));
        ASSERT_TRUE(students.back()->send(opening));
    }
    // Every body now waits in the park.
    ASSERT_TRUE(server.waitForMoments(server::ServerMoment::BodyParked, parkedBefore + kClass));
    int refused = 0;
    for (auto &student : students) {
        refused += student->unanswered() ? 0 : 1;
    }
    EXPECT_EQ(refused, 0);
    for (auto &student : students) {
        student->send(body.substr(10));
    }
    for (auto &student : students) {
        const std::string answer = student->readToEnd();
        EXPECT_EQ(statusOf(answer), 401) << answer.substr(0, 300);
    }
}

// Bodies without an account from many addresses, each address within its
// share, are trickled to hold as much of the memory as they can. Together
// they get only a part of it, never enough to hold the students' bodies to
// the minimum rate: a batch crawling over a slow line is stored. The
// trickling bodies that do not fit are told to wait (503).
TEST(BodyBuffer, BodiesWithoutAnAccountNeverHoldAStudentsUploadToTheMinimumRate)
{
    constexpr int kAddresses = 12;
    constexpr int kPerAddress = 6;
    constexpr std::size_t kDeclared = 60000;
    TeacherCourses school(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.maxBufferedBodyBytes = 1024 * 1024;
        // The batch below crawls at a sixth of this rate.
        options.minBodyBytesPerSecond = 64 * 1024;
        options.bodyGrace = milliseconds(300);
        options.bodySilence = milliseconds(1500);
    }});
    school.withEnrolledStudentAndSubjectAdmin();
    // Some 4 MB declared, all of each but its last bytes sent: more than
    // the whole memory.
    std::vector<std::unique_ptr<RawClient>> crowd;
    const int parkedBefore = school.server.momentCount(server::ServerMoment::BodyParked);
    for (int address = 0; address < kAddresses; ++address) {
        const std::string from = "127.0.1." + std::to_string(address + 1);
        for (int i = 0; i < kPerAddress; ++i) {
            crowd.push_back(std::make_unique<RawClient>(school.server.port(), from.c_str(), 5));
            crowd.back()->send(head("/api/auth/login", "application/json", kDeclared)
                               + std::string(kDeclared - 1000, ' '));
        }
    }
    // Every body has come to the park: those that fit wait there.
    ASSERT_TRUE(school.server.waitForMoments(server::ServerMoment::BodyParked, parkedBefore + kAddresses * kPerAddress));
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        while (!done) {
            for (auto &client : crowd) {
                client->send(" ");
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    });

    RawClient student(school.server.port(), "127.0.0.3", 10);
    const std::string form = batchForm(school, std::string(24 * 1024, 'a'));
    sendInPieces(student, head("/api/artifacts/upload-batch", kMultipart, form.size(),
                               school.student.accessToken.toStdString()),
                 form, 2048, milliseconds(200));
    const std::string answer = student.readToEnd();
    done = true;
    trickle.join();
    EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 400);

    int waitAnswers = 0;
    for (auto &client : crowd) {
        const std::string refusal = client->readToEnd();
        waitAnswers += statusOf(refusal) == 503 && refusal.find("Retry-After: ") != std::string::npos ? 1 : 0;
    }
    // A quarter of the memory holds four of them.
    EXPECT_GE(waitAnswers, kAddresses * kPerAddress - 4);
}

// A body that keeps coming, however slowly, is read to its end while the
// memory has room: a class's batches crawl over a crowded line. One that
// stops coming is cut off (408) once it has been silent a moment, long
// before a minimum rate would tell.
TEST(BodyBuffer, ASteadySlowSenderIsServedWhileASilentOneIsCutOffInSeconds)
{
    TeacherCourses school(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.bodyGrace = milliseconds(3000);
        // Eight of the steady sender's pauses: a loaded machine may stretch
        // one past four (a two-core CI machine did).
        options.bodySilence = milliseconds(2000);
    }});
    school.withEnrolledStudentAndSubjectAdmin();
    const std::string signIn = R"({"username": "sam", "password": "correct horse battery"})";
    const std::string token = school.student.accessToken.toStdString();
    struct Case {
        const char *name;
        std::string opening; // the head
        std::string body;
    };
    // Some 1,000 bytes a second for five seconds: a quarter of the minimum
    // rate (4 KiB/s).
    const std::string form = batchForm(school, std::string(4800, 'a'));
    const std::vector<Case> cases = {
        {"a sign-in", head("/api/auth/login", "application/json", 5000 + signIn.size()),
         std::string(5000, ' ') + signIn},
        {"a batch upload", head("/api/artifacts/upload-batch", kMultipart, form.size(), token), form},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string silentAnswer;
        milliseconds silentFor{0};
        std::thread silent([&] {
            RawClient client(school.server.port(), "127.0.0.3", 10);
            client.send(c.opening + c.body.substr(0, 1000));
            const auto lastByte = SteadyClock::now();
            while (client.unanswered() && SteadyClock::now() - lastByte < milliseconds(10000)) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            silentFor = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - lastByte);
            silentAnswer = client.readToEnd();
        });
        RawClient steady(school.server.port(), "127.0.0.2", 10);
        sendInPieces(steady, c.opening, c.body, 250, milliseconds(250));
        const std::string answer = steady.readToEnd();
        silent.join();
        EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
        EXPECT_EQ(statusOf(silentAnswer), 408) << silentAnswer.substr(0, 300);
        EXPECT_LT(silentFor, milliseconds(4500));
    }
}

// An upload's head, with its multipart body up to its file's first byte.
std::string uploadHead(const SeededAccount &account, std::size_t length)
{
    return head("/api/artifacts/upload-batch", kMultipart, length, account.accessToken.toStdString()) + "--"
           + kBoundary + "\r\nContent-Disposition: form-data; name=\"artifact_0\"; filename=\"a.zip\"\r\n\r\n";
}

// Uploads trickled just above the minimum rate take every upload slot;
// then they must keep up with the rate for scarce slots and fall behind.
// Each is cut off for slowness and answered so (408), also those whose
// deadline passed after the first cut had freed a slot and so dropped the
// rule for scarce slots back. (One that kept up until then trickles on, and
// is cut off once the trickle stops.)
TEST(BodyBuffer, EveryUploadCutOffForSlownessIsAnswered408)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.workerThreads = 8;
        options.maxUploads = 4;
        options.maxUploadsPerAccount = 1;
        options.bodyGrace = milliseconds(300);
    }});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> trickling;
        for (int i = 0; i < 4; ++i) {
            const auto account =
                server.seedAccount(QStringLiteral("trickler%1_%2").arg(round).arg(i), Role::Student);
            trickling.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", 10));
            ASSERT_TRUE(trickling.back()->send(uploadHead(account, 60 * 1024 * 1024)));
        }
        // 6 KiB/s each, above the 4 KiB/s minimum, for two seconds.
        std::atomic<bool> done = false;
        std::thread trickle([&] {
            for (int piece = 0; piece < 10 && !done; ++piece) {
                for (auto &client : trickling) {
                    client->send(std::string(1200, 'x'));
                }
                std::this_thread::sleep_for(milliseconds(200));
            }
        });
        std::vector<std::string> answers;
        for (auto &client : trickling) {
            answers.push_back(client->readToEnd());
        }
        done = true;
        trickle.join();
        for (const std::string &answer : answers) {
            EXPECT_EQ(statusOf(answer), 408) << answer.substr(0, 300);
        }
    }
}

} // namespace
} // namespace corvida
