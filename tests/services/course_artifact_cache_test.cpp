/*
 * Exercises the on-disk cache that CourseArtifactService keeps for each course version id, working
 * on real folders and zips. A rebuild from a course folder or the storing of a downloaded bundle
 * fills the version's directory with content_bundle.zip and manifest.json, and a rebuild adds one
 * zip per chapter. The readers then go through the manifest to the bundle for its hash, a text
 * entry or an unpacked copy. Absence comes back as an empty result from the queries but as an
 * error from the calls that need a bundle. Service calls are driven through test::run, and errorOf
 * turns a failure into its message for comparison.
 */
#include "services/course/course_artifact_service.h"

#include "artifact_test_support.h"

#include "common/hashing.h"
#include "common/json.h"
#include "common/utf8.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;
using namespace corvida::test::artifacts;

namespace {

// An empty optional means the version has no manifest. A manifest that cannot be parsed raises an
// error instead, and that error passes through here to the caller's errorOf.
std::optional<CourseArtifactManifest> readManifest(const CourseArtifactService &service, qint64 id)
{
    return test::run(service.readCourseArtifacts(id));
}

// Returns the keys in the object's own iteration order and does not sort them, so a comparison
// with a fixed list also checks the order in which they were written.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys << QString::fromStdString(it.key());
    }
    return keys;
}

} // namespace

TEST(CourseArtifactCache, NeverCachedVersionReadsAsAbsentAndLeavesAnEmptyFolder)
{
    const CourseArtifactService service;
    EXPECT_FALSE(readManifest(service, 7));
    EXPECT_FALSE(test::run(service.hasStoredContentBundle(7)));
    EXPECT_FALSE(test::run(service.computeStoredContentBundleByteHash(7)));
    EXPECT_FALSE(test::run(service.readStoredTextEntry({QStringLiteral("1_lecture.txt")}, 7)));
    // Unlike the four queries above, these two calls cannot do their work without a bundle, so the
    // same absence has to surface as an error that names the version.
    EXPECT_EQ(errorOf([&] { test::run(service.materializeStoredContentBundle(QStringLiteral("c"), 7)); }),
              QStringLiteral("Cached course artifacts are missing for course version 7."));
    EXPECT_EQ(errorOf([&] { test::run(service.prepareUploadBundle(QStringLiteral("c"), 7, Json::object())); }),
              QStringLiteral("Cached course artifacts are missing for course version 7."));

    // The folder exists by now but holds nothing, so the existence of a version's folder must not
    // be taken as a sign that the version is cached.
    EXPECT_TRUE(QFileInfo(courseDirectory(7)).isDir());
    EXPECT_TRUE(treeOf(courseDirectory(7)).isEmpty());
}

TEST(CourseArtifactCache, NonPositiveIdIsRefusedByEveryOperationAndCreatesNothing)
{
    const CourseArtifactService service;
    // The course folder and the zip are real, so the id is the only reason for a refusal, and the
    // expected message shows that it is checked ahead of the other arguments.
    const QString folder = makeSmallCourse(QStringLiteral("course"));
    const QString bundle = makeZip(QStringLiteral("download.zip"), {{QStringLiteral("contents.txt"), "1 A"},
                                                                    {QStringLiteral("1_lecture.txt"), "L"}});
    const QString sync = StandardFolders::documents() + QStringLiteral("/sync_artifacts");
    // Zero is the boundary, as 1 is the smallest id the rule allows; -3 stands for the negative
    // side.
    for (const qint64 id : {qint64(0), qint64(-3)}) {
        // The lambdas capture by reference and run within the same pass of the loop, while id is
        // still alive. The last entry calls the load step directly, without test::run, so its
        // refusal has to come out of the call itself.
        const QList<std::function<void()>> operations = {
            [&] { test::run(service.rebuildCourseArtifacts(id, folder)); },
            [&] { test::run(service.storeImportedContentBundle(bundle, id, folder)); },
            [&] { test::run(service.readCourseArtifacts(id)); },
            [&] { test::run(service.hasStoredContentBundle(id)); },
            [&] { test::run(service.computeStoredContentBundleByteHash(id)); },
            [&] { test::run(service.readStoredTextEntry({QStringLiteral("1_lecture.txt")}, id)); },
            [&] { test::run(service.materializeStoredContentBundle(QStringLiteral("c"), id)); },
            [&] { test::run(service.prepareUploadBundle(QStringLiteral("c"), id, Json::object())); },
            [&] { test::run(service.courseLoadRebuildStep()(id, folder)); },
        };
        int index = 0;
        for (const auto &operation : operations) {
            // The index counts from zero in list order, so "operation 6" in a failure message is
            // the materialize call.
            EXPECT_EQ(errorOf(operation), QStringLiteral("Course version id must be positive."))
                << "operation " << index << " id " << id;
            ++index;
        }
    }
    // Checked after both ids have gone through all the operations: a refused call may create
    // neither the cache root nor the folder that bundles are unpacked into.
    EXPECT_FALSE(QFileInfo::exists(sync));
    EXPECT_FALSE(QFileInfo::exists(downloadRoot()));
}

// Missing keys, nulls and some odd values fall back to defaults instead of failing the read. The
// line to the failing cases in the next test is fine: a string in place of the chapter list gives
// an empty list, yet a number in place of a path is an error.
TEST(CourseArtifactCache, ManifestReaderToleratesMissingAndOddValues)
{
    struct Case {
        const char *text;
        qint64 courseVersionId;
        QString folderPath;
        QList<CourseChapterArtifact> chapters;
        std::optional<QDateTime> builtAt; // nullopt: the time of reading
    };
    const QDateTime eightThirty(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC);
    // Fractions are cut, not rounded: 7.9 reads as 7 and 12.7 as 12. In the chapter list, 1 and
    // "a" are dropped because they are not objects, while {} stays as a chapter with empty texts
    // and size 0. The offset time 10:30+02:00 becomes 08:30 UTC, the unreadable "yesterday" is
    // replaced by the time of reading, and the unknown key "extra" is ignored.
    const Case cases[] = {
        {"{}", 0, {}, {}, std::nullopt},
        {R"({"course_version_id": null, "folder_path": null, "chapters": null, "built_at": null})", 0, {}, {},
         std::nullopt},
        {R"({"course_version_id": 7.9, "folder_path": "/c", "chapters": "x", "built_at": "2024-05-01T10:30:00+02:00"})",
         7, QStringLiteral("/c"), {}, eightThirty},
        {R"({"chapters": [1, "a", {"chapter_key": "3", "size_bytes": 12.7}, {}], "built_at": "yesterday"})", 0, {},
         {{QStringLiteral("3"), QString(), 12}, {QString(), QString(), 0}}, std::nullopt},
        {R"({"built_at": "2024-05-01T08:30:00.000Z", "extra": [1]})", 0, {}, {}, eightThirty},
    };
    const CourseArtifactService service;
    // The manifest is written by hand where the service looks for it, with no bundle beside it, so
    // only the parsing is under test.
    const QString manifestPath = courseDirectory(5) + QStringLiteral("/manifest.json");
    for (const Case &c : cases) {
        writeBytes(manifestPath, c.text);
        // Taken on both sides of the read, so that a built_at filled in with the current time can
        // be checked as a range, since its exact value cannot be known.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        std::optional<CourseArtifactManifest> manifest;
        // If the read fails, errorOf catches the error and manifest stays empty; the assertion
        // below then stops the test and prints the message.
        const QString error = errorOf([&] { manifest = readManifest(service, 5); });
        const QDateTime after = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(manifest) << c.text << " " << error.toStdString();
        EXPECT_EQ(manifest->courseVersionId, c.courseVersionId) << c.text;
        EXPECT_EQ(manifest->folderPath, c.folderPath) << c.text;
        // None of the cases sets content_bundle_path, so this checks the default for a missing
        // key.
        EXPECT_EQ(manifest->contentBundlePath, QString()) << c.text;
        EXPECT_EQ(manifest->chapters, c.chapters) << c.text;
        // QDateTime equality compares moments, not time zones, so a local time for the same moment
        // would pass the comparison below. The UTC form needs its own check.
        EXPECT_EQ(manifest->builtAt.timeSpec(), Qt::UTC) << c.text;
        if (c.builtAt) {
            EXPECT_EQ(manifest->builtAt, *c.builtAt) << c.text;
        } else {
            EXPECT_TRUE(manifest->builtAt >= before && manifest->builtAt <= after) << c.text;
        }
    }
}

TEST(CourseArtifactCache, ManifestReaderFailsOnWrongTypesAndNonObjects)
{
    struct Case {
        QByteArray bytes;
        QString error; // empty: any error of the JSON reader
    };
    // Values of the wrong type are not converted: "7" is no id and "12" is no size, although both
    // look like numbers. Text that parses but whose root is an array or a string gets the
    // service's own message, while the cut-off "{" and the byte 0xff, which is invalid in UTF-8,
    // fail in the JSON reader.
    const Case cases[] = {
        {R"({"folder_path": 5})", {}},
        {R"({"content_bundle_path": true})", {}},
        {R"({"built_at": 1714552200})", {}},
        {R"({"course_version_id": "7"})", {}},
        {R"({"chapters": [{"size_bytes": "12"}]})", {}},
        {R"({"chapters": [{"chapter_key": 1}]})", {}},
        {R"([{"course_version_id": 1}])", QStringLiteral("Course artifact manifest is invalid.")},
        {R"("text")", QStringLiteral("Course artifact manifest is invalid.")},
        {"{", {}},
        {"{\"folder_path\": \"\xff\"}", {}},
    };
    const CourseArtifactService service;
    const QString manifestPath = courseDirectory(5) + QStringLiteral("/manifest.json");
    for (const Case &c : cases) {
        writeBytes(manifestPath, c.bytes);
        const QString error = errorOf([&] { readManifest(service, 5); });
        if (c.error.isEmpty()) {
            // errorOf gives "<no error>" when nothing was thrown. The second check keeps the two
            // kinds of failure apart, as the message for a bad root must not be used for a bad
            // field.
            EXPECT_NE(error, QStringLiteral("<no error>")) << c.bytes.constData();
            EXPECT_NE(error, QStringLiteral("Course artifact manifest is invalid.")) << c.bytes.constData();
        } else {
            EXPECT_EQ(error, c.error) << c.bytes.constData();
        }
        // Every reader goes through the manifest.
        EXPECT_EQ(errorOf([&] { test::run(service.hasStoredContentBundle(5)); }), error) << c.bytes.constData();
    }
}

TEST(CourseArtifactCache, RebuildWritesBundleChaptersInNumericOrderAndManifest)
{
    const QString folder = makeFolder(QStringLiteral("Algebra"), chapterCourse());
    const QDateTime stamp(QDate(2023, 3, 4), QTime(5, 6, 8));
    {
        // setFileTime needs an open file, and the end of the block closes it before the rebuild
        // reads it. The classic zip time field has no zone and counts in steps of two seconds, so
        // an even second such as 8 fits it exactly where 9 would not.
        QFile lecture(folder + QStringLiteral("/1_lecture.txt"));
        ASSERT_TRUE(lecture.open(QIODevice::ReadWrite));
        ASSERT_TRUE(lecture.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    const CourseArtifactService service;
    const CourseArtifactManifest manifest =
        test::run(service.rebuildCourseArtifacts(3, folder + QStringLiteral("/sub/../")));

    const QString directory = courseDirectory(3);
    EXPECT_EQ(manifest.courseVersionId, 3);
    // The rebuild was given the folder with "/sub/../" appended, so the manifest must hold the
    // cleaned path, not the text that was passed in.
    EXPECT_EQ(manifest.folderPath, folder);
    EXPECT_EQ(manifest.contentBundlePath, directory + QStringLiteral("/content_bundle.zip"));
    QStringList keys;
    for (const CourseChapterArtifact &chapter : manifest.chapters) {
        keys << chapter.chapterKey;
        EXPECT_EQ(chapter.zipPath, directory + QStringLiteral("/chapters/chapter_") + chapter.chapterKey +
                                       QStringLiteral(".zip"));
        EXPECT_EQ(chapter.sizeBytes, QFileInfo(chapter.zipPath).size());
    }
    // Chapter keys are strings but are ordered as numbers; plain text order would give 1, 10, 2.
    // The directory listing below is in text order, which is why chapter_10.zip comes before
    // chapter_2.zip there.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("10")}));
    EXPECT_EQ(treeOf(directory),
              (QStringList{QStringLiteral("chapters"), QStringLiteral("chapters/chapter_1.zip"),
                           QStringLiteral("chapters/chapter_10.zip"), QStringLiteral("chapters/chapter_2.zip"),
                           QStringLiteral("content_bundle.zip"), QStringLiteral("manifest.json")}));

    // Each chapter: the outline files and the prompts, then its points' files,
    // all in code-unit order of their paths.
    const QStringList common = {QStringLiteral("contents.txt"), QStringLiteral("context.txt"),
                                QStringLiteral("prompts/Learn.TXT")};
    // Chapter 1 takes 1_ and 1.1 files but nothing of chapter 10, so a bare prefix match on "1"
    // would break this list. In code units '.' is below '/', which is below '_', so 1.1/easy comes
    // before 1.1_easy, and both before 1_lecture. Digits sort below letters, which puts the common
    // files last.
    EXPECT_EQ(zipEntryNames(manifest.chapters[0].zipPath),
              QStringList({QStringLiteral("1.1/easy/questions.txt"), QStringLiteral("1.1_easy.txt"),
                           QStringLiteral("1.1_lecture.txt"), QStringLiteral("1_lecture.txt")}) +
                  common);
    EXPECT_EQ(zipEntryNames(manifest.chapters[1].zipPath),
              QStringList({QStringLiteral("2/lecture.txt"), QStringLiteral("2_hard.txt")}) + common);
    EXPECT_EQ(zipEntryNames(manifest.chapters[2].zipPath),
              QStringList({QStringLiteral("10.3/medium/questions.txt"), QStringLiteral("10.3_lecture.txt"),
                           QStringLiteral("10_lecture.txt")}) +
                  common);
    EXPECT_EQ(zipEntryBytes(manifest.chapters[0].zipPath, QStringLiteral("contents.txt")),
              chapterCourse().first().second);
    {
        ZipReader zip = ZipReader::openFile(manifest.chapters[0].zipPath);
        // The name list checked above already requires 1_lecture.txt, so the loop cannot pass
        // unnoticed by finding no such entry.
        for (const ZipEntryInfo &entry : zip.entries()) {
            if (entry.name == QStringLiteral("1_lecture.txt")) {
                EXPECT_EQ(entry.modified, stamp) << "entries carry their file's time";
                EXPECT_EQ(entry.method, 8);
            }
        }
    }

    // The manifest on disk: compact, keys in order, times in UTC.
    const QByteArray written = readBytes(directory + QStringLiteral("/manifest.json"));
    EXPECT_FALSE(written.contains('\n'));
    const Json json = parseJson(written);
    // Alphabetical order would put built_at first, so this fails if the keys are sorted on the way
    // to disk or back.
    EXPECT_EQ(keysOf(json), (QStringList{QStringLiteral("course_version_id"), QStringLiteral("folder_path"),
                                         QStringLiteral("content_bundle_path"), QStringLiteral("chapters"),
                                         QStringLiteral("built_at")}));
    EXPECT_EQ(keysOf(json["chapters"][0]),
              (QStringList{QStringLiteral("chapter_key"), QStringLiteral("zip_path"), QStringLiteral("size_bytes")}));
    EXPECT_TRUE(QString::fromStdString(json["built_at"].get<std::string>()).endsWith(QLatin1Char('Z')));

    const std::optional<CourseArtifactManifest> read = readManifest(service, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->chapters, manifest.chapters);
    // Compared in milliseconds, so a built_at written in whole seconds would fail: a build at
    // 08:30:00.250 would come back 250 ms early.
    EXPECT_EQ(read->builtAt.toMSecsSinceEpoch(), manifest.builtAt.toMSecsSinceEpoch());

    // The stored content bundle serves the readers.
    EXPECT_TRUE(test::run(service.hasStoredContentBundle(3)));
    // The hash covers the raw bytes of the zip file, not its unpacked content, so packing the same
    // files differently would change it.
    EXPECT_EQ(test::run(service.computeStoredContentBundleByteHash(3)),
              sha256Hex(readBytes(manifest.contentBundlePath)));
    // The names are alternatives. Chapter 2 keeps its lecture as 2/lecture.txt and has no
    // 2_lecture.txt, so the first name misses and the second supplies the text.
    EXPECT_EQ(test::run(service.readStoredTextEntry({QStringLiteral("2_lecture.txt"), QStringLiteral("2/lecture.txt")}, 3)),
              QStringLiteral("lecture 2"));
    EXPECT_FALSE(test::run(service.readStoredTextEntry({QStringLiteral("notes.txt")}, 3)));
    EXPECT_FALSE(zipEntryNames(manifest.contentBundlePath).contains(QStringLiteral("prompts/readme.md")));
}

TEST(CourseArtifactCache, FailedRebuildLeavesTheCacheAbsent)
{
    const QString folder = makeSmallCourse(QStringLiteral("course"));
    const CourseArtifactService service;
    test::run(service.rebuildCourseArtifacts(4, folder));
    ASSERT_TRUE(test::run(service.hasStoredContentBundle(4)));

    // A missing folder is found before anything is touched.
    EXPECT_EQ(errorOf([&] { test::run(service.rebuildCourseArtifacts(4, testRoot() + QStringLiteral("/gone/."))); }),
              QStringLiteral("Course folder not found: ") + testRoot() + QStringLiteral("/gone"));
    // The refused call was given "/gone/." and reported "/gone", so the path is cleaned before it
    // is reported. The cache built earlier must still answer.
    EXPECT_TRUE(test::run(service.hasStoredContentBundle(4)));

    // A course that no longer builds: the old cache is gone, not half kept.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/1_lecture.txt")));
    // The folder itself still exists, so the rebuild gets past the folder check and fails on the
    // missing lecture, by which time the old artifacts have been dropped.
    EXPECT_EQ(errorOf([&] { test::run(service.rebuildCourseArtifacts(4, folder)); }),
              QStringLiteral("Missing file: ") + folder + QStringLiteral("/1_lecture.txt"));
    // With the manifest gone, the version reads just like one that was never cached: empty results
    // and no error, even for 1_easy.txt.
    EXPECT_FALSE(readManifest(service, 4));
    EXPECT_FALSE(test::run(service.hasStoredContentBundle(4)));
    EXPECT_FALSE(test::run(service.readStoredTextEntry({QStringLiteral("1_easy.txt")}, 4)));
    EXPECT_TRUE(treeOf(courseDirectory(4)).isEmpty());
    // No temporary bundle is left behind either.
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_*")}, QDir::Files).isEmpty());
}

TEST(CourseArtifactCache, StoredDownloadReplacesTheCacheAndKeepsTheGivenFile)
{
    const CourseArtifactService service;
    const QString folder = makeSmallCourse(QStringLiteral("course"));
    // Fills the cache with a full rebuild and runs the upload step on it, so that the listing
    // after the store can show that nothing from either remains.
    test::run(service.rebuildCourseArtifacts(6, folder));
    test::run(service.prepareUploadBundle(QStringLiteral("c"), 6, Json::object()));
    // The outline folder has no lecture file, while the download has one. The lecture text read
    // back later can therefore only come from the downloaded zip.
    const QString outline = makeFolder(QStringLiteral("outline"), {{QStringLiteral("contents.txt"), "1 A\n"}});
    const QString download = makeZip(QStringLiteral("download.zip"), {{QStringLiteral("Algebra/contents.txt"), "1 A\n"},
                                                                      {QStringLiteral("Algebra/1_lecture.txt"), "L"}});

    // Checks first: nothing is touched when the folder or the file is missing.
    EXPECT_EQ(errorOf([&] { test::run(service.storeImportedContentBundle(download, 6, outline + QStringLiteral("x"))); }),
              QStringLiteral("Course folder not found: ") + outline + QStringLiteral("x"));
    EXPECT_EQ(errorOf([&] { test::run(service.storeImportedContentBundle(download + QStringLiteral("x"), 6, outline)); }),
              QStringLiteral("Bundle file not found: ") + download + QStringLiteral("x"));
    // The one chapter of the rebuilt course is still listed, so both refused calls left the old
    // manifest in place.
    EXPECT_EQ(readManifest(service, 6)->chapters.size(), 1);

    const CourseArtifactManifest manifest = test::run(service.storeImportedContentBundle(download, 6, outline));
    EXPECT_TRUE(QFileInfo(download).isFile());
    EXPECT_EQ(manifest.folderPath, outline);
    // Storing a download makes no chapter zips, so the list is empty and the old chapters folder
    // must disappear with the rest of the previous cache.
    EXPECT_TRUE(manifest.chapters.isEmpty());
    // The bundle is a byte-for-byte copy and is not repacked, which is also why its hash below
    // equals that of the download. The given file stays where it was.
    EXPECT_EQ(readBytes(manifest.contentBundlePath), readBytes(download));
    EXPECT_EQ(treeOf(courseDirectory(6)),
              (QStringList{QStringLiteral("content_bundle.zip"), QStringLiteral("manifest.json")}));
    // An empty chapter list must be written as [], not as null or left out.
    EXPECT_TRUE(parseJson(readBytes(courseDirectory(6) + QStringLiteral("/manifest.json")))["chapters"].is_array());
    // The zip holds the file as Algebra/1_lecture.txt, yet the bare name finds it, so lookups see
    // past the single top folder of a download.
    EXPECT_EQ(test::run(service.readStoredTextEntry({QStringLiteral("1_lecture.txt")}, 6)), QStringLiteral("L"));
    EXPECT_EQ(test::run(service.computeStoredContentBundleByteHash(6)), sha256Hex(readBytes(download)));
}

TEST(CourseArtifactCache, MaterializeUnpacksTheStoredBundleIntoAFreshFolder)
{
    const CourseArtifactService service;
    const QString outline = makeFolder(QStringLiteral("outline"), {{QStringLiteral("contents.txt"), "1 A\n"}});
    const QString download = makeZip(QStringLiteral("download.zip"), {{QStringLiteral("Algebra/contents.txt"), "1 A\n"},
                                                                      {QStringLiteral("Algebra/1_lecture.txt"), "L"}});
    const CourseArtifactManifest manifest = test::run(service.storeImportedContentBundle(download, 8, outline));

    const QString first = test::run(service.materializeStoredContentBundle(QStringLiteral("Algebra 1"), 8));
    const QString second = test::run(service.materializeStoredContentBundle(QStringLiteral("Algebra 1"), 8));
    // Each call unpacks into a folder of its own, even for the same name and version, so one
    // caller's changes cannot reach another's copy.
    EXPECT_NE(first, second);
    // The space in "Algebra 1" becomes an underscore, and a further part follows the name to keep
    // the folders distinct.
    EXPECT_TRUE(first.startsWith(downloadRoot() + QStringLiteral("/Algebra_1_")));
    // The top folder Algebra is stripped while unpacking, so the lecture lies directly in the
    // returned folder.
    EXPECT_EQ(readBytes(first + QStringLiteral("/1_lecture.txt")), "L");
    EXPECT_EQ(treeOf(courseDirectory(8)),
              (QStringList{QStringLiteral("content_bundle.zip"), QStringLiteral("manifest.json")}));

    // Only the bundle is removed and the manifest stays. Materialize then reports the path of the
    // missing file, a different message from the one for a version with no manifest, while the
    // three queries below treat this state as plain absence.
    ASSERT_TRUE(QFile::remove(manifest.contentBundlePath));
    EXPECT_EQ(errorOf([&] { test::run(service.materializeStoredContentBundle(QStringLiteral("c"), 8)); }),
              QStringLiteral("Cached course content bundle is missing: ") + manifest.contentBundlePath);
    EXPECT_FALSE(test::run(service.hasStoredContentBundle(8)));
    EXPECT_FALSE(test::run(service.computeStoredContentBundleByteHash(8)));
    EXPECT_FALSE(test::run(service.readStoredTextEntry({QStringLiteral("1_lecture.txt")}, 8)));
}

TEST(CourseArtifactCache, ServesAsTheStoredTextReader)
{
    const CourseArtifactService service;
    test::run(service.rebuildCourseArtifacts(2, makeSmallCourse(QStringLiteral("course"), "the lecture")));
    // Calls go through the base interface, so code that only needs stored text can take the
    // service as a StoredCourseTextReader. The lookup of alternative names and the empty result
    // for the uncached version 9 must work the same this way.
    const StoredCourseTextReader &reader = service;
    EXPECT_EQ(test::run(reader.readStoredTextEntry({QStringLiteral("1/lecture.txt"), QStringLiteral("1_lecture.txt")}, 2)),
              QStringLiteral("the lecture"));
    EXPECT_FALSE(test::run(reader.readStoredTextEntry({QStringLiteral("1_lecture.txt")}, 9)));
}
