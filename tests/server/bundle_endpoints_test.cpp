// Bundle files: the slot, the streamed upload with its versions, the
// download, the latest version, and what is refused with nothing stored.

#include "teacher_courses_fixture.h"

#include "common/hashing.h"

#include <httplib.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using test::HttpAnswer;
using test::idPath;
using test::TeacherCourses;

// Builds the path where the tests expect the server to keep a version: bundle 7, version 2 is
// bundles/7/v2.zip under the data directory. The tests also check that some of these files are
// absent, which a changed layout would satisfy by accident, so each such check needs a matching
// one that a kept version does exist here.
QString storedFile(const test::TestServer &server, qint64 bundleId, int version)
{
    return QDir(server.dataDir()).filePath(QStringLiteral("bundles/%1/v%2.zip").arg(bundleId).arg(version));
}

// Lists the plain files in the directory for uploads still being received. Qt returns an empty
// list for a missing directory too, so an empty result means no leftover either way.
QStringList incomingFiles(const test::TestServer &server)
{
    return QDir(QDir(server.dataDir()).filePath(QStringLiteral("bundles/incoming"))).entryList(QDir::Files);
}

// The list of a course's versions, and also the stem of the delete path, which appends the
// version's row id and "/delete".
std::string versionsPath(qint64 courseId)
{
    return idPath("/api/teacher/courses/", courseId, "/bundle-versions");
}

// Follows one bundle through its states in order: an empty slot, version 1, the same bytes again,
// version 2, version 2 deleted, version 3. The later expectations depend on the earlier steps, so
// a step put in between shifts the version numbers and row counts.
TEST(BundleEndpoints, UploadsMakeNumberedVersionsAndTheSameBytesAreUnchanged)
{
    TeacherCourses t;
    test::TestServer &server = t.server;
    const qint64 bundle = t.bundleSlot();
    ASSERT_GT(bundle, 0);
    // Asking again for the slot of the same course answers with the bundle it already has instead
    // of making a second one.
    const HttpAnswer again = server.post(idPath("/api/teacher/courses/", t.course, "/bundles?course_name=Algebra"),
                                         Json::object(), t.teacher.accessToken);
    EXPECT_EQ(again.json, (Json{{"bundle_id", bundle}, {"course_id", t.course}}));
    // A slot alone is not a version: until the first upload there is no latest one to describe,
    // and the answer is 404.
    EXPECT_EQ(server.get(idPath("/api/bundles/latest-info?course_id=", t.course), t.teacher.accessToken).status, 404);

    const std::string first = test::zipBytes(QStringLiteral("first"));
    const std::string second = test::zipBytes(QStringLiteral("second"));
    const HttpAnswer one = t.upload(bundle, first);
    ASSERT_EQ(one.status, 200) << one.body;
    const QString firstHash = sha256Hex(QByteArray::fromStdString(first));
    const qint64 oneId = one.json.at("bundle_version_id").get<qint64>();
    EXPECT_EQ(one.json, (Json{{"status", "uploaded"},
                              {"bundle_version_id", oneId},
                              {"version", 1},
                              {"hash", firstHash.toStdString()},
                              {"size_bytes", first.size()}}));
    EXPECT_TRUE(QFile::exists(storedFile(server, bundle, 1)));

    const HttpAnswer same = t.upload(bundle, first);
    EXPECT_EQ(same.json.at("status"), "unchanged");
    EXPECT_EQ(same.json.at("bundle_version_id"), oneId);
    // The repeated upload answered with the first row's id, and the table confirms that no second
    // row was added.
    EXPECT_EQ(t.versionRows(), 1);

    const HttpAnswer two = t.upload(bundle, second);
    EXPECT_EQ(two.json.at("version"), 2);
    const qint64 twoId = two.json.at("bundle_version_id").get<qint64>();
    // Three uploads have been received by now, one of them unchanged. None may leave its received
    // file behind, whether or not it became a version.
    EXPECT_TRUE(incomingFiles(server).isEmpty());

    const HttpAnswer versions = server.get(versionsPath(t.course), t.teacher.accessToken);
    ASSERT_EQ(versions.json.size(), 2u) << versions.body;
    // The newest version comes first. The whole object is compared, so a field added to the answer
    // must be added here as well, and the literal created_at can match only while the server under
    // test runs on a set clock.
    EXPECT_EQ(versions.json.at(0), (Json{{"bundle_version_id", twoId},
                                         {"bundle_id", bundle},
                                         {"version", 2},
                                         {"hash", two.json.at("hash")},
                                         {"created_at", "2027-01-15T08:00:00.000Z"},
                                         {"size_bytes", second.size()},
                                         {"is_latest", true},
                                         {"file_missing", false}}));
    EXPECT_EQ(versions.json.at(1).at("is_latest"), false);

    EXPECT_EQ(server.get(idPath("/api/bundles/latest-info?course_id=", t.course), t.teacher.accessToken).json,
              (Json{{"course_id", t.course},
                    {"bundle_id", bundle},
                    {"bundle_version_id", twoId},
                    {"version", 2},
                    {"hash", two.json.at("hash")},
                    {"file_missing", false}}));

    // Deleting the latest makes the one before it latest; numbers are not reused.
    ASSERT_EQ(server.post(versionsPath(t.course) + "/" + std::to_string(twoId) + "/delete", Json::object(),
                          t.teacher.accessToken)
                  .status,
              200);
    // Deleting a version takes its file from the disk along with its row.
    EXPECT_FALSE(QFile::exists(storedFile(server, bundle, 2)));
    EXPECT_EQ(server.get(idPath("/api/bundles/latest-info?course_id=", t.course), t.teacher.accessToken)
                  .json.at("bundle_version_id"),
              oneId);
    // These bytes equal the deleted version 2, but the latest is now version 1 with other bytes,
    // so the upload counts as new. It gets 3 even though only version 1 is left, so the number
    // cannot come from counting the rows or adding one to the highest left.
    EXPECT_EQ(t.upload(bundle, second).json.at("version"), 3);

    // The course was not approved: its first upload asked for it to be made public, once.
    const auto requests = server.database().transact([](server::ServerDatabase &db) {
        // Selects the whole table without a filter, so the size check below also proves that the
        // later uploads added no request of their own.
        return db.table<server::CourseUploadRequests>().select();
    });
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.at(0).courseId, t.course);
    EXPECT_EQ(requests.at(0).bundleVersionId, oneId);
    EXPECT_EQ(requests.at(0).requestedVisibility, QStringLiteral("public"));
    EXPECT_EQ(requests.at(0).status, QStringLiteral("pending"));
}

// Uploads one version more than is kept, then one more with the removal of an old file made to
// fail. The student takes part because downloads must follow the same pruning for someone who is
// not the teacher.
TEST(BundleEndpoints, AnUploadKeepsTheFiveNewestVersionsAndRemovesTheOlderFiles)
{
    TeacherCourses t;
    t.withEnrolledStudentAndSubjectAdmin();
    test::TestServer &server = t.server;
    const qint64 bundle = t.bundleSlot();
    std::vector<qint64> ids;
    std::string newest;
    // Uploads content that differs each time, numbered from the ids gathered so far, as repeated
    // bytes would be answered "unchanged" and make no version. The id is stored at the index
    // version - 1, and `newest` keeps the bytes for comparing with the download.
    const auto uploadNext = [&] {
        newest = test::zipBytes(QStringLiteral("version %1").arg(ids.size() + 1));
        const HttpAnswer answer = t.upload(bundle, newest);
        EXPECT_EQ(answer.status, 200) << answer.body;
        ids.push_back(answer.json.value("bundle_version_id", qint64(0)));
    };
    // Keeps the order of the server's answer without sorting, so the comparisons check newest
    // first as well as which versions remain.
    const auto listedVersions = [&] {
        std::vector<int> numbers;
        for (const Json &row : server.get(versionsPath(t.course), t.teacher.accessToken).json) {
            numbers.push_back(row.at("version").get<int>());
        }
        return numbers;
    };
    for (int i = 0; i < 6; ++i) {
        uploadNext();
    }
    // Six uploads with five kept: version 1 has lost its row and its file, and version 2 is now
    // the oldest.
    EXPECT_EQ(listedVersions(), (std::vector<int>{6, 5, 4, 3, 2}));
    EXPECT_EQ(t.versionRows(), 5);
    EXPECT_FALSE(QFile::exists(storedFile(server, bundle, 1)));
    EXPECT_TRUE(QFile::exists(storedFile(server, bundle, 2)));
    EXPECT_EQ(server.get(idPath("/api/bundles/download?bundle_version_id=", ids.front()), t.student.accessToken).status,
              404);
    const HttpAnswer downloaded =
        server.get(idPath("/api/bundles/download?bundle_version_id=", ids.back()), t.student.accessToken);
    EXPECT_EQ(downloaded.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives into the
    // test log.
    EXPECT_TRUE(downloaded.body == newest);

    // A file that cannot be removed is logged; the upload still succeeds and
    // the row goes.
    const QString stuck = storedFile(server, bundle, 2);
    // The file has to go first, since a directory cannot be made under a name that a file holds. A
    // directory with something in it then stands at v2.zip, which a plain file removal cannot
    // delete.
    ASSERT_TRUE(QFile::remove(stuck));
    ASSERT_TRUE(QDir().mkpath(stuck + QStringLiteral("/inside")));
    uploadNext();
    // The seventh upload pushes out version 2. Its row is gone although its path could not be
    // cleared, so the limit of five rows holds regardless of the disk.
    EXPECT_EQ(listedVersions(), (std::vector<int>{7, 6, 5, 4, 3}));
    EXPECT_TRUE(server.logLines().filter(QStringLiteral("cannot remove the old bundle file")).size() == 1)
        << server.logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFile::exists(storedFile(server, bundle, 3)));
}

TEST(BundleEndpoints, DownloadStreamsTheVersionBytesWithTheirLength)
{
    TeacherCourses t;
    const qint64 bundle = t.bundleSlot();
    // Larger than one piece of the server's file stream.
    const std::string bytes = test::zipBytes(QString(600 * 1024, QLatin1Char('x')) + QStringLiteral("end"));
    const qint64 id = t.upload(bundle, bytes).json.at("bundle_version_id").get<qint64>();

    // A direct client is used because the response headers are checked here as well as the body.
    httplib::Client client("127.0.0.1", t.server.port());
    const auto result = client.Get(idPath("/api/bundles/download?bundle_version_id=", id),
                                   {{"Authorization", "Bearer " + t.teacher.accessToken.toStdString()}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(result->body == bytes);
}

// A cut download asks for the rest of the same bytes; anything the server
// cannot answer as exactly that part gets the whole file, and other
// answers are never cut to a range.
TEST(BundleEndpoints, DownloadAnswersOneRangeOfTheTaggedBytesAndOtherwiseTheWhole)
{
    TeacherCourses t;
    const qint64 bundle = t.bundleSlot();
    // Text that does not compress: larger than one piece of the file stream.
    QString noise(600 * 1024, Qt::Uninitialized);
    // A linear congruential generator with a fixed seed, so each run gets the same text. The
    // 32-bit state wraps on overflow, and the upper half is used because the low bits of such a
    // generator repeat quickly. Characters fall in 0x21 to 0x7E: the first step gives 52332 after
    // the shift, 68 modulo 94, and so 'e'.
    quint32 state = 7;
    for (QChar &c : noise) {
        state = state * 1103515245u + 12345u;
        c = QChar(0x21 + int((state >> 16) % 94));
    }
    const std::string bytes = test::zipBytes(noise);
    const qint64 id = t.upload(bundle, bytes).json.at("bundle_version_id").get<qint64>();
    // The tag is the SHA-256 of the stored bytes in hex, and the double quotes are part of its
    // value. Without them the If-Range case that should match would not.
    const std::string tag = '"' + sha256Hex(QByteArray::fromStdString(bytes)).toStdString() + '"';
    const auto size = qint64(bytes.size());
    // `first` and `length` describe the part expected with 206. Both ends of a range are
    // inclusive, so bytes=10-19 is 10 bytes, and an end past the file is cut to leave size - 10. A
    // range starting at `size` lies just past the last byte and gets the whole file, not an error.
    // If-Range needs the exact strong tag: a weak form of the same hash, or a date, does not
    // count.
    const struct {
        const char *name;
        httplib::Headers headers;
        qint64 first; // -1: the whole file with 200
        qint64 length;
    } cases[] = {
        {"no range", {}, -1, 0},
        {"the rest", {{"Range", "bytes=300000-"}}, 300000, size - 300000},
        {"the rest of the same tag", {{"Range", "bytes=300000-"}, {"If-Range", tag}}, 300000, size - 300000},
        {"a closed range", {{"Range", "bytes=10-19"}}, 10, 10},
        {"a range past the end", {{"Range", "bytes=10-99999999"}}, 10, size - 10},
        {"a suffix", {{"Range", "bytes=-5"}}, size - 5, 5},
        {"another tag", {{"Range", "bytes=300000-"}, {"If-Range", "\"0123\""}}, -1, 0},
        {"a weak tag", {{"Range", "bytes=300000-"}, {"If-Range", "W/" + tag}}, -1, 0},
        {"a date", {{"Range", "bytes=300000-"}, {"If-Range", "Fri, 15 Jan 2027 08:00:00 GMT"}}, -1, 0},
        {"two ranges", {{"Range", "bytes=0-1,5-6"}}, -1, 0},
        {"from past the end", {{"Range", "bytes=" + std::to_string(size) + "-"}}, -1, 0},
    };
    httplib::Client client("127.0.0.1", t.server.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers = c.headers;
        headers.emplace("Authorization", "Bearer " + t.teacher.accessToken.toStdString());
        const auto result = client.Get(idPath("/api/bundles/download?bundle_version_id=", id), headers);
        ASSERT_TRUE(result);
        // The tag and the offer of ranges come with whole and partial answers alike, so a client
        // whose first download was cut already has what it needs to ask for the rest.
        EXPECT_EQ(result->get_header_value("ETag"), tag);
        EXPECT_EQ(result->get_header_value("Accept-Ranges"), "bytes");
        if (c.first < 0) {
            EXPECT_EQ(result->status, 200);
            EXPECT_FALSE(result->has_header("Content-Range"));
            EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(size));
            EXPECT_TRUE(result->body == bytes);
            continue;
        }
        EXPECT_EQ(result->status, 206);
        // The header names the last byte, not the length: first 10 and length 10 give "bytes
        // 10-19/" followed by the full size.
        EXPECT_EQ(result->get_header_value("Content-Range"),
                  "bytes " + std::to_string(c.first) + '-' + std::to_string(c.first + c.length - 1) + '/' +
                      std::to_string(size));
        EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(c.length));
        EXPECT_TRUE(result->body == bytes.substr(std::size_t(c.first), std::size_t(c.length)));
    }

    // An error, and a JSON answer, to a request with a range: whole.
    const auto missing = client.Get(idPath("/api/bundles/download?bundle_version_id=", id + 1000),
                                    {{"Authorization", "Bearer " + t.teacher.accessToken.toStdString()},
                                     {"Range", "bytes=3-"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->has_header("Content-Range"));
    // Parsing without exceptions turns a cut or broken body into a discarded value, which fails
    // this comparison instead of ending the test with a throw.
    EXPECT_EQ(Json::parse(missing->body, nullptr, false), (Json{{"message", "Bundle version not found."}}));
    const auto listed = client.Get(versionsPath(t.course),
                                   {{"Authorization", "Bearer " + t.teacher.accessToken.toStdString()},
                                    {"Range", "bytes=0-3"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(Json::parse(listed->body, nullptr, false).size(), 1u) << listed->body;
}

// Removes a stored file behind the server's back while its row stays. The answers must follow what
// is on the disk, and uploading the same bytes must repair it.
TEST(BundleEndpoints, MissingFileIsReportedAndMendedBySameBytes)
{
    TeacherCourses t;
    const qint64 bundle = t.bundleSlot();
    const std::string bytes = test::zipBytes(QStringLiteral("kept"));
    const qint64 id = t.upload(bundle, bytes).json.at("bundle_version_id").get<qint64>();
    ASSERT_TRUE(QFile::remove(storedFile(t.server, bundle, 1)));

    EXPECT_EQ(t.server.get(versionsPath(t.course), t.teacher.accessToken).json.at(0).at("file_missing"), true);
    EXPECT_EQ(t.server.get(idPath("/api/bundles/latest-info?course_id=", t.course), t.teacher.accessToken)
                  .json.at("file_missing"),
              true);
    EXPECT_EQ(t.server.get(idPath("/api/bundles/download?bundle_version_id=", id), t.teacher.accessToken).status, 404);

    // The answer is still "unchanged" and the old id stays valid, yet the file is written again.
    // An upload path that returned as soon as the hash matched would leave the download below at
    // 404.
    EXPECT_EQ(t.upload(bundle, bytes).json.at("status"), "unchanged");
    const HttpAnswer download = t.server.get(idPath("/api/bundles/download?bundle_version_id=", id),
                                             t.teacher.accessToken);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == bytes);
}

TEST(BundleEndpoints, RefusedUploadsStoreNothing)
{
    test::TestServer::Options options;
    // A small limit keeps the oversized case cheap: 65537 bytes is one more than allowed.
    options.maxUploadBytes = 64 * 1024;
    TeacherCourses t(options);
    const qint64 bundle = t.bundleSlot();
    const std::string zip = test::zipBytes(QStringLiteral("fits"));
    const std::string uploadPath = idPath("/api/bundles/upload?course_name=&bundle_id=", bundle);
    const QString token = t.teacher.accessToken;
    // Each case breaks one thing about an otherwise good upload, such as the content, the part's
    // name, the size, the encoding or the bundle id. The first begins with the letters PK, so a
    // check of those alone would let it through. The lambdas run later, in the loop, and capture
    // by reference, so the locals above must outlive the table.
    const struct {
        const char *name;
        std::function<HttpAnswer()> send;
        int status;
    } cases[] = {
        {"not a zip", [&] { return t.server.postFile(uploadPath, "PK but not really a zip", token); }, 400},
        {"empty file", [&] { return t.server.postFile(uploadPath, "", token); }, 400},
        {"no bundle part", [&] { return t.server.postFile(uploadPath, zip, token, "file"); }, 400},
        {"over the limit", [&] { return t.server.postFile(uploadPath, std::string(64 * 1024 + 1, 'z'), token); }, 413},
        {"not multipart",
         [&] {
             // Sends the archive as the raw request body, which postFile cannot do as it wraps the
             // bytes in a form part. Only the status is filled in, as the loop looks at nothing
             // else.
             httplib::Client client("127.0.0.1", t.server.port());
             test::HttpAnswer answer;
             answer.status = client.Post(uploadPath, {{"Authorization", "Bearer " + token.toStdString()}}, zip,
                                         "application/zip")
                                 ->status;
             return answer;
         },
         400},
        {"no bundle id", [&] { return t.server.postFile("/api/bundles/upload?course_name=A", zip, token); }, 400},
        {"unknown bundle", [&] { return t.server.postFile(idPath("/api/bundles/upload?bundle_id=", bundle + 1), zip, token); },
         404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send().status, c.status);
    }
    // Checked after all the refusals together: no version row, no received file left over, and not
    // even the bundle's own directory. This has to come before the successful upload below, which
    // creates them.
    EXPECT_EQ(t.versionRows(), 0);
    EXPECT_TRUE(incomingFiles(t.server).isEmpty());
    EXPECT_FALSE(QDir(QDir(t.server.dataDir()).filePath(QStringLiteral("bundles/%1").arg(bundle))).exists());
    // The connection-level refusals left the server answering.
    EXPECT_EQ(t.upload(bundle, zip).status, 200);
}

} // namespace
} // namespace corvida
