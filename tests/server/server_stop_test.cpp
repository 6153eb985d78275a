// How the server stops (Server::stop(), which SIGTERM and SIGINT ask for in
// the executable): no new request, a bounded grace for the requests under
// way, then what is still arriving is cut off and nothing of it is stored.
// The tests wait for the server's own state, never for a time; the times
// they check are bounds only a fault misses: a stop that ends with its
// requests ends before the grace, one that cuts ends well before what the
// requests it cut would have taken.

#include "artifact_fixture.h"
#include "common/zip_archive.h"
#include "raw_client.h"
#include "server/server.h"
#include "support/test_server.h"
#include "tls_client.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvida {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using test::ArtifactCourse;
using test::RawClient;
using test::TestServer;
using test::TlsRawClient;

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

// An artifact upload of the student's, its file `bytes` long, for the
// knowledge point `kp`.
std::string artifactUpload(const ArtifactCourse &t, std::size_t bytes, const QString &kp = QStringLiteral("kp1"))
{
    const std::string file(bytes, 'a');
    const std::string body = multipartBody({{"artifact_id", t.kpId(kp).toStdString()},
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

// A connection whose client has been served once: the server holds it (it
// has been accepted), and it waits for its next request (the tests keep idle
// connections for longer than a starved machine may take to go on).
void serveOnce(RawClient &client)
{
    ASSERT_TRUE(client.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = client.readAnswer();
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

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

// The body of an answer and whether it is all its Content-Length says.
struct Received {
    std::size_t bodyBytes = 0;
    bool whole = false;
};

Received received(const std::string &answer)
{
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.find("Content-Length: ") > headEnd) {
        return {};
    }
    return {answer.size() - headEnd - 4, answer.size() == test::answerEnd(answer)};
}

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
            options.keepAliveTimeout = std::chrono::seconds(120);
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
        serveOnce(client);
        // Arrived, the upload is under way whether or not a worker has begun it.
        ASSERT_TRUE(client.sendArrived(request.substr(0, 64 * 1024)));
        Trickle trickle(client, request, 64 * 1024, 16 * 1024, milliseconds(250));

        Stopper stopper(t.server);
        // No new request is taken while the grace runs.
        ASSERT_TRUE(t.server.waitForLogLine(QStringLiteral("stopping")));
        EXPECT_EQ(t.server.get("/api/subject-labels").status, 0);

        const milliseconds took = stopper.join();
        EXPECT_GE(took, kGrace) << "the upload under way had its grace";
        // On a starved machine the cut and the threads' end take seconds; the
        // upload would take minutes.
        EXPECT_LT(took, kGrace + milliseconds(30000)) << "the stop ended once the grace was over";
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

// A download under way gets the grace as an upload does, whether it is sent
// from a file (a course bundle) or from memory (a batch of artifacts), over
// plain HTTP or TLS: one its client goes on reading ends whole, a request
// sent behind it is answered next, and the stop ends with them; one its
// client has stopped reading holds its worker in a write until the grace's
// end, then is cut off (the log says so) and its client gets less than the
// Content-Length it was promised.
TEST(ServerStop, ADownloadUnderWayEndsWholeWithinTheGraceOrIsCutOffAtItsEnd)
{
    const test::TlsFiles tls = test::selfSignedCertificate();
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    // Far more than the sockets' buffers hold while the client reads nothing.
    QByteArray noise(20 * 1024 * 1024, Qt::Uninitialized);
    quint32 state = 7;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        c = char(0x21 + int((state >> 16) % 94));
    }
    ZipWriter zip = ZipWriter::toMemory();
    zip.addFile(QStringLiteral("course/outline.md"), noise);
    const std::string bundleBytes = zip.finish().toStdString();
    ASSERT_GT(bundleBytes.size(), std::size_t(12 * 1024 * 1024));

    for (const bool overTls : {false, true}) {
        for (const bool batch : {false, true}) {
            for (const bool clientReads : {true, false}) {
                SCOPED_TRACE(std::string(overTls ? "TLS, " : "plain, ") + (batch ? "a batch, " : "a bundle, ")
                             + (clientReads ? "read on" : "no longer read"));
                const milliseconds grace = clientReads ? milliseconds(60000) : milliseconds(1000);
                ArtifactCourse t(TestServer::Options{.configure = [&](server::ServerOptions &options) {
                    options.stopGrace = grace;
                    if (overTls) {
                        options.tlsCertFile = tls.certificate;
                        options.tlsKeyFile = tls.key;
                    }
                }});
                std::string request;
                std::string path;
                const std::string bearer = "Authorization: Bearer ";
                if (batch) {
                    const std::vector<ArtifactCourse::BatchItem> items = {
                        {t.kpId(QStringLiteral("kp1")), std::string(8 * 1024 * 1024, 'a')},
                        {t.kpId(QStringLiteral("kp2")), std::string(8 * 1024 * 1024, 'b')}};
                    const test::HttpAnswer stored = t.uploadBatchAs(t.student, items);
                    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
                    const std::string asked =
                        Json{{"artifact_ids", {items[0].artifactId.toStdString(), items[1].artifactId.toStdString()}}}
                            .dump();
                    path = "/api/artifacts/download-batch";
                    request = "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + bearer
                              + t.student.accessToken.toStdString()
                              + "\r\nContent-Type: application/json\r\nContent-Length: "
                              + std::to_string(asked.size()) + "\r\n\r\n" + asked;
                } else {
                    const test::HttpAnswer stored = t.upload(t.bundleSlot(), bundleBytes);
                    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
                    path = "/api/bundles/download";
                    request = test::idPath("GET /api/bundles/download?bundle_version_id=",
                                           stored.json.at("bundle_version_id").get<qint64>())
                              + " HTTP/1.1\r\nHost: x\r\n" + bearer + t.teacher.accessToken.toStdString()
                              + "\r\n\r\n";
                }
                std::optional<RawClient> plain;
                std::optional<TlsRawClient> secure;
                if (overTls) {
                    secure.emplace(t.server.port(), 30);
                    ASSERT_TRUE(secure->send(request));
                } else {
                    plain.emplace(t.server.port(), "127.0.0.1", 30);
                    ASSERT_TRUE(plain->send(request));
                }
                const auto send = [&](const std::string &bytes) {
                    return overTls ? secure->send(bytes) : plain->send(bytes);
                };
                const auto readToEnd = [&] { return overTls ? secure->readToEnd() : plain->readToEnd(); };
                // Recorded as its answer begins: the answer is being written.
                ASSERT_TRUE(t.server.waitForRequests(batch ? "POST" : "GET", path));
                // A next request sent behind it has arrived when the stop comes.
                ASSERT_TRUE(send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));

                Stopper stopper(t.server);
                ASSERT_TRUE(t.server.waitForLogLine(QStringLiteral("stopping")));
                if (clientReads) {
                    const std::string answers = readToEnd();
                    const std::size_t end = test::answerEnd(answers);
                    const Received answer = received(answers.substr(0, end));
                    EXPECT_TRUE(answer.whole) << answer.bodyBytes << " bytes of the body";
                    EXPECT_GT(answer.bodyBytes, std::size_t(12 * 1024 * 1024));
                    // The next request is answered after it, and that answer closes the connection.
                    const std::string next = end < answers.size() ? answers.substr(end) : std::string();
                    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 300);
                    EXPECT_NE(next.find("Connection: close"), std::string::npos) << next.substr(0, 300);
                    EXPECT_LT(stopper.join(), grace) << "the stop ended with the download";
                    EXPECT_FALSE(logSays(t.server, QStringLiteral("cut off")));
                } else {
                    const milliseconds took = stopper.join();
                    EXPECT_GE(took, grace) << "the download under way had its grace";
                    EXPECT_LT(took, grace + milliseconds(30000)) << "the stop ended once the grace was over";
                    EXPECT_TRUE(logSays(t.server, QStringLiteral("cut off")));
                    EXPECT_FALSE(received(readToEnd()).whole);
                }
            }
        }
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
    // Recorded as its answer begins; far more than the sockets' buffers hold.
    ASSERT_TRUE(server.waitForRequests("GET", "/probe/large"));
    const auto started = SteadyClock::now();
    server.server().stop();
    const auto took = SteadyClock::now() - started;
    EXPECT_GE(took, kGrace);
    // Short of the write's own time-out (5 s), which the stop does not wait for.
    EXPECT_LT(took, kGrace + milliseconds(3000));
    EXPECT_TRUE(logSays(server, QStringLiteral("cut off")));
}

// A request under way that ends within the grace is answered (its answer
// closes the connection) and stored, and the stop ends with it, long before
// the grace is over; an idle connection is closed at once, not kept to its
// keep-alive time nor to the grace.
TEST(ServerStop, ARequestEndingWithinTheGraceIsAnsweredAndTheStopEndsWithIt)
{
    constexpr milliseconds kGrace{60000};
    ArtifactCourse t(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        options.stopGrace = kGrace;
        options.keepAliveTimeout = std::chrono::seconds(120);
    }});
    RawClient idle(t.server.port(), "127.0.0.3", 30);
    serveOnce(idle);
    const std::string request = artifactUpload(t, 5 * 1024 * 1024);
    RawClient client(t.server.port(), "127.0.0.1", 30);
    serveOnce(client);
    ASSERT_TRUE(client.sendArrived(request.substr(0, 1024 * 1024)));

    Stopper stopper(t.server);
    ASSERT_TRUE(t.server.waitForLogLine(QStringLiteral("stopping")));
    EXPECT_EQ(idle.readToEnd(), "");
    EXPECT_FALSE(idle.unanswered()) << "the idle connection is still open";
    EXPECT_FALSE(stopper.done()) << "the upload under way is waited for";

    ASSERT_TRUE(client.send(request.substr(1024 * 1024)));
    const std::string answer = client.readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    EXPECT_LT(stopper.join(), kGrace);
    EXPECT_EQ(t.artifactRows(), 1);
}

// A request whose bytes had arrived when the stop came, on a connection
// that waited idle for it, is under way as one a worker had begun: it is
// answered within the grace (its answer closes the connection) and what it
// stores is stored, its body arriving after the stop included. A connection
// that had received nothing is closed unanswered. Never half: no request is
// stored unanswered, none answered unstored.
TEST(ServerStop, ARequestThatHadArrivedWhenTheStopCameIsAnsweredWithinTheGrace)
{
    constexpr milliseconds kGrace{60000};
    std::function<void()> atStopNoticed;
    ArtifactCourse t(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        options.stopGrace = kGrace;
        options.keepAliveTimeout = std::chrono::seconds(120);
        options.onMoment = [&](server::ServerMoment moment) {
            if (moment == server::ServerMoment::StopNoticed && atStopNoticed) {
                atStopNoticed();
            }
        };
    }});
    struct Case {
        const char *name;
        std::string request;
        std::size_t arrived; // bytes there when the stop comes; the rest follows
    };
    const std::string upload = artifactUpload(t, 64 * 1024);
    const std::string secondUpload = artifactUpload(t, 64 * 1024, QStringLiteral("kp2"));
    const std::vector<Case> cases = {
        {"a whole read", "GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n", std::string::npos},
        {"a whole upload", upload, std::string::npos},
        {"an upload whose head alone had arrived", secondUpload, secondUpload.find("\r\n\r\n") + 4},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.push_back(std::make_unique<RawClient>(t.server.port(), "127.0.0.1", 30));
        serveOnce(*clients.back());
    }
    RawClient quiet(t.server.port(), "127.0.0.1", 30);
    serveOnce(quiet);
    // The server's connection thread has seen the stop and closed none of
    // these connections yet; it reads nothing while this runs, so these
    // bytes wait in its sockets when it looks (a worker still handing a
    // connection back may read them first: that request is under way too).
    std::promise<void> sent;
    atStopNoticed = [&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(clients[i]->sendArrived(cases[i].request.substr(0, cases[i].arrived)));
        }
        sent.set_value();
    };
    Stopper stopper(t.server);
    sent.get_future().wait();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].arrived != std::string::npos) {
            ASSERT_TRUE(clients[i]->send(cases[i].request.substr(cases[i].arrived)));
        }
        const std::string answer = clients[i]->readToEnd();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    }
    EXPECT_EQ(quiet.readToEnd(), "");
    EXPECT_FALSE(quiet.unanswered());
    EXPECT_LT(stopper.join(), kGrace);
    EXPECT_EQ(t.artifactRows(), 2);
    EXPECT_EQ(t.storedFiles().size(), 2);
}

// With no request under way the stop is a moment's work; a server asked to
// stop twice (the test server stops again as it goes) stops once.
TEST(ServerStop, AnIdleServerStopsAtOnce)
{
    constexpr milliseconds kGrace{60000};
    TestServer server(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        options.stopGrace = kGrace;
    }});
    RawClient idle(server.port(), "127.0.0.1", 30);
    serveOnce(idle);
    const auto started = SteadyClock::now();
    server.server().stop();
    EXPECT_LT(SteadyClock::now() - started, kGrace);
    EXPECT_EQ(idle.readToEnd(), "");
    EXPECT_FALSE(idle.unanswered());
    server.server().stop();
}

} // namespace
} // namespace corvida
