// Bundle upload and download through the marketplace client, against our
// own server (through a relay that cuts connections, for a download that
// resumes) and, for bodies it never sends, a scripted peer.

#include "teacher_course_client_fixture.h"

#include "support/cutting_relay.h"

#include "common/hashing.h"
#include "platform/standard_folders.h"
#include "server/bundle_tables.h"
#include "server/server_database.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

using namespace corvida;

namespace {

using test::FakeHttpResponse;

class BundleTransfer : public test::TeacherCourseClientFixture {
protected:
    qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra")});
    QString zip = writeBundle(test::testRoot() + QStringLiteral("/algebra bundle.zip"), QStringLiteral("1 Sets"));

    qint64 slot() { return test::run(api().ensureBundle(course, QString())).bundleId; }
};

TEST_F(BundleTransfer, AnUploadedBundleComesBackByteForByteAndTheSameBytesAreUnchanged)
{
    const MarketplaceApiService client = api();
    const qint64 bundle = slot();

    const Json uploaded = test::run(client.uploadBundle(zip, bundle, QStringLiteral("  ")));
    EXPECT_EQ(uploaded.value("status", ""), "uploaded");
    EXPECT_EQ(uploaded.value("version", 0), 1);
    EXPECT_EQ(uploaded.value("size_bytes", qint64(0)), QFileInfo(zip).size());
    const qint64 versionId = uploaded.value("bundle_version_id", qint64(0));

    // One part, read from the file: its base name and the generic type.
    const ApiHttpRequest sent = lastRequestTo(QStringLiteral("/api/bundles/upload"));
    const QUrlQuery query(sent.url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("bundle_id")), QString::number(bundle));
    ASSERT_TRUE(query.hasQueryItem(QStringLiteral("course_name")));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("course_name")), "");
    ASSERT_TRUE(sent.multipart.has_value());
    ASSERT_EQ(sent.multipart->size(), 1u);
    EXPECT_EQ(sent.multipart->at(0).name, "bundle");
    EXPECT_EQ(sent.multipart->at(0).fileName, QByteArray("algebra bundle.zip"));
    EXPECT_EQ(sent.multipart->at(0).contentType, "application/octet-stream");
    EXPECT_EQ(sent.multipart->at(0).filePath, zip);

    const Json again = test::run(client.uploadBundle(zip, bundle, QStringLiteral("Algebra")));
    EXPECT_EQ(again.value("status", ""), "unchanged");
    EXPECT_EQ(again.value("bundle_version_id", qint64(0)), versionId);

    const LatestCourseBundleInfo latest = test::run(client.getLatestCourseBundleInfo(course));
    EXPECT_EQ(latest.bundleVersionId, versionId);
    EXPECT_EQ(latest.hash, QString::fromStdString(uploaded.value("hash", "")));

    const QString target = test::testRoot() + QStringLiteral("/not/yet/there/download.zip");
    EXPECT_EQ(test::run(client.downloadBundleToFile(versionId, target)), target);
    EXPECT_EQ(fileBytes(target), fileBytes(zip));

    // Another file makes version 2; the list is newest first.
    const QString changed = writeBundle(test::testRoot() + QStringLiteral("/v2.zip"), QStringLiteral("1 Sets\n2 Maps"));
    const Json second = test::run(client.uploadBundle(changed, bundle, QStringLiteral("Algebra")));
    EXPECT_EQ(second.value("version", 0), 2);
    const std::vector<TeacherBundleVersionSummary> versions = test::run(client.listTeacherBundleVersions(course));
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].version, 2);
    EXPECT_TRUE(versions[0].isLatest);
    EXPECT_EQ(versions[1], (TeacherBundleVersionSummary{versionId, 1, latest.hash, "2027-01-15T08:00:00.000Z",
                                                        QFileInfo(zip).size(), false, false}));

    test::run(client.deleteTeacherBundleVersion(versions[0].bundleVersionId, course));
    EXPECT_EQ(test::run(client.getLatestCourseBundleInfo(course)).bundleVersionId, versionId);
}

TEST_F(BundleTransfer, AFileThatIsNotAZipIsRefusedWithNothingStored)
{
    const QString text = test::testRoot() + QStringLiteral("/notes.zip");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("just some notes");
    file.close();
    const MarketplaceApiService client = api();
    const qint64 bundle = slot();

    const MarketplaceApiException refused = apiFailureOf(client.uploadBundle(text, bundle, QStringLiteral("Algebra")));
    EXPECT_EQ(refused.statusCode(), 400);
    EXPECT_EQ(refused.message(), "The bundle is not a valid zip file.");
    EXPECT_TRUE(test::run(client.listTeacherBundleVersions(course)).empty());
    EXPECT_EQ(apiFailureOf(client.getLatestCourseBundleInfo(course)).statusCode(), 404);
    EXPECT_TRUE(QDir(server.dataDir() + QStringLiteral("/bundles/incoming")).isEmpty());

    // A missing file fails as itself, before anything is sent.
    try {
        test::run(client.uploadBundle(test::testRoot() + QStringLiteral("/gone.zip"), bundle, QString()));
        ADD_FAILURE() << "a missing file was uploaded";
    } catch (const MarketplaceApiException &) {
        ADD_FAILURE() << "a file error became a server failure";
    } catch (const CorvidaError &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Cannot read "))) << error.message().toStdString();
    }
    EXPECT_EQ(server.requestCount("POST", "/api/bundles/upload"), 1);
}

TEST_F(BundleTransfer, AnExpiredTokenIsRefreshedOnceAndTheRequestSentAgainWithTheNewOne)
{
    const qint64 bundle = slot();
    const auto authorizations = [&](const QString &path) {
        std::vector<QByteArray> values;
        for (const test::RecordingApiHttpClient::Sent &sent : recorder->requests()) {
            if (sent.request.url.path() == path) {
                values.push_back(sent.request.headers.at(0).second);
            }
        }
        return values;
    };

    server.advanceClock(2 * 3600);
    const Json uploaded = test::run(api().uploadBundle(zip, bundle, QStringLiteral("Algebra")));
    EXPECT_EQ(uploaded.value("size_bytes", qint64(0)), QFileInfo(zip).size()); // the file was read again
    EXPECT_EQ(server.requestCount("POST", "/api/bundles/upload"), 2);
    const std::vector<QByteArray> uploads = authorizations(QStringLiteral("/api/bundles/upload"));
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_NE(uploads[0], uploads[1]);

    server.advanceClock(2 * 3600);
    const QString target = test::testRoot() + QStringLiteral("/download.zip");
    test::run(api().downloadBundleToFile(uploaded.value("bundle_version_id", qint64(0)), target));
    EXPECT_EQ(fileBytes(target), fileBytes(zip));
    EXPECT_EQ(server.requestCount("POST", "/api/auth/refresh"), 2);
    const std::vector<QByteArray> downloads = authorizations(QStringLiteral("/api/bundles/download"));
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[1], "Bearer " + teacher.storage.service->readAuthAccessToken().value_or(QString()).toUtf8());
    EXPECT_EQ(lastRequestTo(QStringLiteral("/api/bundles/download")).headers.size(), 1u);
}

TEST_F(BundleTransfer, AFailedDownloadLeavesNoPartialFileAndTheTargetAsItWas)
{
    const QString target = test::testRoot() + QStringLiteral("/downloads/bundle.zip");
    const QString partial = bundleDownloadPartPath(target);
    EXPECT_EQ(partial, target + QStringLiteral(".part"));

    // An error answer: the server's text and status, nothing written.
    const MarketplaceApiException missing = apiFailureOf(api().downloadBundleToFile(4242, target));
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(missing.message(), "Bundle version not found.");
    EXPECT_FALSE(QFileInfo::exists(target));

    // An empty body: a file already at the target stays as it was.
    test::FakeLlmProvider peer;
    const MarketplaceApiService scripted = scriptedApi(peer);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile stale(target);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old bytes");
    stale.close();
    peer.enqueue(FakeHttpResponse::text(200, "", "application/octet-stream"));
    const MarketplaceApiException empty = apiFailureOf(scripted.downloadBundleToFile(42, target));
    EXPECT_EQ(empty.message(), "Download returned empty body for bundle_version_id=42.");
    EXPECT_EQ(empty.statusCode(), std::nullopt);
    EXPECT_EQ(fileBytes(target), "old bytes");
    EXPECT_FALSE(QFileInfo::exists(partial));

    // A connection cut mid-body on every send: a cut-off that says how often
    // it was tried; the bytes that came go with their partial file.
    FakeHttpResponse cut = FakeHttpResponse::text(200, "", "application/octet-stream");
    cut.pieces = {{std::string(70'000, 'a')}, {std::string(30'000, 'b'), std::chrono::milliseconds(50)}};
    cut.cutAfterBody = true;
    for (int send = 0; send < 5; ++send) {
        peer.enqueue(cut);
    }
    const MarketplaceApiService unpaused(
        teacher.storage.service, {.baseUrl = peer.baseUrl(),
                                  .retryPause = std::chrono::milliseconds(1),
                                  .sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; }});
    try {
        test::run(unpaused.downloadBundleToFile(43, target));
        ADD_FAILURE() << "a cut download succeeded";
    } catch (const MarketplaceApiException &error) {
        ADD_FAILURE() << "the cut became a server failure: " << error.message().toStdString();
    } catch (const DownloadCutOffError &error) {
        EXPECT_EQ(error.sends(), 5);
    }
    EXPECT_EQ(peer.requests().size(), 6u);
    EXPECT_EQ(fileBytes(target), "old bytes");
    EXPECT_FALSE(QFileInfo::exists(partial));
}

TEST_F(BundleTransfer, ACompleteDownloadLeavesOnlyItsTargetAndAKilledOneIsSweptAtTheNextStart)
{
    const QString folder = StandardFolders::temporary();
    const QString target = folder + QStringLiteral("/bundle_Algebra_1.zip");
    const QString partial = bundleDownloadPartPath(target);
    test::FakeLlmProvider peer;
    const MarketplaceApiService scripted = scriptedApi(peer);
    FakeHttpResponse pieces = FakeHttpResponse::text(200, "", "application/octet-stream");
    pieces.pieces = {{std::string(70'000, 'a')}, {std::string(30'000, 'b'), std::chrono::milliseconds(50)}};
    peer.enqueue(pieces);
    EXPECT_EQ(test::run(scripted.downloadBundleToFile(43, target)), target);
    EXPECT_EQ(fileBytes(target), QByteArray(70'000, 'a') + QByteArray(30'000, 'b'));
    EXPECT_FALSE(QFileInfo::exists(partial));
    QFile::remove(target);

    // A killed program leaves its partial file, and an interrupted import its
    // complete bundle; the next start sweeps those of bundles and nothing else.
    QDir().mkpath(folder);
    for (const QString &name : {QStringLiteral("bundle_Algebra_2.zip.part"), QStringLiteral("bundle_x_1700000000000.zip"),
                                QStringLiteral("other.zip.part"), QStringLiteral("course.zip")}) {
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("partial");
    }
    EXPECT_EQ(MarketplaceApiService::removeStaleBundleFiles(folder), 2);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("course.zip"), QStringLiteral("other.zip.part")}));
    EXPECT_EQ(MarketplaceApiService::removeStaleBundleFiles(folder), 0);
}

} // namespace

namespace corvida {
namespace {

TEST(BundleTransferLimit, ABundleOverTheServersLimitIsAnsweredNotCut)
{
    // The server refuses by the declared length before reading the body and
    // closes; the client must still hand over its answer.
    test::TestServer::Options options;
    options.maxUploadBytes = 1024 * 1024;
    test::TestServer server(options);
    test::SignedInStore teacher = test::signInTestAccount(server, QStringLiteral("ada"), server::Role::Teacher);
    const qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Large")});
    const QString path = test::testRoot() + QStringLiteral("/large.zip");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8 * 1024 * 1024, 'z'));
    file.close();
    const MarketplaceApiService api(teacher.storage.service, {.baseUrl = server.baseUrl()});
    const qint64 bundle = test::run(api.ensureBundle(course, QString())).bundleId;
    try {
        test::run(api.uploadBundle(path, bundle, QString()));
        ADD_FAILURE() << "an oversized bundle was taken";
    } catch (const MarketplaceApiException &refused) {
        EXPECT_EQ(refused.statusCode(), 413);
    }
}

} // namespace
} // namespace corvida

// A bundle download whose connection a proxy closes mid-body, against our
// own server: it is tried again by itself, resumes where it stopped when the
// server has the same bytes, and installs nothing that is not whole.

namespace {

using test::CuttingRelay;

class BundleDownloadResume : public test::TeacherCourseClientFixture {
protected:
    qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra")});
    QString target = test::testRoot() + QStringLiteral("/downloads/bundle_Algebra.zip");
    std::vector<std::chrono::milliseconds> pauses;

    // A bundle of `size` bytes that do not compress, uploaded; its version id.
    qint64 uploadBundleOf(qsizetype size, const QString &path)
    {
        QByteArray noise(size, Qt::Uninitialized);
        quint32 state = 12345;
        for (char &byte : noise) {
            state = state * 1103515245u + 12345u;
            byte = char(state >> 24);
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        ZipWriter writer = ZipWriter::toFile(path);
        writer.addFile(QStringLiteral("course/noise.bin"), noise);
        writer.finish();
        const qint64 bundle = test::run(api().ensureBundle(course, QString())).bundleId;
        return test::run(api().uploadBundle(path, bundle, QStringLiteral("Algebra"))).value("bundle_version_id",
                                                                                              qint64(0));
    }

    // The teacher's client through the relay; its pauses recorded, not waited.
    MarketplaceApiService throughRelay(const CuttingRelay &relay)
    {
        return MarketplaceApiService(teacher.storage.service,
                                     {.baseUrl = relay.baseUrl(),
                                      .sleep = [this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                          pauses.push_back(pause);
                                          co_return;
                                      }});
    }

    std::vector<int> downloadStatuses() const
    {
        std::vector<int> statuses;
        for (const server::RequestRecord &record : server.requests()) {
            if (record.path == "/api/bundles/download") {
                statuses.push_back(record.status);
            }
        }
        return statuses;
    }
};

TEST_F(BundleDownloadResume, ADownloadCutMidwayResumesWhereItStoppedAndIsWhole)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(3 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    CuttingRelay relay(quint16(server.port()), {.cutAfter = size / 3, .cuts = 1});

    EXPECT_EQ(test::run(throughRelay(relay).downloadBundleToFile(version, target)), target);
    EXPECT_TRUE(fileBytes(target) == fileBytes(zip));
    EXPECT_FALSE(QFileInfo::exists(bundleDownloadPartPath(target)));
    EXPECT_EQ(relay.cutsMade(), 1);
    EXPECT_EQ(downloadStatuses(), (std::vector<int>{200, 206}));
    EXPECT_LT(relay.answerBytes(), size + size / 10); // the first third is not sent again
    EXPECT_EQ(pauses.size(), 1u);
}

// Whether the server cannot send a part or has other bytes by now, the
// download starts again from the first byte and installs what it has now.
TEST_F(BundleDownloadResume, ADownloadThatCannotResumeStartsAgainAndInstallsTheServersBytes)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(2 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    const QString other = test::testRoot() + QStringLiteral("/other.zip");
    writeBundle(other, QStringLiteral("other bytes"));
    const auto replaceStoredBytes = [&] {
        // The version's file and hash as another one: a resumed part would
        // belong to other bytes.
        server.database().transact([&](server::ServerDatabase &db) {
            auto versions = db.table<server::BundleVersions>();
            const server::BundleVersion row = *versions.selectFirst(versions.col.id == version);
            const QString stored = QDir(server.dataDir()).filePath(row.file);
            QFile::remove(stored);
            QFile::copy(other, stored);
            versions.update({.hash = sha256Hex(fileBytes(other))}, versions.col.id == version);
        });
    };
    const struct {
        const char *name;
        CuttingRelay::Options relay;
        QString expected;
    } cases[] = {
        {"a server without ranges", {.cutAfter = size / 2, .cuts = 1, .dropRanges = true}, zip},
        {"other bytes by now", {.cutAfter = size / 2, .cuts = 1, .onCut = replaceStoredBytes}, other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> before = downloadStatuses();
        CuttingRelay relay(quint16(server.port()), c.relay);
        EXPECT_EQ(test::run(throughRelay(relay).downloadBundleToFile(version, target)), target);
        EXPECT_TRUE(fileBytes(target) == fileBytes(c.expected));
        EXPECT_EQ(relay.cutsMade(), 1);
        EXPECT_EQ(downloadStatuses().size(), before.size() + 2);
        EXPECT_EQ(downloadStatuses().back(), 200);
    }
}

TEST_F(BundleDownloadResume, ADownloadCutEveryTimeFailsAfterItsBoundLeavingNothingBehind)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(2 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile stale(target);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old bytes");
    stale.close();
    CuttingRelay relay(quint16(server.port()), {.cutAfter = size / 8, .cuts = std::numeric_limits<int>::max()});

    try {
        test::run(throughRelay(relay).downloadBundleToFile(version, target));
        ADD_FAILURE() << "a download cut every time succeeded";
    } catch (const DownloadCutOffError &error) {
        EXPECT_EQ(error.sends(), 5);
        EXPECT_EQ(error.message(), "The connection was cut during the download each of the 5 times it was tried.");
        EXPECT_EQ(error.lastFailure(), "Connection closed mid-answer.");
    }
    EXPECT_EQ(relay.cutsMade(), 5);
    EXPECT_EQ(downloadStatuses(), (std::vector<int>{200, 206, 206, 206, 206}));
    EXPECT_EQ(pauses.size(), 4u);
    EXPECT_EQ(fileBytes(target), "old bytes");
    EXPECT_FALSE(QFileInfo::exists(bundleDownloadPartPath(target)));
}

} // namespace
