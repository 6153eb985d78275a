// Artifact sync endpoints: who may list, read and write which artifacts, the
// base-hash rule, all-or-nothing batches, derived course bundles, and what
// leaving a course does to a student's listings.

#include "artifact_fixture.h"

#include "common/artifact_state.h"
#include "common/zip_archive.h"
#include "server/artifact_store.h"
#include "server/batch_zip.h"
#include "server/server.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>

namespace corvida {
namespace {

using test::ArtifactCourse;
using test::HttpAnswer;
using test::sha256Of;

// Reads the artifact ids from the manifest inside a batch zip, in manifest order. An answer other
// than 200 gives an empty list, just as an empty manifest does, so callers who need to tell the
// two apart check the status themselves.
std::vector<std::string> manifestIds(const HttpAnswer &answer)
{
    std::vector<std::string> ids;
    if (answer.status != 200) {
        return ids;
    }
    ZipReader zip = ZipReader::openBytes(QByteArray::fromStdString(answer.body));
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (entry.name == QLatin1String("manifest.json")) {
            const Json manifest = parseJson(zip.read(entry));
            for (const Json &item : manifest.at("items")) {
                ids.push_back(item.at("artifact_id").get<std::string>());
            }
        }
    }
    return ids;
}

// The counterpart of manifestIds for a state1 listing, with the same empty result for a refused
// call.
std::vector<std::string> listedIds(const HttpAnswer &answer)
{
    std::vector<std::string> ids;
    if (answer.status == 200) {
        for (const Json &item : answer.json.at("items")) {
            ids.push_back(item.at("artifact_id").get<std::string>());
        }
    }
    return ids;
}

// Runs each endpoint as six callers against one server. The rows share its state and run in order:
// the uploads replace the student's stored file, and the deletion comes last because the rows
// before it need the artifact. A new row that reads the stored file belongs above the deletion.
TEST(ArtifactEndpoints, AuthorizationTableWalksEveryEndpointWithEveryCaller)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const QString mine = t.kpId(QStringLiteral("1.1"));
    ASSERT_EQ(t.uploadAs(t.student, mine, "sam's work").status, 200);
    ASSERT_EQ(t.upload(t.bundleSlot(), test::zipBytes(QStringLiteral("outline"))).status, 200);
    const std::string bundleId = "course_bundle:" + std::to_string(t.course);

    // The order of the callers is the column order of the tokens, the names, and each row's
    // statuses and listed ids. A new caller goes before CallerCount and needs an entry in all of
    // them.
    enum Caller { Nobody, Student, OtherStudent, CourseTeacher, OtherTeacher, Admin, CallerCount };
    const std::array<QString, CallerCount> tokens = {QString(), t.student.accessToken, t.otherStudent.accessToken,
                                                     t.teacher.accessToken, t.otherTeacher.accessToken,
                                                     t.admin.accessToken};
    const std::array<const char *, CallerCount> names = {"nobody", "student", "other student", "course teacher",
                                                         "other teacher", "admin"};
    // "stored" is an artifact that exists, "foreign" an id that belongs to the other student and
    // under which nothing was uploaded.
    const std::string stored = mine.toStdString();
    const std::string foreign = test::studentKpId(t.otherStudent.userId, t.course, QStringLiteral("1")).toStdString();
    using Ids = std::vector<std::string>;
    struct Row {
        const char *endpoint;
        std::function<HttpAnswer(const QString &token)> call;
        std::array<int, CallerCount> statuses;
        // What a 200 lists (state1, batch download), or none to skip.
        std::function<Ids(const HttpAnswer &)> read = nullptr;
        std::array<Ids, CallerCount> listed = {};
    };
    // The lists are compared with their order, so the bundle must come first, both in the state1
    // listing and in the request for the batch.
    const Ids both = {bundleId, stored};
    // The statuses follow one pattern. Without a token the answer is 401, and an admin gets 403
    // everywhere. A student or teacher outside the course gets a normal but empty listing, and 404
    // for a single download, so the answer does not reveal that the artifact exists. Writing is
    // for the student named in the id alone; even the course teacher gets 403.
    const std::vector<Row> rows = {
        {"state2", [&](const QString &k) { return server.get("/api/artifacts/sync/state2", k); },
         {401, 200, 200, 200, 200, 403}},
        {"state1", [&](const QString &k) { return server.get("/api/artifacts/sync/state1", k); },
         {401, 200, 200, 200, 200, 403}, &listedIds, {Ids{}, both, Ids{}, both, Ids{}, Ids{}}},
        {"download student_kp",
         [&](const QString &k) { return server.get("/api/artifacts/download?artifact_id=" + stored, k); },
         {401, 200, 404, 200, 404, 403}},
        {"download course_bundle",
         [&](const QString &k) { return server.get("/api/artifacts/download?artifact_id=" + bundleId, k); },
         {401, 200, 404, 200, 404, 403}},
        {"download-batch",
         [&](const QString &k) {
             // Ids the caller may not read do not fail the batch: strangers to the course get 200
             // with a manifest that lists nothing.
             return server.post("/api/artifacts/download-batch", Json{{"artifact_ids", both}}, k);
         },
         {401, 200, 200, 200, 200, 403}, &manifestIds, {Ids{}, both, Ids{}, both, Ids{}, Ids{}}},
        {"upload own id",
         [&](const QString &k) {
             // Overwriting is switched on here and in the other write rows, so that a stale base
             // cannot cause a 409 and hide the result of the permission check.
             return server.postForm("/api/artifacts/upload", ArtifactCourse::uploadForm(mine, "v2", {}, true), k);
         },
         {401, 200, 403, 403, 403, 403}},
        {"upload another student's id",
         [&](const QString &k) {
             return server.postForm("/api/artifacts/upload",
                                    ArtifactCourse::uploadForm(QString::fromStdString(foreign), "x", {}, true), k);
         },
         {401, 403, 403, 403, 403, 403}},
        {"upload course_bundle",
         [&](const QString &k) {
             return server.postForm("/api/artifacts/upload",
                                    ArtifactCourse::uploadForm(QString::fromStdString(bundleId), "x", {}, true), k);
         },
         {401, 403, 403, 403, 403, 403}},
        {"upload-batch",
         [&](const QString &k) {
             // Each manifest item names its form part through "file_field", and its sha256 has to
             // be that of the part's bytes, here "v3".
             const Json manifest = {{"items", Json::array({{{"artifact_id", stored},
                                                            {"sha256", sha256Of("v3")},
                                                            {"base_sha256", ""},
                                                            {"overwrite_server", true},
                                                            {"file_field", "artifact_0"}}})}};
             return server.postForm("/api/artifacts/upload-batch",
                                    {{"artifact_0", "v3", "a.zip"}, {"manifest", manifest.dump()}}, k);
         },
         {401, 200, 403, 403, 403, 403}},
        {"delete",
         [&](const QString &k) {
             // The student's deletion runs second of the six calls. The callers after it still get
             // 403 for an artifact that is gone, so permission is decided before existence.
             return server.post("/api/artifacts/delete",
                                Json{{"artifact_id", stored}, {"base_sha256", ""}, {"overwrite_server", true}}, k);
         },
         {401, 200, 403, 403, 403, 403}},
    };
    for (const Row &row : rows) {
        for (int caller = 0; caller < CallerCount; ++caller) {
            SCOPED_TRACE(std::string(row.endpoint) + " as " + names[caller]);
            const HttpAnswer answer = row.call(tokens[caller]);
            EXPECT_EQ(answer.status, row.statuses[caller]) << answer.body;
            if (answer.status != 200 && answer.json.is_object()) {
                EXPECT_TRUE(answer.json.contains("error")) << answer.body;
            }
            // Refused callers are compared too: their readers return an empty list, which matches
            // the empty column.
            if (row.read) {
                EXPECT_EQ(row.read(answer), row.listed[caller]);
            }
        }
    }
    EXPECT_EQ(t.artifactRows(), 0); // the student's delete ran last
}

// Checks that an upload, state1 and state2 all report the same digest, one that clients can work
// out themselves from pairs of id and sha256, and that filters narrow both the items and the
// digest.
TEST(ArtifactEndpoints, ListingsDigestTheListedPairsAndNarrowByFilter)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const qint64 other = server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Geometry")});
    // Enrolls the student by writing the row directly, so that one student has artifacts in two
    // courses.
    server.database().transact([&](server::ServerDatabase &db) {
        db.table<server::Enrollments>().insert({.courseId = other, .studentId = t.student.userId, .assignedAt = 1});
    });
    const QString a = t.kpId(QStringLiteral("2"));
    const QString b = t.kpId(QStringLiteral("10"), other);
    // b goes up before a, yet a is expected first in the listing: the order does not follow the
    // uploads.
    ASSERT_EQ(t.uploadAs(t.student, b, "bee").status, 200);
    const HttpAnswer uploaded = t.uploadAs(t.student, a, "ay");
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;

    // Computed from the ids and the hashes of the bytes alone, without asking the server. The
    // answer to the second upload must already cover both artifacts.
    const QString digest = artifactState2Digest({{a, QString::fromStdString(sha256Of("ay"))},
                                                 {b, QString::fromStdString(sha256Of("bee"))}});
    EXPECT_EQ(uploaded.json.at("state2"), digest.toStdString());
    const HttpAnswer listed = server.get("/api/artifacts/sync/state1", t.student.accessToken);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json.at("state2"), digest.toStdString());
    // Compares the whole object, so an added or missing field fails as well. The teacher comes
    // from the course, and a student's artifact has no bundle version, which is written as 0.
    EXPECT_EQ(listed.json.at("items").at(0),
              (Json{{"artifact_id", a.toStdString()},
                    {"artifact_class", "student_kp"},
                    {"course_id", t.course},
                    {"teacher_user_id", t.teacher.userId},
                    {"student_user_id", t.student.userId},
                    {"kp_key", "2"},
                    {"bundle_version_id", 0},
                    {"sha256", sha256Of("ay")},
                    {"last_modified", "2027-01-15T08:00:00.000Z"}}));
    EXPECT_EQ(server.get("/api/artifacts/sync/state2", t.student.accessToken).json.at("state2"), digest.toStdString());
    // No bundle has been uploaded, so the filter leaves nothing, and the digest is that of an
    // empty list rather than an error.
    EXPECT_EQ(server.get("/api/artifacts/sync/state2?artifact_class=course_bundle", t.student.accessToken)
                  .json.at("state2"),
              artifactState2Digest({}).toStdString());

    const auto teacherList = [&](const std::string &query) {
        return listedIds(server.get("/api/artifacts/sync/state1?" + query, t.teacher.accessToken));
    };
    // Several filters apply together: of the student's two artifacts only the one in the Geometry
    // course is left. The student filter alone, further down, gives both.
    EXPECT_EQ(teacherList("artifact_class=student_kp&course_id=" + std::to_string(other)),
              std::vector<std::string>{b.toStdString()});
    EXPECT_EQ(teacherList("artifact_class=student_kp&student_user_id=" + std::to_string(t.otherStudent.userId)),
              std::vector<std::string>{});
    EXPECT_EQ(teacherList("student_user_id=" + std::to_string(t.student.userId)).size(), 2u);
    // A filter that is not a number is refused; ignoring it would return a wider list than was
    // asked for.
    EXPECT_EQ(server.get("/api/artifacts/sync/state1?course_id=abc", t.teacher.accessToken).status, 400);
}

// A write's answer carries the digest of the student's whole listing after
// it, however the write changed the rows: added, replaced, deleted, a batch
// rolled back half-way, the visible courses changed in between.
TEST(ArtifactEndpoints, WritesAnswerWithTheDigestOfTheWholeListing)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const qint64 other = server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Geometry")});
    // Joining inserts an enrollment row, while leaving keeps the row and sets its status to
    // "ended".
    const auto enrolled = [&](bool active) {
        server.database().transact([&](server::ServerDatabase &db) {
            auto enrollments = db.table<server::Enrollments>();
            if (active) {
                enrollments.insert({.courseId = other, .studentId = t.student.userId, .assignedAt = 1});
            } else {
                enrollments.update({.status = QStringLiteral("ended")}, enrollments.col.courseId == other);
            }
        });
    };
    // Compares the digest in a write's answer with the one a fresh listing reports. A failed
    // ASSERT leaves only this lambda, so the steps after it still run.
    const auto expectListingsDigest = [&](const HttpAnswer &answer, const char *step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const HttpAnswer listed = server.get("/api/artifacts/sync/state1", t.student.accessToken);
        EXPECT_EQ(answer.json.at("state2"), listed.json.at("state2"));
    };
    const QString a = t.kpId(QStringLiteral("a"));
    const QString b = t.kpId(QStringLiteral("b"));
    const QString c = t.kpId(QStringLiteral("c"));
    const QString elsewhere = t.kpId(QStringLiteral("e"), other);

    expectListingsDigest(t.uploadAs(t.student, a, "a1"), "single upload");
    expectListingsDigest(t.uploadBatchAs(t.student, {{b, "b1"}, {c, "c1"}}), "batch of new ones");
    // a moves from "a1" to "a2", while c is sent again with the bytes it already has and its own
    // hash as base. The digest must come out right for both kinds in one batch.
    expectListingsDigest(t.uploadBatchAs(t.student, {{a, "a2", sha256Of("a1")}, {c, "c1", sha256Of("c1")}}),
                         "batch replacing one and repeating one");
    expectListingsDigest(server.post("/api/artifacts/delete",
                                     Json{{"artifact_id", b.toStdString()}, {"base_sha256", sha256Of("b1")}},
                                     t.student.accessToken),
                         "delete");
    enrolled(true);
    expectListingsDigest(t.uploadBatchAs(t.student, {{elsewhere, "e1"}}), "after joining a course");

    // The second item cannot be put in place: the first one's row rolls back.
    const QString blocked = t.kpId(QStringLiteral("blocked"));
    // The path where the file of "blocked" would be stored. A folder with something in it is put
    // there, and a file cannot take the place of such a folder, so this item fails after the batch
    // has begun.
    const QString target = QDir(server.dataDir())
                               .filePath(server::artifactRelativePath(t.student.userId, blocked,
                                                                      QString::fromStdString(sha256Of("x"))));
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/in-the-way")));
    EXPECT_NE(t.uploadBatchAs(t.student, {{b, "b2"}, {blocked, "x"}}).status, 200);
    // The rows left are a, c and the one in the other course. b was deleted earlier, and its new
    // row went away with the rollback.
    EXPECT_EQ(t.artifactRows(), 3);
    // The base is the hash of "c1", the version stored before the failed batch, which that batch
    // must not have disturbed.
    expectListingsDigest(t.uploadAs(t.student, c, "c2", sha256Of("c1")), "after a batch rolled back");

    enrolled(false);
    // The artifact in the other course keeps its row, but the student no longer sees that course,
    // so the digest must leave it out.
    expectListingsDigest(t.uploadAs(t.student, a, "a3", sha256Of("a2")), "after leaving a course");
}

// Takes one artifact through the versions "one", "two" and "three". A write passes if its base is
// the hash of the stored version or if it asks to overwrite; otherwise it gets 409 together with
// the hash the server holds.
TEST(ArtifactEndpoints, AStaleBaseConflictsUnlessOverwrittenAndDeleteFollowsTheSameRule)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const QString id = t.kpId(QStringLiteral("1"));
    ASSERT_EQ(t.uploadAs(t.student, id, "one").status, 200);
    // No base is given, which claims that nothing is stored yet. As "one" is there, the upload
    // conflicts, and the answer repeats the empty base it was sent.
    const HttpAnswer fresh = t.uploadAs(t.student, id, "fresh");
    EXPECT_EQ(fresh.status, 409);
    EXPECT_EQ(fresh.json.at("conflict_type"), "base_mismatch");
    EXPECT_EQ(fresh.json.at("server_sha256"), sha256Of("one"));
    EXPECT_EQ(fresh.json.at("expected_base"), "");

    ASSERT_EQ(t.uploadAs(t.student, id, "two", sha256Of("one")).status, 200);
    // The base was right one step ago, but the stored version is now "two". The next line sends
    // the same upload with overwriting on, and it passes.
    EXPECT_EQ(t.uploadAs(t.student, id, "three", sha256Of("one")).status, 409);
    ASSERT_EQ(t.uploadAs(t.student, id, "three", sha256Of("one"), true).status, 200);
    // Three versions have been stored one after the other, and only the file of the last remains.
    EXPECT_EQ(t.storedFiles().size(), 1) << t.storedFiles().join(QLatin1Char(' ')).toStdString();

    const auto remove = [&](const std::string &base, bool overwrite) {
        return server.post("/api/artifacts/delete",
                           Json{{"artifact_id", id.toStdString()}, {"base_sha256", base}, {"overwrite_server", overwrite}},
                           t.student.accessToken);
    };
    const HttpAnswer stale = remove(sha256Of("two"), false);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.json.at("server_sha256"), sha256Of("three"));
    EXPECT_EQ(remove(sha256Of("three"), false).json.at("deleted"), true);
    // Deleting what is already gone is no error: the status is 200 and "deleted" is false, so a
    // client can repeat a deletion.
    const HttpAnswer missing = remove("", false);
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.json.at("deleted"), false);
    EXPECT_EQ(t.artifactRows(), 0);
    EXPECT_TRUE(t.storedFiles().isEmpty());
}

// Stores one artifact and then sends only requests that must be refused. The checks at the end
// cover all of them at once: one row, one file, and the hash of the first upload.
TEST(ArtifactEndpoints, RefusedUploadsWriteNothing)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const QString kept = t.kpId(QStringLiteral("1"));
    ASSERT_EQ(t.uploadAs(t.student, kept, "kept").status, 200);
    const QString added = t.kpId(QStringLiteral("2"));
    // Takes the file parts by value because it adds the manifest to them as one more part.
    const auto batch = [&](const std::vector<Json> &items, std::vector<test::TestServer::FormPart> files) {
        files.push_back({"manifest", Json{{"items", items}}.dump()});
        return server.postForm("/api/artifacts/upload-batch", files, t.student.accessToken);
    };
    // The sha256 is computed from the bytes given here, not from the part that is sent. Passing
    // different bytes in the two places is how a wrong hash is made.
    const auto item = [](const QString &id, const std::string &bytes, const std::string &base, int field) {
        return Json{{"artifact_id", id.toStdString()},
                    {"sha256", sha256Of(bytes)},
                    {"base_sha256", base},
                    {"overwrite_server", false},
                    {"file_field", "artifact_" + std::to_string(field)}};
    };
    const std::string largeBytes(200 * 1024, 'x');
    // The second item's base is stale: the first is not written either.
    const HttpAnswer conflict = batch({item(added, "new", "", 0), item(kept, "changed", "", 1)},
                                      {{"artifact_0", "new", "a.zip"}, {"artifact_1", "changed", "b.zip"}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_FALSE(conflict.json.value("error", "").empty()) << conflict.body;

    // All these requests are sent while the array is being filled, in the order written, before
    // the loop looks at the first answer.
    const struct {
        const char *what;
        HttpAnswer answer;
        int status;
    } refusals[] = {
        {"sha256 not of the bytes",
         server.postForm("/api/artifacts/upload",
                         ArtifactCourse::uploadForm(added, "bytes", {}, false, sha256Of("other")),
                         t.student.accessToken),
         400},
        {"batch sha256 not of the bytes",
         batch({item(added, "new", "", 0), item(t.kpId(QStringLiteral("3")), "other", "", 1)},
               {{"artifact_0", "new", "a.zip"}, {"artifact_1", "not other", "b.zip"}}),
         400},
        {"batch with a missing file part", batch({item(added, "new", "", 0)}, {}), 400},
        {"blank kp key", t.uploadAs(t.student, t.kpId(QStringLiteral(" ")), "x"), 400},
        {"padded kp key", t.uploadAs(t.student, t.kpId(QStringLiteral(" 1")), "x"), 400},
        {"leading zero", t.uploadAs(t.student, test::studentKpId(t.student.userId, t.course, "1").replace(
                                                   QStringLiteral("student_kp:"), QStringLiteral("student_kp:0")),
                                    "x"),
         400},
        {"unknown class", t.uploadAs(t.student, QStringLiteral("notes:1"), "x"), 400},
        {"course not enrolled", t.uploadAs(t.student, t.kpId(QStringLiteral("1"), t.course + 100), "x"), 403},
    };
    // The malformed ids get 400 and the well-formed id of a course the student is not in gets 403.
    // Padding and leading zeros are refused, so one artifact cannot be reached under several
    // spellings.
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        EXPECT_EQ(refusal.answer.status, refusal.status) << refusal.answer.body;
        EXPECT_TRUE(refusal.answer.json.contains("error")) << refusal.answer.body;
    }
    // Large enough that its files are hashed side by side: only the second
    // is refused.
    const HttpAnswer large = batch({item(added, largeBytes, "", 0), item(t.kpId(QStringLiteral("3")), largeBytes, "", 1)},
                                   {{"artifact_0", largeBytes, "a.zip"}, {"artifact_1", largeBytes + "!", "b.zip"}});
    // The second part is one byte longer than the bytes its hash was made from. The message must
    // name that item's id, not the one of the first, whose hash is right.
    EXPECT_EQ(large.status, 400);
    EXPECT_EQ(large.json.value("error", ""),
              "The sha256 of " + t.kpId(QStringLiteral("3")).toStdString() + " does not match its bytes.");
    EXPECT_EQ(t.artifactRows(), 1);
    EXPECT_EQ(t.storedFiles().size(), 1) << t.storedFiles().join(QLatin1Char(' ')).toStdString();
    const HttpAnswer listed = server.get("/api/artifacts/sync/state1", t.student.accessToken);
    EXPECT_EQ(listed.json.at("items").at(0).at("sha256"), sha256Of("kept"));
}

// A batch's small files are held in memory and written into place, its large
// ones pass through the disk; either way each stored file is whole, no
// temporary file is left, and a file lost under its row is mended by the same
// bytes sent again.
TEST(ArtifactEndpoints, BatchFilesLandWholeFromMemoryOrDiskAndMendALostFile)
{
    ArtifactCourse t;
    // Fills the bytes with a pattern that repeats every 251 bytes, which does not line up with
    // blocks of a power of two. Byte 4096 has the offset 4096 % 251 = 80, not 0, so a block that
    // is lost or written at the wrong place changes the content.
    const auto filled = [](std::size_t size, char seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = char(seed + char(i % 251));
        }
        return bytes;
    };
    // Each large one passes what an upload holds in memory.
    const std::vector<ArtifactCourse::BatchItem> items = {
        {t.kpId(QStringLiteral("small")), filled(16 * 1024, 'a')},
        {t.kpId(QStringLiteral("large1")), filled(9 * 1024 * 1024, 'b')},
        {t.kpId(QStringLiteral("large2")), filled(9 * 1024 * 1024, 'c')},
        {t.kpId(QStringLiteral("after")), filled(1000, 'd')},
    };
    const HttpAnswer stored = t.uploadBatchAs(t.student, items);
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
    const QString root = t.server.dataDir();
    // Finds the file through the path in the artifact's row, so it checks the row and the file
    // together. The row must exist, as the result is used without a test; a file that cannot be
    // opened gives "<missing>".
    const auto storedBytes = [&](const QString &id) {
        const QString file = t.server.database().transact([&](server::ServerDatabase &db) {
            auto artifacts = db.table<server::Artifacts>();
            return artifacts.selectFirst(artifacts.col.artifactId == id)->file;
        });
        QFile read(QDir(root).filePath(file));
        return read.open(QIODevice::ReadOnly) ? read.readAll().toStdString() : std::string("<missing>");
    };
    for (const auto &item : items) {
        SCOPED_TRACE(item.artifactId.toStdString());
        // Compares inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content on a
        // failure.
        EXPECT_TRUE(storedBytes(item.artifactId) == item.bytes);
    }
    EXPECT_EQ(t.storedFiles().size(), items.size()) << t.storedFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QDir(root + QStringLiteral("/artifacts/incoming")).isEmpty());

    // Removes the file of the first item behind the server's back while its row stays. The row
    // then still names the right hash, and only the disk is wrong.
    const std::string lostSha = sha256Of(items[0].bytes);
    const QString lostFile = QDir(root).filePath(server::artifactRelativePath(t.student.userId, items[0].artifactId,
                                                                              QString::fromStdString(lostSha)));
    ASSERT_TRUE(QFile::remove(lostFile));
    // Both items repeat the version already stored, with its own hash as base. The first has lost
    // its file and the last still has it, so mending one must not harm or duplicate the other.
    ASSERT_EQ(t.uploadBatchAs(t.student, {{items[0].artifactId, items[0].bytes, lostSha},
                                          {items[3].artifactId, items[3].bytes, sha256Of(items[3].bytes)}})
                  .status,
              200);
    EXPECT_TRUE(storedBytes(items[0].artifactId) == items[0].bytes);
    EXPECT_EQ(t.storedFiles().size(), items.size()) << t.storedFiles().join(QLatin1Char(' ')).toStdString();
}

// A file gets its name only whole and only for a write that commits: a torn
// leftover of a killed write at the very name is replaced, not trusted; a
// batch that fails midway leaves none of its files; a version written again
// after it was replaced is whole again.
TEST(ArtifactEndpoints, AFileTakesItsNameOnlyWholeAndOnlyForAWriteThatCommits)
{
    ArtifactCourse t;
    const QString root = t.server.dataDir();
    // The path depends on the hash of the bytes, so each version of an artifact has its own file
    // name, and a path can be worked out before anything has been uploaded.
    const auto pathOf = [&](const QString &id, const std::string &bytes) {
        return QDir(root).filePath(
            server::artifactRelativePath(t.student.userId, id, QString::fromStdString(sha256Of(bytes))));
    };
    const auto fileBytes = [](const QString &path) {
        QFile read(path);
        return read.open(QIODevice::ReadOnly) ? read.readAll().toStdString() : std::string("<missing>");
    };
    const QString a = t.kpId(QStringLiteral("a"));
    const QString b = t.kpId(QStringLiteral("b"));
    const std::string whole(20000, 'w');

    // Plants a file of four bytes at the name that the 20000-byte version will take. No row exists
    // yet, so the upload after it needs no base.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pathOf(a, whole)).absolutePath()));
    {
        QFile torn(pathOf(a, whole));
        ASSERT_TRUE(torn.open(QIODevice::WriteOnly));
        torn.write("torn");
    }
    ASSERT_EQ(t.uploadBatchAs(t.student, {{a, whole}}).status, 200);
    EXPECT_TRUE(fileBytes(pathOf(a, whole)) == whole);

    // b's file would be in place before the blocked item fails.
    const QString blocked = t.kpId(QStringLiteral("blocked"));
    // Blocks the second item with a folder that is not empty at the place of its file. The request
    // itself is valid, so the answer is 500 and not a refusal.
    ASSERT_TRUE(QDir().mkpath(pathOf(blocked, "x") + QStringLiteral("/in-the-way")));
    EXPECT_EQ(t.uploadBatchAs(t.student, {{b, "b1"}, {blocked, "x"}}).status, 500);
    EXPECT_FALSE(QFile::exists(pathOf(b, "b1")));
    EXPECT_EQ(t.artifactRows(), 1);
    // Clears the obstacle away so that it cannot show up among the stored files compared at the
    // end.
    ASSERT_TRUE(QDir(pathOf(blocked, "x")).removeRecursively());

    // Replaces the first version and then brings it back, each time with the hash of the stored
    // version as base. The same file name is thus used, given up and used again, and must end up
    // with the full content.
    ASSERT_EQ(t.uploadAs(t.student, a, "second", sha256Of(whole)).status, 200);
    ASSERT_EQ(t.uploadBatchAs(t.student, {{a, whole, sha256Of("second")}}).status, 200);
    EXPECT_TRUE(fileBytes(pathOf(a, whole)) == whole);
    EXPECT_FALSE(QFile::exists(pathOf(a, "second")));
    // Exactly one file may be left, in the folder named after the student's id: the version that
    // the row now names.
    EXPECT_EQ(t.storedFiles().join(QLatin1Char(' ')).toStdString(),
              (QString::number(t.student.userId) + QLatin1Char('/') + QFileInfo(pathOf(a, whole)).fileName()).toStdString());
}

// A batch answer is built in memory while the memory such answers share can
// spare it, else in a file. Either way it is the same zip: every file read
// back whole, small ones and ones larger than the file's piece of memory, in
// the order asked, and a file lost under its row reported missing.
TEST(ArtifactEndpoints, ABatchAnswerIsTheSameZipBuiltInMemoryOrInAFile)
{
    ArtifactCourse t;
    // The step of 7 still visits all 251 values before repeating, since 251 is prime, so shifted
    // or swapped blocks show up in the comparison.
    const auto filled = [](std::size_t size, char seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = char(seed + char(i * 7 % 251));
        }
        return bytes;
    };
    // The sizes run from no bytes at all to 1300 KiB. The odd key has quotes, a backslash, control
    // characters and non-ASCII letters, which the manifest has to escape or encode so that the id
    // reads back unchanged. The third item is the one whose file is removed below, and later
    // checks refer to it by its index 2.
    const std::vector<ArtifactCourse::BatchItem> items = {
        {t.kpId(QStringLiteral("small")), filled(1000, 'a')},
        {t.kpId(QStringLiteral("large")), filled(700 * 1024, 'b')},
        {t.kpId(QStringLiteral("lost")), filled(2000, 'c')},
        {t.kpId(QString::fromUtf8("\"odd\" \\ key\n\x01\t\x7f \xc3\xa9\xe4\xb8\xad")), filled(16 * 1024, 'd')},
        {t.kpId(QStringLiteral("larger")), filled(1300 * 1024, 'e')},
        {t.kpId(QStringLiteral("empty")), std::string()},
    };
    ASSERT_EQ(t.uploadBatchAs(t.student, items).status, 200);
    const QString lostFile = server::artifactRelativePath(t.student.userId, items[2].artifactId,
                                                          QString::fromStdString(sha256Of(items[2].bytes)));
    ASSERT_TRUE(QFile::remove(QDir(t.server.dataDir()).filePath(lostFile)));
    Json ids = Json::array();
    Json present = Json::array(); // every file there: a run read side by side in memory
    for (const auto &item : items) {
        ids.push_back(item.artifactId.toStdString());
        if (item.artifactId != items[2].artifactId) {
            present.push_back(item.artifactId.toStdString());
        }
    }
    const auto fetchOf = [&](const Json &asked) {
        return t.server.post("/api/artifacts/download-batch", Json{{"artifact_ids", asked}}, t.student.accessToken);
    };
    const auto fetch = [&]() { return fetchOf(ids); };

    // Only an answer built in a file makes the folder it is built in.
    const QDir outgoing(t.server.dataDir() + QStringLiteral("/artifacts/outgoing"));
    const HttpAnswer inMemory = fetch();
    const HttpAnswer presentInMemory = fetchOf(present);
    EXPECT_FALSE(outgoing.exists());
    // The whole budget spent, once the first answer's memory is back: its
    // worker may hold it a moment after the client has read the answer.
    std::vector<std::shared_ptr<server::BatchAnswerMemory>> spent;
    // Takes pieces of the largest answer size until none is to be had, and is done once they add
    // up to the whole budget. Each round first gives back what the last one took, so it counts
    // afresh and notices memory that has been returned in the meantime.
    ASSERT_TRUE(test::waitUntil([&] {
        spent.clear();
        while (auto memory = server::BatchAnswerMemory::take(server::BatchAnswerMemory::kMaxAnswerBytes)) {
            spent.push_back(std::move(memory));
        }
        return spent.size() * server::BatchAnswerMemory::kMaxAnswerBytes >= server::BatchAnswerMemory::kBudgetBytes;
    }));
    // With all pieces held in "spent" there is no memory for these two answers, so they have to be
    // built in files. The pieces must stay held until both have arrived.
    const HttpAnswer inFile = fetch();
    const HttpAnswer presentInFile = fetchOf(present);
    spent.clear();
    EXPECT_TRUE(outgoing.exists());
    EXPECT_TRUE(outgoing.isEmpty()); // removed once sent
    ASSERT_EQ(inMemory.status, 200);
    ASSERT_EQ(inFile.status, 200);
    // The two answers must agree byte for byte, not only in their entries. On a difference the
    // sizes are printed instead of the content.
    EXPECT_TRUE(inMemory.body == inFile.body) << inMemory.body.size() << " and " << inFile.body.size() << " bytes";
    ASSERT_EQ(presentInMemory.status, 200);
    EXPECT_TRUE(presentInMemory.body == presentInFile.body)
        << presentInMemory.body.size() << " and " << presentInFile.body.size() << " bytes";
    EXPECT_EQ(manifestIds(presentInMemory).size(), items.size() - 1);

    ZipReader zip = ZipReader::openBytes(QByteArray::fromStdString(inFile.body));
    std::map<QString, QByteArray> entries;
    QStringList names;
    for (const ZipEntryInfo &entry : zip.entries()) {
        names.append(entry.name);
        entries[entry.name] = zip.read(entry);
    }
    // Entries are numbered by the files that are present, without a gap for the lost one: six ids
    // were asked for, the third is missing, and the names run from 1 to 5. The manifest comes
    // last.
    EXPECT_EQ(names.join(QLatin1Char(' ')).toStdString(),
              "artifacts/1.zip artifacts/2.zip artifacts/3.zip artifacts/4.zip artifacts/5.zip manifest.json");
    const Json manifest = parseJson(entries[QStringLiteral("manifest.json")]);
    ASSERT_EQ(manifest.at("items").size(), items.size() - 1) << manifest.dump();
    // Counts only the items that are present, so after the lost item it runs one behind the
    // position in "items".
    std::size_t entry = 0;
    for (const auto &item : items) {
        if (item.artifactId == items[2].artifactId) {
            continue;
        }
        SCOPED_TRACE(item.artifactId.toStdString());
        const Json &listed = manifest.at("items").at(entry++);
        EXPECT_EQ(listed.at("artifact_id"), item.artifactId.toStdString());
        EXPECT_EQ(listed.at("sha256"), sha256Of(item.bytes));
        // Follows the entry name given in the manifest instead of assuming the number, which
        // proves that each id points at its own bytes.
        EXPECT_TRUE(entries[QString::fromStdString(listed.at("entry_name").get<std::string>())].toStdString()
                    == item.bytes);
    }
    EXPECT_EQ(manifest.at("missing"),
              Json::array({{{"artifact_id", items[2].artifactId.toStdString()}, {"reason", "file_missing"}}}));
    // Writing the parsed manifest out again must give the very bytes of the entry, which fixes its
    // formatting and escaping as well as its values.
    EXPECT_EQ(entries[QStringLiteral("manifest.json")], dumpJsonUtf8(manifest)); // as clients have always read it
}

// A killed server leaves the files of writes that never committed: at the
// names of versions no row names (torn or whole), and temporary ones. The
// next start removes them and keeps every file a row names.
TEST(ArtifactEndpoints, FilesOfWritesThatNeverCommittedAreRemovedAtTheNextStart)
{
    ArtifactCourse t;
    const QString kept = t.kpId(QStringLiteral("1"));
    ASSERT_EQ(t.uploadAs(t.student, kept, "kept bytes").status, 200);
    const QString root = t.server.dataDir();
    const QString keptFile = server::artifactRelativePath(t.student.userId, kept, QString::fromStdString(sha256Of("kept bytes")));
    // Four kinds of leftover: another version of an artifact that has a row, an artifact without a
    // row, a file in the folder of a student id that was not seeded, and a temporary file. The
    // first is the delicate one, as its artifact is known and only the hash in its name is wrong.
    const QStringList leftovers = {
        server::artifactRelativePath(t.student.userId, kept, QString::fromStdString(sha256Of("a newer version"))),
        server::artifactRelativePath(t.student.userId, t.kpId(QStringLiteral("2")), QString::fromStdString(sha256Of("new"))),
        server::artifactRelativePath(t.student.userId + 1000, t.kpId(QStringLiteral("3")), QString::fromStdString(sha256Of("x"))),
        QStringLiteral("artifacts/incoming/artifact-Ab12Cd.part"),
    };
    for (const QString &leftover : leftovers) {
        const QString path = QDir(root).filePath(leftover);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("torn");
    }
    // The first server has to stop before the second one starts on the same data folder.
    t.server.server().stop();

    QStringList log;
    server::ServerOptions options;
    // Port 0 lets the system choose a free port.
    options.port = 0;
    options.dataDir = root;
    options.logSink = [&log](const QString &line) { log.append(line); };
    server::Server restarted(options);
    // The clean-up is part of starting: the server is stopped at once, without a single request,
    // and the files must be gone by then.
    restarted.start();
    restarted.stop();
    for (const QString &leftover : leftovers) {
        EXPECT_FALSE(QFile::exists(QDir(root).filePath(leftover))) << leftover.toStdString();
    }
    // Looks at the path worked out from the id and the hash, which the clean-up must have matched
    // with the row.
    QFile stored(QDir(root).filePath(keptFile));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("kept bytes"));
    EXPECT_EQ(t.storedFiles().size(), 1) << t.storedFiles().join(QLatin1Char(' ')).toStdString();
    // The log counts 3 although four leftovers were planted: the temporary file is removed too but
    // not counted as an artifact file.
    EXPECT_EQ(log.filter(QStringLiteral("removed 3 artifact files")).size(), 1) << log.join(QLatin1Char('\n')).toStdString();
}

// Uploads two versions into one bundle slot and expects the sync endpoints to show a single
// artifact for the course, with the content of the second. Student and teacher must see exactly
// the same item.
TEST(ArtifactEndpoints, CourseBundlesAreDerivedFromTheLatestUploadedVersion)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const qint64 slot = t.bundleSlot();
    ASSERT_EQ(t.upload(slot, test::zipBytes(QStringLiteral("first"))).status, 200);
    const std::string latest = test::zipBytes(QStringLiteral("second"));
    const HttpAnswer second = t.upload(slot, latest);
    ASSERT_EQ(second.status, 200);
    const std::string id = "course_bundle:" + std::to_string(t.course);

    for (const test::SeededAccount *reader : {&t.student, &t.teacher}) {
        const HttpAnswer listed =
            server.get("/api/artifacts/sync/state1?artifact_class=course_bundle", reader->accessToken);
        ASSERT_EQ(listed.json.at("items").size(), 1u) << listed.body;
        // The item is put together from the course and its latest version: the version id comes
        // from the second upload's answer, and the student and key fields, which mean nothing for
        // a bundle, are 0 and empty.
        EXPECT_EQ(listed.json.at("items").at(0),
                  (Json{{"artifact_id", id},
                        {"artifact_class", "course_bundle"},
                        {"course_id", t.course},
                        {"teacher_user_id", t.teacher.userId},
                        {"student_user_id", 0},
                        {"kp_key", ""},
                        {"bundle_version_id", second.json.at("bundle_version_id")},
                        {"sha256", sha256Of(latest)},
                        {"last_modified", "2027-01-15T08:00:00.000Z"}}));
        const HttpAnswer bytes = server.get("/api/artifacts/download?artifact_id=" + id, reader->accessToken);
        EXPECT_EQ(bytes.body, latest);
    }
    // Listing and downloading the bundle must not have stored a copy: the artifacts table is still
    // empty.
    EXPECT_EQ(t.artifactRows(), 0);
}

TEST(ArtifactEndpoints, ALeftCourseDropsOutOfTheStudentsListingsWithItsFilesKept)
{
    ArtifactCourse t;
    test::TestServer &server = t.server;
    const QString id = t.kpId(QStringLiteral("1"));
    ASSERT_EQ(t.uploadAs(t.student, id, "work").status, 200);
    ASSERT_EQ(t.upload(t.bundleSlot(), test::zipBytes(QStringLiteral("outline"))).status, 200);
    // Ends the enrollment by its status alone, which leaves the artifact rows and files for the
    // checks at the end.
    server.database().transact([&](server::ServerDatabase &db) {
        auto enrollments = db.table<server::Enrollments>();
        enrollments.update({.status = QStringLiteral("ended")}, enrollments.col.studentId == t.student.userId);
    });
    const HttpAnswer listed = server.get("/api/artifacts/sync/state1", t.student.accessToken);
    // The bundle is gone from the listing along with the student's own work, as both depend on the
    // course being visible.
    EXPECT_EQ(listedIds(listed), std::vector<std::string>{});
    EXPECT_EQ(listed.json.at("state2"), artifactState2Digest({}).toStdString());
    // The ways to read differ in how they say no: the batch leaves the artifact out of its
    // manifest, while the single download answers 404.
    EXPECT_EQ(manifestIds(server.post("/api/artifacts/download-batch",
                                      Json{{"artifact_ids", {id.toStdString()}}}, t.student.accessToken)),
              std::vector<std::string>{});
    EXPECT_EQ(server.get("/api/artifacts/download?artifact_id=" + id.toStdString(), t.student.accessToken).status, 404);
    // The base is right, so the 403 comes from the ended enrollment and not from a conflict.
    EXPECT_EQ(t.uploadAs(t.student, id, "more", sha256Of("work")).status, 403);
    // The row and its file outlive the enrollment: leaving a course hides the work from the
    // student but does not delete it.
    EXPECT_EQ(t.artifactRows(), 1);
    EXPECT_EQ(t.storedFiles().size(), 1);
}

} // namespace
} // namespace corvida
