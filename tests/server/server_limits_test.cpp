// The server's bounds on what one client may cost it: slow and oversized
// requests, multipart forms, nested JSON, guessed passwords and codes, and a
// batch download whose stored file is lost.

#include "artifact_fixture.h"
#include "raw_client.h"
#include "tls_client.h"
#include "support/test_env.h"

#include "common/zip_archive.h"
#include "server/server_database.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QFile>
#include <QRegularExpression>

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
using test::ArtifactCourse;
using test::HttpAnswer;
using test::RawClient;
using test::TestServer;

TEST(ServerLimits, SlowHeaderClientsNeverDelayAnotherPeersRequest)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.workerThreads = 4;
        options.maxConnectionsPerPeer = 2;
        options.headerTimeout = milliseconds(800);
    }});
    // Six connections of one peer trickle a header line's bytes, one every
    // 50 ms: two hold workers until their deadline, the others are refused.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected());
    }
    std::atomic<bool> stop = false;
    std::thread trickler([&] {
        const std::string request = "GET /api/subject-labels HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
        for (std::size_t at = 0; at < request.size() && !stop; ++at) {
            for (auto &client : slow) {
                client->send(request.substr(at, 1));
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    std::this_thread::sleep_for(milliseconds(200));
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const HttpAnswer answer = server.get("/api/subject-labels");
        EXPECT_EQ(answer.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
    }
    // The ones over the peer's cap were told so; the others were cut off at
    // their header deadline.
    int refused = 0;
    int timedOut = 0;
    for (auto &client : slow) {
        const std::string answer = client->readToEnd();
        refused += answer.rfind("HTTP/1.1 429", 0) == 0 ? 1 : 0;
        timedOut += answer.rfind("HTTP/1.1 408", 0) == 0 ? 1 : 0;
    }
    stop = true;
    trickler.join();
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(timedOut, 2);
    EXPECT_EQ(server.requestCount("GET", "/api/subject-labels"), 3);
}

// A client that closes its connection and reconnects at once can be quicker
// than the server is to close its end: here the worker holds on to the
// answer it has sent for a moment before it closes the connection, as a
// loaded machine may keep it from running. The new connection waits for the
// place coming free instead of being refused for a connection its client
// has closed.
TEST(ServerLimits, AClientReconnectingAtOnceIsNotRefusedForTheConnectionItClosed)
{
    TestServer server(TestServer::Options{
        .routes =
            [](server::Router &router) {
                router.publicGet("/probe/late-close", [](server::Request &) {
                    static const char kBody[] = "{}";
                    // Let go of once the answer is out, before the connection closes.
                    const std::shared_ptr<const void> owner(new int(0), [](const int *held) {
                        std::this_thread::sleep_for(milliseconds(100));
                        delete held;
                    });
                    return server::Response::heldBytes({kBody, 2, owner}, "application/json");
                });
            },
        .configure = [](server::ServerOptions &options) { options.maxConnectionsPerPeer = 1; }});
    for (int i = 0; i < 3; ++i) {
        const HttpAnswer answer = server.get("/probe/late-close");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_EQ(server.requestCount("GET", "/probe/late-close"), 3);
}

// A body below the minimum rate is cut off (408) where it costs: read on a
// worker (a large upload holds it and a slot), or held in the park once its
// memory runs short (another body has taken most of it here).
TEST(ServerLimits, ABodyBelowTheMinimumRateIsCutOff)
{
    struct Case {
        const char *name;
        std::size_t declared;
        const char *contentType;
        const char *path;
        std::size_t filler; // bytes another body holds in the park meanwhile
    };
    const std::vector<Case> cases = {
        {"an upload read on a worker", 5 * 1024 * 1024, "multipart/form-data; boundary=b0undary",
         "/api/artifacts/upload", 0},
        {"a body held while the park is short of room", 100000, "application/json", "/api/artifacts/delete",
         130 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
            options.minBodyBytesPerSecond = 1000;
            options.bodyGrace = milliseconds(300);
            options.bodySilence = milliseconds(60000); // the rate alone cuts here
            options.maxBufferedBodyBytes = 160 * 1024;
        }});
        const std::string token = server.seedAccount(QStringLiteral("ada"), Role::Student).accessToken.toStdString();
        const auto request = [&](const char *contentType, const char *path, std::size_t length) {
            return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType
                   + "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        };
        RawClient filler(server.port(), "127.0.0.2");
        if (c.filler > 0) {
            filler.send(request("application/json", "/api/artifacts/delete", c.filler + 1024) + std::string(c.filler, ' '));
            std::this_thread::sleep_for(milliseconds(100));
        }
        RawClient client(server.port(), "127.0.0.1");
        const auto started = std::chrono::steady_clock::now();
        client.send(request(c.contentType, c.path, c.declared) + "{");
        const std::string answer = client.readToEnd();
        EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
        // Cut off within moments of its grace, not after the hours its rate would take; a loaded
        // machine may stretch the moments.
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(10000));
    }
}

// Bodies the park cannot hold while they arrive, which the library would
// read on a worker for as long as their clients take, are refused from
// their heads: with two workers, three connections of each kind holding on
// leave the workers to other requests.
TEST(ServerLimits, BodiesWithoutUsableFramingAreRefusedBeforeAWorkerWaitsForThem)
{
    const std::string login = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    struct Case {
        const char *name;
        std::string request; // a head and the start of a body that never ends
        int status;
        // What the answer tells, rather than that the body stopped coming
        // (the answer of a worker that waited for it).
        const char *tells;
    };
    std::string tinyChunks;
    for (int i = 0; i < 200000; ++i) {
        tinyChunks += "1\r\n \r\n";
    }
    const std::string chunked = login + "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"a chunk size written 0x...", chunked + "0x400\r\n{\"username\": ", 400, "malformed"},
        {"a chunk size written +...", chunked + "+400\r\n{\"username\": ", 400, "malformed"},
        {"a chunk size line ending in a bare LF", chunked + "400\n{\"username\": ", 400, "malformed"},
        {"a later chunk size written 0x...", chunked + "1\r\n{\r\n0x400\r\n\"", 400, "malformed"},
        {"chunks too small for their framing to fit beside their data", chunked + tinyChunks, 413, "too large"},
        {"neither a length nor chunks", login + "\r\n{\"username\": ", 411, "Content-Length"},
        {"a coding other than chunked", login + "Transfer-Encoding: gzip\r\n\r\n{\"username\": ", 501, "not supported"},
        {"chunked after another coding", login + "Transfer-Encoding: gzip, chunked\r\n\r\n400\r\n{", 501,
         "not supported"},
        {"a method no route takes, with a body", "PRI / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", 501,
         "not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
            options.workerThreads = 2;
            options.headerTimeout = milliseconds(60000);
            options.bodyGrace = milliseconds(60000);
        }});
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2", 10));
            ASSERT_TRUE(clients.back()->send(c.request));
        }
        EXPECT_EQ(server.get("/api/subject-labels").status, 200);
        for (auto &client : clients) {
            const std::string answer = client->readToEnd();
            EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
            EXPECT_NE(answer.find(c.tells), std::string::npos) << answer.substr(0, 300);
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        }
    }
}

// An upload's chunked body is read on a worker as it comes, and held to the
// same chunk grammar as every other body: a size the library would read on
// past is refused at once, never left to hold the worker and its upload
// slot until the body's deadline.
TEST(ServerLimits, AnUploadWithMalformedChunksIsRefusedAtOnce)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.bodyGrace = milliseconds(60000);
    }});
    const auto ann = server.seedAccount(QStringLiteral("ann"), Role::Student);
    const std::string head = "POST /api/artifacts/upload-batch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                             + ann.accessToken.toStdString()
                             + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"a chunk size written 0x...", "0x100000\r\n--b0undary\r\n"},
        {"a chunk size line ending in a bare LF", "100000\n--b0undary\r\n"},
        {"a later chunk size written 0x...", "c\r\n--b0undary\r\n\r\n0x100000\r\nx"},
    };
    for (const auto &[name, body] : cases) {
        SCOPED_TRACE(name);
        RawClient client(server.port(), "127.0.0.1", 3);
        ASSERT_TRUE(client.send(head + body));
        const std::string answer = client.readToEnd();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 300);
        EXPECT_NE(answer.find("malformed"), std::string::npos) << answer.substr(0, 300);
    }
}

// Uploads too large to wait in the connection park are read on a worker for
// as long as their clients take to send them, so only a few run at once,
// per account and in all; the others are refused before their bodies are
// read.
TEST(ServerLimits, SlowUploadsHoldAFewWorkersAtMost)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.workerThreads = 4;
        options.maxUploads = 2;
        options.maxUploadsPerAccount = 1;
        options.bodyGrace = milliseconds(60000);
    }});
    const auto ann = server.seedAccount(QStringLiteral("ann"), Role::Student);
    const auto bob = server.seedAccount(QStringLiteral("bob"), Role::Student);
    const auto cid = server.seedAccount(QStringLiteral("cid"), Role::Student);
    const std::string opening = "--b0undary\r\n";
    const std::size_t length = 5 * 1024 * 1024;
    const auto upload = [&](const test::SeededAccount &account, const char *path) {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
               + account.accessToken.toStdString()
               + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " + std::to_string(length)
               + "\r\n\r\n" + opening;
    };
    const auto answerTo = [&](const std::string &request) {
        RawClient client(server.port(), "127.0.0.4", 10);
        client.send(request);
        return client.readToEnd();
    };
    RawClient annSlow(server.port(), "127.0.0.2", 10);
    ASSERT_TRUE(annSlow.send(upload(ann, "/api/artifacts/upload")));
    RawClient bobSlow(server.port(), "127.0.0.3", 10);
    ASSERT_TRUE(bobSlow.send(upload(bob, "/api/artifacts/upload-batch")));
    ASSERT_TRUE(server.waitForMoments(server::ServerMoment::UploadReadOnWorker, 2)); // both now read on workers

    const std::string annAgain = answerTo(upload(ann, "/api/artifacts/upload-batch"));
    EXPECT_EQ(annAgain.rfind("HTTP/1.1 429", 0), 0u) << annAgain.substr(0, 300);
    EXPECT_NE(annAgain.find("Retry-After"), std::string::npos);
    const std::string cidFirst = answerTo(upload(cid, "/api/artifacts/upload"));
    EXPECT_EQ(cidFirst.rfind("HTTP/1.1 503", 0), 0u) << cidFirst.substr(0, 300);
    EXPECT_NE(cidFirst.find("Retry-After"), std::string::npos);
    EXPECT_EQ(server.get("/api/account/profile", cid.accessToken).status, 200);

    // An upload that ends, however it ends, gives its place back.
    ASSERT_TRUE(annSlow.send(std::string(length - opening.size(), 'x')));
    EXPECT_EQ(annSlow.readToEnd().rfind("HTTP/1.1 400", 0), 0u);
    const std::string annLater = answerTo(upload(ann, "/api/artifacts/upload") + std::string(length - opening.size(), 'x'));
    EXPECT_EQ(annLater.rfind("HTTP/1.1 400", 0), 0u) << annLater.substr(0, 300);
}

TEST(ServerLimits, OversizedHeadersAndBodiesAreRefusedBeforeTheyAreRead)
{
    TestServer server;
    {
        RawClient client(server.port(), "127.0.0.1");
        ASSERT_TRUE(client.connected());
        client.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024 * 1024, 'h')
                    + "\r\n\r\n");
        const std::string answer = client.readToEnd();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431", 0) == 0) << answer.substr(0, 200);
    }
    {
        // Declared over the limit: answered at once, with the body unsent.
        RawClient client(server.port(), "127.0.0.1");
        client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 900000000\r\n\r\n{");
        EXPECT_EQ(client.readToEnd().rfind("HTTP/1.1 413", 0), 0u);
    }
    {
        // Chunked: refused once the chunks pass the limit.
        RawClient client(server.port(), "127.0.0.1");
        client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
        for (int i = 0; i < 3 && client.send(chunk); ++i) {
        }
        EXPECT_EQ(client.readToEnd().rfind("HTTP/1.1 413", 0), 0u);
    }
    for (const server::RequestRecord &record : server.requests()) {
        EXPECT_NE(record.status, 200) << record.path;
    }
    EXPECT_EQ(server.get("/api/subject-labels").status, 200);
}

TEST(ServerLimits, TlsConnectionsHaveTheSameBounds)
{
    const test::TlsFiles tls = test::selfSignedCertificate();
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    TestServer server(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        options.tlsCertFile = tls.certificate;
        options.tlsKeyFile = tls.key;
        options.maxConnectionsPerPeer = 1;
        options.headerTimeout = milliseconds(500);
    }});
    httplib::SSLClient client("127.0.0.1", server.port());
    client.enable_server_certificate_verification(false);
    const httplib::Result labels = client.Get("/api/subject-labels");
    ASSERT_TRUE(labels) << httplib::to_string(labels.error());
    EXPECT_EQ(labels->status, 200);
    const httplib::Result big = client.Get("/api/subject-labels", {{"X-Big", std::string(1024 * 1024, 'h')}});
    EXPECT_TRUE(!big || big->status == 431);
    // A peer that never completes its handshake holds its one connection
    // until the deadline, then the peer is served again.
    // The connection the refused request used may still count for a moment
    // (the server lingers after a refusal), so a first try can meet the cap.
    std::string silentAnswer;
    for (int attempt = 0; attempt < 50; ++attempt) {
        RawClient silent(server.port());
        ASSERT_TRUE(silent.connected());
        silentAnswer = silent.readToEnd();
        if (silentAnswer.rfind("HTTP/1.1 429", 0) != 0) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(silentAnswer, "");
    // The silent connection, too, may still count for a moment after the
    // server dropped it (its cap then answers 429), so a few tries are allowed.
    httplib::Result again = client.Get("/api/subject-labels");
    for (int attempt = 0; attempt < 50 && (!again || again->status == 429); ++attempt) {
        std::this_thread::sleep_for(milliseconds(100));
        again = client.Get("/api/subject-labels");
    }
    ASSERT_TRUE(again) << httplib::to_string(again.error());
    EXPECT_EQ(again->status, 200);
}

// A handler's internal error is logged with the path as the request log
// shows it: bounded, and with control bytes escaped, so a request cannot
// write terminal controls or a line of its own into the log.
TEST(ServerLimits, AnInternalErrorsLogLineShowsABoundedPrintablePath)
{
    TestServer server(TestServer::Options{.routes = [](server::Router &router) {
        router.publicGet("/probe/{anything}", [](server::Request &) -> server::Response {
            throw StateError(QStringLiteral("probe failed"));
        });
    }});
    const std::string segment = "%1B%5B2J%7Fforged%20line" + std::string(2000, 'a');
    RawClient client(server.port());
    client.send("GET /probe/" + segment + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer.substr(0, 300);
    QString errorLine;
    for (const QString &line : server.logLines()) {
        if (line.contains(QStringLiteral("probe failed"))) {
            errorLine = line;
        }
    }
    ASSERT_FALSE(errorLine.isEmpty());
    EXPECT_TRUE(errorLine.contains(QStringLiteral("/probe/%1B[2J%7Fforged%20line"))) << errorLine.toStdString();
    EXPECT_LT(errorLine.size(), 400) << errorLine.toStdString();
    for (const QChar c : errorLine) {
        EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << int(c.unicode());
    }
}

TEST(ServerLimits, DeeplyNestedJsonBodiesAreRefused)
{
    TestServer server;
    // Within the 64 KiB a request without an account may carry.
    const std::string nested = std::string(30000, '[') + std::string(30000, ']');
    for (const char *path : {"/api/auth/login", "/api/auth/register-student", "/api/auth/refresh"}) {
        SCOPED_TRACE(path);
        const HttpAnswer answer = server.postRaw(path, nested);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json.value("message", ""), "JSON nested too deeply.");
    }
}

TEST(ServerLimits, ADeeplyNestedBatchManifestIsRefused)
{
    ArtifactCourse t;
    const std::string nested = "{\"items\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    const HttpAnswer answer = t.server.postForm("/api/artifacts/upload-batch", {{"manifest", nested}},
                                                t.student.accessToken);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json.value("error", ""), "JSON nested too deeply.");
    EXPECT_EQ(t.artifactRows(), 0);
}

TEST(ServerLimits, FormsWithThousandsOfPartsAreRefused)
{
    ArtifactCourse t;
    std::vector<TestServer::FormPart> parts;
    for (int i = 0; i < 2000; ++i) {
        parts.push_back({"artifact_" + std::to_string(i), "x", "a.zip"});
    }
    parts.push_back({"manifest", R"({"items":[]})"});
    const HttpAnswer answer = t.server.postForm("/api/artifacts/upload-batch", parts, t.student.accessToken);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json.value("error", ""), "The upload has too many parts or too long names.");
    EXPECT_EQ(t.artifactRows(), 0);
    EXPECT_TRUE(QDir(t.server.dataDir() + QStringLiteral("/artifacts/incoming")).isEmpty());
}

TEST(ServerLimits, ArtifactsHaveASizeCapAndAQuotaPerStudent)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.maxArtifactBytes = 1000;
        options.studentArtifactQuotaBytes = 2500;
    }});
    const auto student = server.seedAccount(QStringLiteral("sam"), Role::Student);
    const auto teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    const qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    server.seedEnrollment(course, student.userId);
    const auto upload = [&](const QString &key, const std::string &bytes) {
        return server.postForm("/api/artifacts/upload",
                               ArtifactCourse::uploadForm(test::studentKpId(student.userId, course, key), bytes, {},
                                                          true),
                               student.accessToken);
    };
    EXPECT_EQ(upload(QStringLiteral("big"), std::string(1001, 'b')).status, 413);
    EXPECT_EQ(upload(QStringLiteral("one"), std::string(1000, '1')).status, 200);
    EXPECT_EQ(upload(QStringLiteral("two"), std::string(1000, '2')).status, 200);
    const HttpAnswer overQuota = upload(QStringLiteral("three"), std::string(1000, '3'));
    EXPECT_EQ(overQuota.status, 413);
    EXPECT_NE(overQuota.json.value("error", "").find("quota"), std::string::npos);
    // Replacing one within the quota is fine: the old version's bytes go.
    EXPECT_EQ(upload(QStringLiteral("two"), std::string(900, '2')).status, 200);
}

TEST(ServerLimits, SignInFailuresAreThrottledPerAccountWithRetryAfter)
{
    TestServer server;
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    const auto login = [&](const char *password) {
        return server.post("/api/auth/login", {{"username", "ada"}, {"password", password}});
    };
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(login("wrong").status, 401) << i;
    }
    const HttpAnswer throttled = login("right password");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.retryAfter, std::to_string(15 * 60));
    server.advanceClock(15 * 60);
    EXPECT_EQ(login("right password").status, 200);
}

TEST(ServerLimits, SignInFailuresAreThrottledPerAddress)
{
    TestServer server(TestServer::Options{
        .configure = [](server::ServerOptions &options) { options.maxSignInFailuresPerAddress = 5; }});
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    for (int i = 0; i < 5; ++i) {
        const std::string name = "nobody" + std::to_string(i);
        EXPECT_EQ(server.post("/api/auth/login", {{"username", name}, {"password", "x"}}).status, 401);
    }
    const HttpAnswer throttled = server.post("/api/auth/login", {{"username", "ada"}, {"password", "right password"}});
    EXPECT_EQ(throttled.status, 429);
    EXPECT_FALSE(throttled.retryAfter.empty());
}

TEST(ServerLimits, ABatchReportsAnArtifactWhoseStoredFileIsLost)
{
    ArtifactCourse t;
    const QString kept = t.kpId(QStringLiteral("kept"));
    const QString lost = t.kpId(QStringLiteral("lost"));
    ASSERT_EQ(t.uploadAs(t.student, kept, "kept bytes").status, 200);
    ASSERT_EQ(t.uploadAs(t.student, lost, "lost bytes").status, 200);
    const QString lostFile = t.server.database().transact([&](server::ServerDatabase &db) {
        auto artifacts = db.table<server::Artifacts>();
        return artifacts.selectFirst(artifacts.col.artifactId == lost)->file;
    });
    ASSERT_TRUE(QFile::remove(QDir(t.server.dataDir()).filePath(lostFile)));

    const HttpAnswer answer = t.server.post(
        "/api/artifacts/download-batch", Json{{"artifact_ids", {kept.toStdString(), lost.toStdString()}}},
        t.student.accessToken);
    ASSERT_EQ(answer.status, 200);
    ZipReader zip = ZipReader::openBytes(QByteArray::fromStdString(answer.body));
    Json manifest;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (entry.name == QLatin1String("manifest.json")) {
            manifest = parseJson(zip.read(entry));
        }
    }
    ASSERT_EQ(manifest.at("items").size(), 1u);
    EXPECT_EQ(manifest.at("items").at(0).at("artifact_id"), kept.toStdString());
    EXPECT_EQ(manifest.at("missing"), Json::array({{{"artifact_id", lost.toStdString()}, {"reason", "file_missing"}}}));
    // The answer was streamed from a file that is gone once sent.
    EXPECT_TRUE(QDir(t.server.dataDir() + QStringLiteral("/artifacts/outgoing")).isEmpty());
}

} // namespace
} // namespace corvida
