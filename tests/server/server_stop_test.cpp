// How the server stops (Server::stop(), which SIGTERM and SIGINT ask for in
// the executable): no new request, a bounded grace for the requests under
// way, then what is still arriving is cut off and nothing of it is stored.

#include "artifact_fixture.h"
#include "raw_client.h"
#include "server/server.h"
#include "support/test_server.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace corvida {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using test::ArtifactCourse;
using test::RawClient;
using test::TestServer;

constexpr const char *kBoundary = "b0undary";

// A multipart body: the text fields, then one file part of `fileBytes`.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>> &fields, const std::string &fileField,
                          const std::string &fileBytes)
{
    const std::string delimiter = std::string("--") + kBoundary + "\r\n";
    std::string body;
    for (const auto &[name, value] : fields) {
        body.append(delimiter).append("Content-Disposition: form-data; name=\"").append(name);
        body.append("\"\r\n\r\n").append(value).append("\r\n");
    }
    body.append(delimiter).append("Content-Disposition: form-data; name=\"").append(fileField);
    body.append("\"; filename=\"upload.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    body.append(fileBytes).append("\r\n--").append(kBoundary).append("--\r\n");
    return body;
}

std::string uploadRequest(const std::string &target, const QString &token, const std::string &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toStdString()
           + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary
           + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An artifact upload of the student's, its file `bytes` long.
std::string artifactUpload(const ArtifactCourse &t, std::size_t bytes)
{
    const std::string file(bytes, 'a');
    const std::string body = multipartBody({{"artifact_id", t.kpId(QStringLiteral("kp1")).toStdString()},
                                            {"sha256", test::sha256Of(file)},
                                            {"base_sha256", ""},
                                            {"overwrite_server", "false"}},
                                           "artifact", file);
    return uploadRequest("/api/artifacts/upload", t.student.accessToken, body);
}

// The files under the data folder's `folder`, every depth.
QStringList filesUnder(const TestServer &server, const char *folder)
{
    QStringList files;
    QDirIterator it(QDir(server.dataDir()).filePath(QLatin1String(folder)), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << it.next();
    }
    return files;
}

// Sends `request` from `from` on in pieces of `piece` bytes every `every`
// until it is all sent, the server takes no more, or `done`.
class Trickle {
public:
    Trickle(RawClient &client, std::string request, std::size_t from, std::size_t piece, milliseconds every)
        : m_thread([this, &client, request = std::move(request), from, piece, every] {
              for (std::size_t at = from; at < request.size() && !m_done; at += piece) {
                  if (!client.send(request.substr(at, piece))) {
                      m_refused = true;
                      return;
                  }
                  std::this_thread::sleep_for(every);
              }
          })
    {
    }
    ~Trickle() { stop(); }
    Trickle(const Trickle &) = delete;
    Trickle &operator=(const Trickle &) = delete;

    void stop()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool refused() const { return m_refused; }

private:
    std::atomic<bool> m_done = false;
    std::atomic<bool> m_refused = false;
    std::thread m_thread;
};

// Stops the server on a thread of its own, timing it.
class Stopper {
public:
    explicit Stopper(TestServer &server)
        : m_thread([this, &server] {
              const auto started = SteadyClock::now();
              server.server().stop();
              m_took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - started);
              m_done = true;
          })
    {
    }
    ~Stopper() { join(); }
    Stopper(const Stopper &) = delete;
    Stopper &operator=(const Stopper &) = delete;

    bool done() const { return m_done; }
    milliseconds join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_took;
    }

private:
    std::atomic<bool> m_done = false;
    milliseconds m_took{0};
    std::thread m_thread;
};

bool logSays(const TestServer &server, const QString &text)
{
    for (const QString &line : server.logLines()) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

// An upload over 4 MiB is read on a worker as slowly as it arrives (here at
// 64 KiB/s: it would take two minutes). Asked to stop, the server takes no
// new connection, gives the upload its grace, then cuts it off and is gone:
// nothing of the upload is stored, no row and no file, and its client sees
// the connection close (or a 503) and sends it again later.
TEST(ServerStop, ASlowLargeUploadIsCutOffAfterTheGraceAndNothingOfItIsStored)
{
    constexpr milliseconds kGrace{1000};
    for (const bool bundle : {false, true}) {
        SCOPED_TRACE(bundle ? "a teacher's bundle" : "a student's artifact");
        ArtifactCourse t(TestServer::Options{.configure = [&](server::ServerOptions &options) {
            options.stopGrace = kGrace;
        }});
        std::string request;
        if (bundle) {
            const qint64 slot = t.bundleSlot();
            ASSERT_GT(slot, 0);
            const std::string body = multipartBody({}, "bundle", std::string(5 * 1024 * 1024, 'z'));
            request = uploadRequest(test::idPath("/api/bundles/upload?course_name=Algebra&bundle_id=", slot),
                                    t.teacher.accessToken, body);
        } else {
            request = artifactUpload(t, 8 * 1024 * 1024);
        }
        RawClient client(t.server.port(), "127.0.0.1", 10);
        ASSERT_TRUE(client.send(request.substr(0, 64 * 1024)));
        Trickle trickle(client, request, 64 * 1024, 16 * 1024, milliseconds(250));
        std::this_thread::sleep_for(milliseconds(500));

        Stopper stopper(t.server);
        // No new request is taken while the grace runs.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(stopper.done());
        EXPECT_EQ(t.server.get("/api/subject-labels").status, 0);

        const milliseconds took = stopper.join();
        EXPECT_GE(took, kGrace - milliseconds(50)) << "the upload under way had its grace";
        EXPECT_LT(took, kGrace + milliseconds(3000)) << "the stop ended once the grace was over";
        const std::string answer = client.readToEnd();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503", 0) == 0) << answer.substr(0, 300);
        trickle.stop();
        EXPECT_TRUE(logSays(t.server, QStringLiteral("cut off")));

        EXPECT_EQ(t.artifactRows(), 0);
        EXPECT_EQ(t.versionRows(), 0);
        EXPECT_EQ(filesUnder(t.server, "artifacts"), QStringList());
        EXPECT_EQ(filesUnder(t.server, "bundles"), QStringList());
    }
}

// An answer its client has stopped reading holds its worker in a write;
// the stop cuts it at the grace's end as it cuts an upload, without waiting
// out the write's own time-out.
TEST(ServerStop, AnAnswerItsClientStoppedReadingIsCutOffAfterTheGrace)
{
    constexpr milliseconds kGrace{500};
    TestServer server(TestServer::Options{
        .routes =
            [](server::Router &router) {
                router.publicGet("/probe/large", [](server::Request &) {
                    return server::Response::memoryBytes(QByteArray(64 * 1024 * 1024, 'd'));
                });
            },
        .configure = [&](server::ServerOptions &options) { options.stopGrace = kGrace; }});
    RawClient client(server.port(), "127.0.0.1", 10);
    ASSERT_TRUE(client.send("GET /probe/large HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(milliseconds(300)); // the socket's buffers are full, the write waits
    const auto started = SteadyClock::now();
    server.server().stop();
    const auto took = SteadyClock::now() - started;
    EXPECT_GE(took, kGrace - milliseconds(50));
    EXPECT_LT(took, kGrace + milliseconds(3000));
    EXPECT_TRUE(logSays(server, QStringLiteral("cut off")));
}

// A request under way that ends within the grace is answered (its answer
// closes the connection) and stored, and the stop ends with it, long before
// the grace is over; an idle connection is closed at once.
TEST(ServerStop, ARequestEndingWithinTheGraceIsAnsweredAndTheStopEndsWithIt)
{
    ArtifactCourse t(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.stopGrace = milliseconds(20000);
    }});
    RawClient idle(t.server.port(), "127.0.0.3", 10);
    ASSERT_TRUE(idle.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string request = artifactUpload(t, 5 * 1024 * 1024);
    RawClient client(t.server.port(), "127.0.0.1", 10);
    ASSERT_TRUE(client.send(request.substr(0, 1024 * 1024)));
    std::this_thread::sleep_for(milliseconds(300));

    Stopper stopper(t.server);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(stopper.done()) << "the upload under way is waited for";
    // The idle connection had its answer, then is closed: not kept to its
    // keep-alive time (5 s) nor to the grace.
    const auto idleFrom = SteadyClock::now();
    const std::string idleAnswer = idle.readToEnd();
    EXPECT_EQ(idleAnswer.rfind("HTTP/1.1 200", 0), 0u) << idleAnswer.substr(0, 200);
    EXPECT_LT(SteadyClock::now() - idleFrom, milliseconds(3000));

    ASSERT_TRUE(client.send(request.substr(1024 * 1024)));
    const std::string answer = client.readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    EXPECT_LT(stopper.join(), milliseconds(10000));
    EXPECT_EQ(t.artifactRows(), 1);
}

// With no request under way the stop is a moment's work; a server asked to
// stop twice (the test server stops again as it goes) stops once.
TEST(ServerStop, AnIdleServerStopsAtOnce)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.stopGrace = milliseconds(20000);
    }});
    EXPECT_EQ(server.get("/api/subject-labels").status, 200);
    RawClient idle(server.port(), "127.0.0.1", 10);
    ASSERT_TRUE(idle.connected());
    const auto started = SteadyClock::now();
    server.server().stop();
    EXPECT_LT(SteadyClock::now() - started, milliseconds(3000));
    EXPECT_EQ(idle.readToEnd(), "");
    server.server().stop();
}

} // namespace
} // namespace corvida
