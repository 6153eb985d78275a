/*
 * Checks how the upload zip of a course version is prepared from its cached content bundle and a
 * prompt metadata document. A rebuild has to come first, because preparing clones the stored
 * content bundle and appends the metadata as one more entry. Beside the zip lies a JSON record
 * with a fingerprint of the inputs and the zip's SHA-256; when the fingerprint still matches and
 * the record is usable, the zip is reused, otherwise it is written again. Since a rewritten zip
 * can have the same bytes, the cases tell reuse from rewriting by setting an old file time and
 * looking whether it survives.
 */
#include "services/course/course_artifact_service.h"

#include "artifact_test_support.h"
#include "prompt_metadata_test_support.h"

#include "common/hashing.h"
#include "services/course/prompt_bundle_metadata_builder.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;
using namespace corvida::test::artifacts;
using namespace corvida::test::prompt_metadata;

namespace {

const QString kUploadEntry = QStringLiteral("_corvida/prompt_bundle.json");

// Builds a document with a single teacher-wide template. Only the template text varies, so two
// calls with the same argument give equal documents and a different argument changes just the
// content that the fingerprint covers.
Json metadata(const QString &learnContent)
{
    Json document = {{"schema", "corvida_prompt_bundle_v1"},
                     {"remote_course_id", 42},
                     {"teacher_username", "teach"},
                     {"prompt_templates", Json::array()},
                     {"student_prompt_profiles", Json::array()},
                     {"student_pass_configs", Json::array()}};
    document["prompt_templates"].push_back({{"prompt_name", "learn"},
                                            {"scope", "teacher"},
                                            {"content", learnContent.toStdString()},
                                            {"student_remote_user_id", nullptr},
                                            {"student_username", nullptr},
                                            {"created_at", "2024-05-01T08:30:00.000Z"}});
    return document;
}

QString uploadZip(qint64 id)
{
    return courseDirectory(id) + QStringLiteral("/sync_upload_bundle.zip");
}

// Holds input_fingerprint and sha256 for the zip next to it. A rebuild has to remove both files,
// since a record left alone would describe a zip that is gone.
QString uploadRecord(qint64 id)
{
    return courseDirectory(id) + QStringLiteral("/sync_upload_bundle.json");
}

// Marks the prepared zip so that a rewrite shows.
void backdate(const QString &path)
{
    QFile file(path);
    // ReadWrite opens the file without truncating it, so the bytes and their hash stay the same;
    // setFileTime needs an open file. A failing ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)), QFileDevice::FileModificationTime));
}

// Means something only after backdate() on the same path: a file that was not backdated has
// another time and would count as rewritten.
bool wasRewritten(const QString &path)
{
    return QFileInfo(path).lastModified() != QDateTime(QDate(2001, 1, 1), QTime(0, 0));
}

} // namespace

TEST(CourseArtifactUpload, PreparingTwiceWithTheSameInputsWritesTheZipOnce)
{
    const CourseArtifactService service;
    const QString folder = makeSmallCourse(QStringLiteral("course"));
    test::run(service.rebuildCourseArtifacts(1, folder));

    const PreparedCourseUploadBundle first =
        test::run(service.prepareUploadBundle(QStringLiteral("Algebra"), 1, metadata(QStringLiteral("Teach"))));
    EXPECT_EQ(first.file, uploadZip(1));
    // The returned hash is that of the finished file on disk, so it has to be taken after the
    // metadata entry is in.
    EXPECT_EQ(first.sha256, sha256Hex(readBytes(first.file)));
    const Json record = parseJson(readBytes(uploadRecord(1)));
    // Comparing the dumped text also catches an extra key in the record. The fingerprint equals
    // the semantic hash computed from the finished zip, so it can be worked out again from the
    // file alone.
    EXPECT_EQ(dumpJson(record), QStringLiteral(R"({"input_fingerprint":"%1","sha256":"%2"})")
                                    .arg(test::run(CourseBundleService().computeBundleSemanticHash(first.file)),
                                         first.sha256));
    // The clone went into place; no temporary copy is left.
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_*")}, QDir::Files).isEmpty());

    backdate(first.file);
    // Only metadata that the fingerprint ignores differs.
    Json same = metadata(QStringLiteral("Teach"));
    same["generated_at"] = "2030-01-01T00:00:00Z";
    same["teacher_username"] = "renamed";
    const PreparedCourseUploadBundle second = test::run(service.prepareUploadBundle(QStringLiteral("Algebra"), 1, same));
    EXPECT_EQ(second.file, first.file);
    EXPECT_EQ(second.sha256, first.sha256);
    // An equal hash would not prove reuse, because writing the same inputs again gives identical
    // bytes. Only the file time shows that the zip was left alone.
    EXPECT_FALSE(wasRewritten(first.file));

    const PreparedCourseUploadBundle changed =
        test::run(service.prepareUploadBundle(QStringLiteral("Algebra"), 1, metadata(QStringLiteral("Teach more"))));
    // No new backdating is needed: the second prepare did not touch the zip, so it still carries
    // the 2001 time.
    EXPECT_TRUE(wasRewritten(changed.file));
    EXPECT_NE(changed.sha256, first.sha256);
    EXPECT_EQ(changed.sha256, sha256Hex(readBytes(changed.file)));
}

// Identical bytes need more than identical content: entry order, entry times and compression have
// to be fixed too, or the hash would change with each build.
TEST(CourseArtifactUpload, SameInputsGiveByteIdenticalZipsAfterARebuild)
{
    const CourseArtifactService service;
    const QString folder = makeSmallCourse(QStringLiteral("course"));
    const Json document = metadata(QStringLiteral("Teach"));
    test::run(service.rebuildCourseArtifacts(1, folder));
    const PreparedCourseUploadBundle before = test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document));

    // The rebuild drops the prepared bundle, so the next prepare clones again,
    // and still gives the same bytes.
    test::run(service.rebuildCourseArtifacts(1, folder));
    EXPECT_FALSE(QFileInfo::exists(uploadZip(1)));
    EXPECT_FALSE(QFileInfo::exists(uploadRecord(1)));
    // The subject changes from "A" to "B" here without changing the bytes, so it leaves no trace
    // in the zip. The same holds for the version id, which goes from 1 to 2 below.
    const PreparedCourseUploadBundle after = test::run(service.prepareUploadBundle(QStringLiteral("B"), 1, document));
    EXPECT_EQ(after.sha256, before.sha256);

    test::run(service.rebuildCourseArtifacts(2, folder));
    EXPECT_EQ(test::run(service.prepareUploadBundle(QStringLiteral("A"), 2, document)).sha256, before.sha256);

    // Fixed order, time and compression: the course entries in the content
    // bundle's order, the metadata entry last.
    ZipReader zip = ZipReader::openFile(after.file);
    QStringList names;
    for (const ZipEntryInfo &entry : zip.entries()) {
        names << entry.name;
        // Method 8 is deflate. The time checked next, 1 January 1980, is the earliest a ZIP entry
        // can hold; taking the clock or the file times instead would make two builds differ.
        EXPECT_EQ(entry.method, 8);
        EXPECT_EQ(entry.modified, QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
    }
    // By character code "_" (0x5F) sorts between "1" (0x31) and "c" (0x63), so a plain sort would
    // put the metadata entry third. It comes last because it is appended after the cloned course
    // entries.
    EXPECT_EQ(names, (QStringList{QStringLiteral("1_easy.txt"), QStringLiteral("1_lecture.txt"),
                                  QStringLiteral("contents.txt"), kUploadEntry}));
}

TEST(CourseArtifactUpload, StaleOrDamagedRecordsAreNotTrusted)
{
    const CourseArtifactService service;
    test::run(service.rebuildCourseArtifacts(1, makeSmallCourse(QStringLiteral("course"))));
    const Json document = metadata(QStringLiteral("Teach"));
    const PreparedCourseUploadBundle prepared = test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document));
    const QByteArray record = readBytes(uploadRecord(1));

    // A zip gone, or a record without a hash: the zip is made again.
    ASSERT_TRUE(QFile::remove(prepared.file));
    EXPECT_EQ(test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document)).sha256, prepared.sha256);
    EXPECT_TRUE(QFileInfo(prepared.file).isFile());
    backdate(prepared.file);
    Json withoutHash = parseJson(record);
    // A hash of one space counts as none, even though the fingerprint in the same record still
    // matches.
    withoutHash["sha256"] = " ";
    writeBytes(uploadRecord(1), dumpJsonUtf8(withoutHash));
    EXPECT_EQ(test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document)).sha256, prepared.sha256);
    EXPECT_TRUE(wasRewritten(prepared.file));
    // Making the zip again also repairs the record, down to the same bytes as before.
    EXPECT_EQ(readBytes(uploadRecord(1)), record);

    // A record that is JSON but no object fails every prepare until a rebuild.
    writeBytes(uploadRecord(1), "[]");
    EXPECT_EQ(errorOf([&] { test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document)); }),
              QStringLiteral("Prepared upload bundle metadata is invalid."));
    writeBytes(uploadRecord(1), R"({"sha256": 5})");
    // Here the record is an object whose hash is a number. The case asks only that some error is
    // raised and leaves its wording open; errorOf gives "<no error>" when nothing is thrown.
    EXPECT_NE(errorOf([&] { test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document)); }),
              QStringLiteral("<no error>"));

    // Without its content bundle nothing can be prepared.
    ASSERT_TRUE(QFile::remove(courseDirectory(1) + QStringLiteral("/content_bundle.zip")));
    EXPECT_EQ(errorOf([&] { test::run(service.prepareUploadBundle(QStringLiteral("A"), 1, document)); }),
              QStringLiteral("Cached course content bundle is missing: ") + courseDirectory(1) +
                  QStringLiteral("/content_bundle.zip"));
}

// Follows a document from database rows through the builder into the zip and back out, then checks
// that unchanged rows reuse the zip and a new template row replaces it.
TEST(CourseArtifactUpload, BuiltMetadataTravelsInTheUploadBundleAndATemplateChangeRebuildsIt)
{
    PromptMetadataDatabase data;
    const qint64 teacher = data.addUser(QStringLiteral("teach"), QStringLiteral("teacher"), 100);
    const qint64 student = data.addUser(QStringLiteral("sam"), QStringLiteral("student"), 201);
    const QString folder = makeSmallCourse(QStringLiteral("Algebra"));
    const CourseVersion course = data.addCourse(teacher, folder);
    data.assign(student, course.id);
    // A folder together with a student makes the scope "student_course". The profile below has a
    // folder but std::nullopt for the student and comes out as "course".
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, folder, student, at());
    data.addProfile(teacher, folder, std::nullopt, QStringLiteral("5"), at());
    data.addPassConfig(course.id, student, 0.5, at());

    const CourseArtifactService service;
    test::run(service.rebuildCourseArtifacts(course.id, folder));
    const Json document = PromptBundleMetadataBuilder(*data.db).build(course, 42, data.user(teacher));
    const PreparedCourseUploadBundle prepared =
        test::run(service.prepareUploadBundle(course.subject, course.id, document));

    // The entry is the canonical text of the document, last in the zip.
    EXPECT_EQ(zipEntryNames(prepared.file).last(), kUploadEntry);
    const QByteArray entry = zipEntryBytes(prepared.file, kUploadEntry);
    EXPECT_EQ(entry, CourseBundleService::normalizePromptMetadataJson(document));
    // The prefix pins a compact form without spaces that opens with prompt_templates and, inside
    // it, content. Added whitespace or another key order would change the entry and with it the
    // hash of the zip.
    EXPECT_TRUE(entry.startsWith(R"({"prompt_templates":[{"content":")"));
    const std::optional<Json> read =
        test::run(CourseBundleService().readPromptMetadataFromBundleFile(prepared.file));
    // The optional is dereferenced in the checks that follow, so an absent entry has to stop the
    // test here.
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["prompt_templates"][0]["scope"], "student_course");
    EXPECT_EQ((*read)["prompt_templates"][0]["student_remote_user_id"], 201);
    EXPECT_EQ((*read)["student_pass_configs"][0]["easy_weight"], 0.5);
    EXPECT_EQ((*read)["student_prompt_profiles"][0]["scope"], "course");
    EXPECT_EQ(zipEntryBytes(prepared.file, QStringLiteral("1_lecture.txt")), "lecture one");

    // Built again from unchanged rows: the same zip, untouched.
    backdate(prepared.file);
    // The document is built anew, so reuse depends on equal content and not on passing the same
    // object twice.
    const Json again = PromptBundleMetadataBuilder(*data.db).build(course, 42, data.user(teacher));
    EXPECT_EQ(test::run(service.prepareUploadBundle(course.subject, course.id, again)).sha256, prepared.sha256);
    EXPECT_FALSE(wasRewritten(prepared.file));

    // A new version of the template: new fingerprint, new zip.
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("Be brief. ") + kValidLearn, folder, student,
                     at(60));
    const Json changed = PromptBundleMetadataBuilder(*data.db).build(course, 42, data.user(teacher));
    const PreparedCourseUploadBundle rebuilt =
        test::run(service.prepareUploadBundle(course.subject, course.id, changed));
    EXPECT_TRUE(wasRewritten(rebuilt.file));
    EXPECT_NE(rebuilt.sha256, prepared.sha256);
    EXPECT_EQ(zipEntryBytes(rebuilt.file, kUploadEntry), CourseBundleService::normalizePromptMetadataJson(changed));
}
