// The artifact client's own rules against a scripted peer: exactly what goes
// out, answers our server does not make (odd zips, odd error bodies,
// conflicts of every shape), and failures without an answer.

#include "services/client/artifact_sync_api_service.h"

#include "common/zip_archive.h"
#include "support/fake_llm_provider.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

using test::FakeHttpResponse;

// The length-aware string conversion keeps the zero bytes that a zip contains.
FakeHttpResponse zipAnswer(const QByteArray &zip)
{
    return FakeHttpResponse::text(200, zip.toStdString(), "application/zip");
}

QByteArray manifestOf(const Json &items)
{
    return dumpJsonUtf8(Json{{"items", items}});
}

// The entry name is the link between an item and its bytes: it names the zip entry that holds
// them. An omitted hash is sent as an empty string, not left out.
Json manifestItem(const std::string &id, const std::string &entry, const std::string &sha = "")
{
    return {{"artifact_id", id}, {"artifact_class", "student_kp"}, {"sha256", sha}, {"entry_name", entry}};
}

// A listener that speaks plain HTTP to whatever arrives, TLS hellos included.
class PlainListener {
public:
    // Listening without a port number lets the system pick a free one, which port() then reports.
    // The handlers run on this thread's event loop, so nothing is answered until the loop turns.
    PlainListener()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One signal can stand for several waiting connections, so the queue is drained until
            // it returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    // The bytes received are never parsed. A client that opened with a TLS hello
                    // gets readable HTTP where it expects a handshake record, so its secure
                    // connection fails.
                    socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closing this way lets the written answer go out first; an abort could drop
                    // it.
                    socket->disconnectFromHost();
                });
                // Frees each socket once its connection ends instead of keeping it until the
                // server object is destroyed.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// Each test gets a fresh fixture: a scripted peer with its own queue and request log, and a store
// holding one pair of tokens. Answers must be queued before the call that uses them. Tests then
// check both what the call returned and what the peer recorded.
class ArtifactSyncApiServiceRules : public ::testing::Test {
protected:
    test::FakeLlmProvider peer;
    // Every service built here shares this store, so a token refreshed or deleted during a test is
    // seen by a service that already exists.
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();

    // The access token comes first and the refresh token second; "tok-1" is what the requests are
    // later expected to carry as their bearer.
    void SetUp() override { storage.service->writeAuthTokens(QStringLiteral("tok-1"), QStringLiteral("ref-1")); }

    // An empty address means the scripted peer. The returned service holds a callback that points
    // into the fixture, so it must not outlive the test.
    ArtifactSyncApiService service(const QString &baseUrl = QString())
    {
        ArtifactSyncApiService::Options options;
        options.baseUrl = baseUrl.isEmpty() ? peer.baseUrl() : baseUrl;
        options.retryPause = std::chrono::milliseconds(1);
        // Replaces the real wait: the length asked for is noted and the coroutine finishes at
        // once, so a 30 second pause costs no time and can still be checked.
        options.sleep = [this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
            paused.push_back(pause);
            co_return;
        };
        return ArtifactSyncApiService(storage.service, options);
    }

    std::vector<std::chrono::milliseconds> paused; // the waits for a busy server, not waited

    // Runs the task and hands back a copy of the exception it threw. The caller names the
    // exception type and the task type is deduced. Since the handler catches by reference to that
    // type, an exception derived from it is accepted too, so naming a base type does not prove the
    // exact one.
    template <typename Exception, typename Task>
    Exception failureOf(Task task)
    {
        try {
            test::run(std::move(task));
        } catch (const Exception &error) {
            return error;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "failed otherwise: " << other.what();
            return Exception(QString());
        }
        // Reached only when the task completed normally.
        ADD_FAILURE() << "the call did not fail";
        return Exception(QString());
    }

    // The id asked for is a placeholder. What comes back is decided by the zip, so a test may ask
    // for "a" and receive "first" and "second".
    std::vector<DownloadedArtifact> batchOf(const QByteArray &zip)
    {
        peer.enqueue(zipAnswer(zip));
        return test::run(service().downloadArtifactBatch({QStringLiteral("a")}));
    }

    QString batchFailure(const QByteArray &zip)
    {
        peer.enqueue(zipAnswer(zip));
        return failureOf<ArtifactSyncApiException>(service().downloadArtifactBatch({QStringLiteral("a")})).message();
    }
};

TEST_F(ArtifactSyncApiServiceRules, QueriesSendOnlyWhatNarrowsAndBatchIdsAreTrimmedOnce)
{
    const ArtifactSyncApiService api = service();
    peer.enqueue(FakeHttpResponse::text(200, ""));
    // A class of blanks counts as no class, so the target carries no query at all, and an empty
    // body reads as an empty state.
    EXPECT_EQ(test::run(api.getState2(QStringLiteral("  "))), QString());
    peer.enqueue(FakeHttpResponse::json(200, Json{{"items", Json::array()}, {"state2", "s"}}));
    // The class is trimmed, and ids that are zero or negative are dropped from the query; the next
    // call shows that 7 and 42 are kept.
    test::run(api.getState1({.artifactClass = QStringLiteral(" student_kp "), .studentUserId = -3, .courseId = 0}));
    peer.enqueue(FakeHttpResponse::json(200, Json::object()));
    test::run(api.getState1({.artifactClass = QString(), .studentUserId = 7, .courseId = 42}));
    ZipWriter empty = ZipWriter::toMemory();
    empty.addFile(QStringLiteral("manifest.json"), manifestOf(Json::array()));
    peer.enqueue(zipAnswer(empty.finish()));
    // " x" and "x" become one id after trimming, the empty one is dropped, and "y " becomes "y",
    // which leaves x and y in the body.
    EXPECT_TRUE(test::run(api.downloadArtifactBatch(
                              {QStringLiteral(" x"), QStringLiteral("x"), QString(), QStringLiteral("y ")}))
                    .empty());
    // With no usable id left the call returns an empty list without asking the server. No answer
    // is queued for it, and the count of four requests for five calls confirms that none was sent.
    EXPECT_TRUE(test::run(api.downloadArtifactBatch({QStringLiteral(" "), QString()})).empty());

    const std::vector<test::FakeHttpRequest> sent = peer.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].target, "/api/artifacts/sync/state2");
    EXPECT_EQ(sent[1].target, "/api/artifacts/sync/state1?artifact_class=student_kp");
    EXPECT_EQ(sent[2].target, "/api/artifacts/sync/state1?student_user_id=7&course_id=42");
    EXPECT_EQ(sent[3].method, "POST");
    EXPECT_EQ(sent[3].path, "/api/artifacts/download-batch");
    EXPECT_EQ(sent[3].json(), (Json{{"artifact_ids", {"x", "y"}}}));
    for (const test::FakeHttpRequest &request : sent) {
        const std::vector<test::Header> expected = {{"Authorization", "Bearer tok-1"},
                                                    {"X-Device-Id", request.header("X-Device-Id").value_or("")},
                                                    {"Content-Type", "application/json"}};
        EXPECT_EQ(request.headersSetByCaller(), expected) << request.target;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                        .match(QString::fromStdString(request.header("X-Device-Id").value_or("")))
                        .hasMatch());
    }
}

// Neither sorted nor hashed order: the ids go out as the caller first named them.
TEST_F(ArtifactSyncApiServiceRules, RepeatedBatchIdsGoOutOnceInTheOrderFirstNamed)
{
    const ArtifactSyncApiService api = service();
    ZipWriter empty = ZipWriter::toMemory();
    empty.addFile(QStringLiteral("manifest.json"), manifestOf(Json::array()));
    peer.enqueue(zipAnswer(empty.finish()));
    // Repeats appear plain, as "m", and hidden by blanks, as " c" and "c ". Keeping first
    // appearances gives m, c, x, a, k, while sorting would give a, c, k, m, x, so the two cannot
    // be confused.
    const QStringList asked = {QStringLiteral("m"), QStringLiteral(" c"), QStringLiteral("x"), QStringLiteral("c "),
                               QStringLiteral("m"), QString(),          QStringLiteral("a"), QStringLiteral("x"),
                               QStringLiteral("k"), QStringLiteral("a")};
    test::run(api.downloadArtifactBatch(asked));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].json(), (Json{{"artifact_ids", {"m", "c", "x", "a", "k"}}}));
}

TEST_F(ArtifactSyncApiServiceRules, UploadsAreMultipartWithSanitisedFileNamesAndAManifest)
{
    EXPECT_EQ(ArtifactSyncApiService::_artifactFilename(QStringLiteral("student_kp:7:42:1.2")),
              "student_kp_7_42_1.2.zip");
    // A run of characters outside the permitted ones becomes a single underscore: the leading
    // blank gives "_", and the blank, two colons and blank between a and b give one more. Hyphens
    // and underscores in the id stay.
    EXPECT_EQ(ArtifactSyncApiService::_artifactFilename(QStringLiteral(" a :: b-c_d")), "_a_b-c_d.zip");
    // The colon, the two Chinese characters and the blank form one run, so the whole stretch
    // shrinks to one underscore.
    EXPECT_EQ(ArtifactSyncApiService::_artifactFilename(QStringLiteral("kp:数学 1")), "kp_1.zip");

    const ArtifactSyncApiService api = service();
    peer.enqueue(FakeHttpResponse::json(200, Json{{"artifact_id", "a"}, {"state2", "s"}}));
    test::run(api.uploadArtifact(QStringLiteral(" a:1 "), QStringLiteral(" h1 "), "zip-1", QStringLiteral(" b "), true));
    peer.enqueue(FakeHttpResponse::json(200, Json::object()));
    // The item with a blank id is dropped before the parts are numbered, so "p q" becomes
    // artifact_0 and "r" becomes artifact_1.
    test::run(api.uploadArtifactBatch({{QStringLiteral(" "), QStringLiteral("skipped"), "x", {}, false},
                                       {QStringLiteral("p q"), QStringLiteral("h2 "), "zip-2", {}, false},
                                       {QStringLiteral("r"), QStringLiteral("h3"), "zip-3", QStringLiteral("b3"), true}}));
    // Only a blank id, so there is nothing to send; the two recorded requests are the single
    // upload and the first batch.
    test::run(api.uploadArtifactBatch({{QStringLiteral("  "), QStringLiteral("h"), "x", {}, false}}));

    const std::vector<test::FakeHttpRequest> sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    const test::FakeHttpRequest &single = sent[0];
    EXPECT_EQ(single.path, "/api/artifacts/upload");
    // Multipart needs its own content type with a boundary, so the JSON type that the other calls
    // set must not appear here.
    EXPECT_FALSE(single.header("Content-Type").value_or("").starts_with("application/json"));
    EXPECT_EQ(single.headersSetByCaller().at(1).first, "X-Device-Id");
    // A missing part reads as empty content, so a lost field shows up as a failed comparison with
    // the expected text.
    const auto field = [](const test::FakeHttpRequest &request, const char *name) {
        return request.formPart(name).value_or(test::FakeFormPart{}).content;
    };
    EXPECT_EQ(field(single, "artifact_id"), "a:1");
    EXPECT_EQ(field(single, "sha256"), "h1");
    EXPECT_EQ(field(single, "base_sha256"), "b");
    EXPECT_EQ(field(single, "overwrite_server"), "true");
    const test::FakeFormPart file = single.formPart("artifact").value_or(test::FakeFormPart{});
    // The file name is built from the id with its outer blanks still on, so " a:1 " gives an
    // underscore at each end, while the artifact_id field holds the trimmed "a:1".
    EXPECT_EQ(file.fileName, "_a_1_.zip");
    EXPECT_EQ(file.contentType, "application/octet-stream");
    EXPECT_EQ(file.content, "zip-1");

    const test::FakeHttpRequest &batch = sent[1];
    EXPECT_EQ(batch.path, "/api/artifacts/upload-batch");
    EXPECT_EQ(field(batch, "artifact_0"), "zip-2");
    EXPECT_EQ(batch.formPart("artifact_0")->fileName, "p_q.zip");
    EXPECT_EQ(field(batch, "artifact_1"), "zip-3");
    EXPECT_FALSE(batch.formPart("artifact_2"));
    // Compared as exact text, so the order of the keys counts as well. Each file_field names the
    // form part with that item's bytes, and an item without a base sends an empty string rather
    // than leaving the key out.
    EXPECT_EQ(field(batch, "manifest"),
              R"({"items":[{"artifact_id":"p q","sha256":"h2","base_sha256":"","overwrite_server":false,)"
              R"("file_field":"artifact_0"},{"artifact_id":"r","sha256":"h3","base_sha256":"b3",)"
              R"("overwrite_server":true,"file_field":"artifact_1"}]})");
}

TEST_F(ArtifactSyncApiServiceRules, BatchAnswersFollowTheManifestWhateverTheZipOrder)
{
    ZipWriter zip = ZipWriter::toMemory();
    // Entry names are trimmed, so this one and " b.zip " below share a key, and the later entry
    // wins: "second" must receive "bee", not "stale b".
    zip.addFile(QStringLiteral("b.zip"), "stale b");
    zip.addDirectory(QStringLiteral("folder"));
    zip.addFile(QStringLiteral(" b.zip "), "bee");
    // The manifest sits between the entries it names, so pairing cannot happen while the zip is
    // being walked in order. The bare 42 is not an object and is passed over, which leaves two
    // results, in manifest order.
    zip.addFile(QStringLiteral("manifest.json"),
                manifestOf(Json::array({manifestItem(" first ", "a.zip", " h1 "), 42, manifestItem("second", "b.zip")})));
    zip.addFile(QStringLiteral("a.zip"), "ay");
    const std::vector<DownloadedArtifact> artifacts = batchOf(zip.finish());
    ASSERT_EQ(artifacts.size(), 2u);
    EXPECT_EQ(artifacts[0].artifactId, "first");
    EXPECT_EQ(artifacts[0].sha256, "h1");
    EXPECT_EQ(artifacts[0].bytes, "ay");
    EXPECT_EQ(artifacts[1].artifactId, "second");
    EXPECT_EQ(artifacts[1].sha256, "");
    EXPECT_EQ(artifacts[1].bytes, "bee");

    // A null manifest leaves the entry out of the zip altogether, which differs from a manifest
    // that is present with bad content.
    const auto zipOf = [](const QByteArray &manifest, const QByteArray &entry = "a.zip") {
        ZipWriter writer = ZipWriter::toMemory();
        writer.addFile(QString::fromUtf8(entry), "data");
        if (!manifest.isNull()) {
            writer.addFile(QStringLiteral("manifest.json"), manifest);
        }
        return writer.finish();
    };
    EXPECT_EQ(batchFailure(zipOf(QByteArray())), "Artifact batch manifest is missing.");
    EXPECT_EQ(batchFailure(zipOf("[1]")), "Artifact batch manifest is invalid.");
    // An id that is blank after trimming is refused, unlike the bare number earlier, which was
    // only skipped; an empty entry name below is refused the same way.
    EXPECT_EQ(batchFailure(zipOf(manifestOf(Json::array({manifestItem(" ", "a.zip")})))), "Artifact batch manifest item is invalid.");
    EXPECT_EQ(batchFailure(zipOf(manifestOf(Json::array({manifestItem("x", "")})))), "Artifact batch manifest item is invalid.");
    EXPECT_EQ(batchFailure(zipOf(manifestOf(Json::array({manifestItem("x", "gone.zip")})))), "Artifact batch entry missing for x.");
    // The stored checksum no longer fits the data. The manifest lists no items, so the failure
    // shows that entries are read and checked even when nothing refers to them.
    test::RawZipEntry corrupt = test::rawFile(QStringLiteral("a.zip"), "data");
    corrupt.crc = 7;
    EXPECT_EQ(batchFailure(test::buildRawZip({corrupt, test::rawFile(QStringLiteral("manifest.json"),
                                                                     manifestOf(Json::array()))})),
              "Artifact batch entry is unreadable.");
    // A null item list counts as an empty one and is not an error.
    EXPECT_TRUE(batchOf(zipOf(R"({"items": null})")).empty());

    peer.enqueue(FakeHttpResponse::text(200, "not a zip"));
    // A body that is no archive at all surfaces as the zip reader's own exception, not as the
    // client's API exception.
    EXPECT_THROW(test::run(service().downloadArtifactBatch({QStringLiteral("a")})), ZipError);
    // On an error answer the body is read as an error text first, so the trimmed status becomes
    // the message; a blank body, as in the next case, falls back to the text of the batch call.
    peer.enqueue(FakeHttpResponse::json(500, Json{{"status", " busy "}}));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(service().downloadArtifactBatch({QStringLiteral("a")})).message(),
              "busy");
    peer.enqueue(FakeHttpResponse::text(500, " "));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(service().downloadArtifactBatch({QStringLiteral("a")})).message(),
              "Artifact batch download failed.");
}

TEST_F(ArtifactSyncApiServiceRules, SingleDownloadsTakeIdAndHashFromTheHeaders)
{
    const ArtifactSyncApiService api = service();
    peer.enqueue(FakeHttpResponse::text(200, "bytes", "application/octet-stream")
                     .withHeader("x-artifact-id", " kp:1 ")
                     .withHeader("x-artifact-sha256", " abc "));
    // The id in the answer wins over the one asked for, and both header values are trimmed.
    const DownloadedArtifact named = test::run(api.downloadArtifact(QStringLiteral(" asked ")));
    EXPECT_EQ(named.artifactId, "kp:1");
    EXPECT_EQ(named.sha256, "abc");
    EXPECT_EQ(named.bytes, "bytes");
    // The id asked for is not trimmed here: its blanks go out percent-encoded.
    EXPECT_EQ(peer.requests().at(0).target, "/api/artifacts/download?artifact_id=%20asked%20");

    peer.enqueue(FakeHttpResponse::text(200, "raw", "application/octet-stream"));
    const DownloadedArtifact unnamed = test::run(api.downloadArtifact(QStringLiteral("asked")));
    // Without the headers both fields stay empty; the id asked for is not filled in to replace the
    // missing one.
    EXPECT_EQ(unnamed.artifactId, "");
    EXPECT_EQ(unnamed.sha256, "");
}

TEST_F(ArtifactSyncApiServiceRules, ConflictsAndErrorTextsTakeTheirOwnShapes)
{
    const ArtifactSyncApiService api = service();
    // Builds a new task for each call, because failureOf consumes the one it is given.
    const auto upload = [&api] {
        return api.uploadArtifact(QStringLiteral("a"), QStringLiteral("h"), "z", QString(), false);
    };
    // A 409 with a JSON object becomes a conflict exception, and its trimmed type is added to the
    // message. An empty body still counts as a conflict, only without a type.
    peer.enqueue(FakeHttpResponse::json(409, Json{{"conflict_type", " base_mismatch "}, {"server_sha256", "s"}}));
    EXPECT_EQ(failureOf<ArtifactConflictException>(upload()).message(), "Artifact conflict: base_mismatch");
    peer.enqueue(FakeHttpResponse::text(409, ""));
    EXPECT_EQ(failureOf<ArtifactConflictException>(upload()).message(), "Artifact conflict.");
    // A 409 whose JSON is not an object cannot describe a conflict, so it is reported as a format
    // error; text that is not JSON gets the invalid response message instead.
    peer.enqueue(FakeHttpResponse::json(409, Json::array({1})));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(upload()).message(), "Unexpected conflict response format.");
    peer.enqueue(FakeHttpResponse::text(409, "<html>"));
    EXPECT_TRUE(failureOf<ArtifactSyncApiException>(upload()).message().startsWith("Invalid server response: "));
    // A blank type is treated like a missing one, and deleting reports conflicts in the same way
    // as a single upload.
    peer.enqueue(FakeHttpResponse::json(409, Json{{"conflict_type", "  "}}));
    EXPECT_EQ(failureOf<ArtifactConflictException>(api.deleteArtifact(QStringLiteral("a"), QString())).message(),
              "Artifact conflict.");
    // For a batch upload the server's error text is the message, and the conflict type beside it
    // is not used for the wording.
    peer.enqueue(FakeHttpResponse::json(409, Json{{"error", "Artifact a changed."}, {"conflict_type", "base_mismatch"}}));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(
                  api.uploadArtifactBatch({{QStringLiteral("a"), QStringLiteral("h"), "z", {}, false}}))
                  .message(),
              "Artifact a changed.");
    peer.enqueue(FakeHttpResponse::json(200, Json::array()));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(upload()).message(), "Unexpected response format.");
    // The body is a proper object, but state2 is a number where text is expected, so the JSON
    // reader's exception comes through instead of the API exception.
    peer.enqueue(FakeHttpResponse::json(200, Json{{"state2", 3}}));
    EXPECT_THROW(test::run(upload()), JsonReadError);
    peer.enqueue(FakeHttpResponse::text(200, "{oops"));
    const ArtifactSyncApiException invalid = failureOf<ArtifactSyncApiException>(api.getState2());
    EXPECT_TRUE(invalid.message().startsWith("Invalid server response: ")) << invalid.message().toStdString();
    EXPECT_EQ(invalid.detail(), invalid.message());
    peer.enqueue(FakeHttpResponse::json(200, Json{{"items", "none"}}));
    EXPECT_THROW(test::run(api.getState1()), JsonReadError);

    // The texts are tried in turn: a non-blank error, then a status other than "ok", then a
    // message. A number as error is skipped, so {"error": 5, "message": "m"} gives "m". A body
    // with nothing usable, JSON or not, gives the line with the HTTP code. A blank body gives no
    // value, which leaves the wording to the calling method.
    const struct {
        const char *body;
        std::optional<QString> text;
    } errors[] = {
        {"  ", std::nullopt},
        {R"({"error": " Denied ", "status": "x"})", QStringLiteral("Denied")},
        {R"({"error": " ", "status": " locked "})", QStringLiteral("locked")},
        {R"( {"status": "ok"} )", QStringLiteral("The server answered HTTP 500.")},
        {R"({"error": 5, "message": "m"})", QStringLiteral("m")},
        {R"({"message": "The request took too long to arrive."})", QStringLiteral("The request took too long to arrive.")},
        {" Bad Gateway ", QStringLiteral("The server answered HTTP 500.")},
    };
    for (const auto &c : errors) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ArtifactSyncApiService::_extractError(500, c.body), c.text);
    }
    // The same rules seen through a whole call: "ok" is no error text, so the code 400 is shown,
    // while the empty body after it leads to the general fallback of this call.
    peer.enqueue(FakeHttpResponse::json(400, Json{{"status", "ok"}}));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(api.getState2()).message(), "The server answered HTTP 400.");
    peer.enqueue(FakeHttpResponse::text(500, ""));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(api.getState2()).message(), "Request failed.");
}

TEST_F(ArtifactSyncApiServiceRules, ASecond401AfterARefreshEndsTheCall)
{
    const ArtifactSyncApiService api = service();
    // Answers are queued per path, so the refresh in the middle cannot take one meant for the
    // download.
    peer.enqueueFor("/api/artifacts/download", FakeHttpResponse::text(401, ""));
    peer.enqueueFor("/api/auth/refresh", FakeHttpResponse::json(200, Json{{"access_token", "tok-2"},
                                                                           {"refresh_token", "ref-2"}}));
    peer.enqueueFor("/api/artifacts/download", FakeHttpResponse::text(401, " "));
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(api.downloadArtifact(QStringLiteral("a"))).message(),
              "Artifact download failed.");
    const std::vector<test::FakeHttpRequest> sent = peer.requests();
    // The three requests are the download, the refresh and the repeated download. A fourth would
    // mean that the second 401 had started another refresh.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok-2");

    // The existing service notices that the tokens are gone and fails before sending anything,
    // which is why the request count stays at three.
    storage.service->deleteAuthTokens();
    EXPECT_EQ(failureOf<ArtifactSyncApiException>(api.getState2()).message(), "Missing auth token.");
    EXPECT_EQ(peer.requestCount(), 3u);
}

TEST_F(ArtifactSyncApiServiceRules, ABusyServerIsAskedAgainAfterRetryAfterAndTheUserToldItIsBusy)
{
    // Makes a new answer on each call, since every queued refusal needs its own.
    const auto busy = [] { return FakeHttpResponse::json(503, Json{{"error", "busy"}}).withHeader("Retry-After", "30"); };
    peer.enqueue(busy());
    peer.enqueue(FakeHttpResponse::json(200, Json{{"state2", "s2"}}));
    EXPECT_EQ(test::run(service().getState2()), "s2");
    ASSERT_EQ(paused.size(), 1u);
    // The server's 30 seconds are the least the client may wait, and up to half as much again is
    // accepted, so an exact value cannot be expected.
    EXPECT_GE(paused[0], std::chrono::seconds(30));
    EXPECT_LE(paused[0], std::chrono::seconds(45));

    // A batch refused until its wait of about two minutes is spent.
    for (int i = 0; i < 8; ++i) {
        // More refusals than the call can use up, so it has to stop by its own limit and not
        // because the queue ran dry.
        peer.enqueue(busy());
    }
    // The peer's count covers the whole test, so the requests of the first part are subtracted
    // below.
    const std::size_t before = peer.requestCount();
    const ArtifactSyncApiException failure = failureOf<ArtifactSyncApiException>(
        service().uploadArtifactBatch({{QStringLiteral("a"), QStringLiteral("h"), "bytes", QString(), false}}));
    EXPECT_EQ(failure.message(), firstPartyServerBusyText());
    // The user's text only says that the server is busy; the HTTP code is kept in the detail.
    EXPECT_TRUE(failure.detail().contains(QLatin1String("503"))) << failure.detail().toStdString();
    // The bounds follow from pauses of 30 to 45 seconds within about 120. Four pauses of 30 fill
    // it, giving five requests; after two of 45 a third would end at 135, giving three.
    EXPECT_GE(peer.requestCount() - before, 3u);
    EXPECT_LE(peer.requestCount() - before, 5u);
}

TEST_F(ArtifactSyncApiServiceRules, AServerThatTakesTheRequestAndNeverAnswersFailsTheCallAtItsDeadlineOnce)
{
    // The peer accepts the request and then stays quiet, so only the client's own deadline can end
    // the call.
    peer.setDefault(FakeHttpResponse::silence());
    ArtifactSyncApiService::Options options;
    options.baseUrl = peer.baseUrl();
    options.retryPause = std::chrono::milliseconds(1);
    // Shortens the time allowed for an answer to 300 milliseconds, which the detail below reports
    // as 0.3 seconds.
    options.clientFactory = [] { return buildFirstPartyApiHttpClient({.answerTimeout = std::chrono::milliseconds(300)}); };
    const ArtifactSyncApiService api(storage.service, options);
    QElapsedTimer elapsed;
    elapsed.start();
    // Not sent again on a fresh connection: its deadline has passed.
    const ArtifactSyncApiException late = failureOf<ArtifactSyncApiException>(
        api.uploadArtifactBatch({{QStringLiteral("a"), QStringLiteral("h"), "bytes", QString(), false}}));
    // The message names the host without its port, while the detail also gives the path and the
    // reason.
    EXPECT_EQ(late.message(), QStringLiteral("Request to 127.0.0.1 timed out. Retry."));
    EXPECT_TRUE(late.detail().endsWith(QLatin1String("/api/artifacts/upload-batch failed: No answer from 127.0.0.1 "
                                                     "for 0.3 seconds.")))
        << late.detail().toStdString();
    EXPECT_EQ(peer.requestCount(), 1u);
    // Ten times the deadline, which leaves room for a slow machine and still catches a call that
    // hangs.
    EXPECT_LT(elapsed.elapsed(), 3000);
    peer.releaseSilent();
}

TEST_F(ArtifactSyncApiServiceRules, TransportFailuresTellTheUserWhatToCheckAndTheLogWhatHappened)
{
    PlainListener listener;
    // An https address on a port that speaks plain HTTP, so the TCP connection succeeds and the
    // TLS handshake fails.
    const QString plain = QStringLiteral("https://127.0.0.1:%1").arg(listener.port());
    // Nothing listens on this port, so the failure comes before any handshake.
    const QString refused = test::FakeLlmProvider::closedPortUrl();
    // One row for each stage at which a connection can break: the handshake, the connection and
    // the name lookup. The last relies on the reserved ending .invalid, which never resolves, and
    // each stage gives the user different things to check.
    const struct {
        QString baseUrl;
        QString message;
    } cases[] = {
        {plain, QStringLiteral("Secure connection to 127.0.0.1 failed. Check system time, proxy, VPN, or certificate "
                               "settings and retry.")},
        {refused, QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and "
                                 "retry.")},
        {QStringLiteral("https://no-such-host.invalid"),
         QStringLiteral("Could not contact no-such-host.invalid from this device. Check DNS, proxy, VPN, or firewall "
                        "settings and retry.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baseUrl.toStdString());
        const ArtifactSyncApiException failure =
            failureOf<ArtifactSyncApiException>(service(c.baseUrl).getState2(QStringLiteral("student_kp")));
        EXPECT_EQ(failure.message(), c.message);
        // These failures are tried once more on a fresh client, and the detail records both
        // errors. Only the fixed opening and the retry_error label are compared, because the
        // wording of the errors themselves depends on the platform.
        const QString prefix = QStringLiteral("Transport request to %1/api/artifacts/sync/state2?artifact_class="
                                              "student_kp failed after fresh-client retry. first_error=")
                                   .arg(c.baseUrl);
        EXPECT_TRUE(failure.detail().startsWith(prefix)) << failure.detail().toStdString();
        EXPECT_TRUE(failure.detail().contains(QLatin1String("; retry_error="))) << failure.detail().toStdString();
    }
}

} // namespace
