/*
 * Checks the comparison of a course folder with a bundle, which counts the knowledge points added,
 * deleted and updated. Points are matched by id, and a matched point counts as updated when its
 * title, lecture or questions differ. The cases start from one small course and change a copy of
 * its file table, so each count can be traced to a known edit. The last case pins the errors: the
 * folder is checked before the bundle, and a fault in either raises an exception instead of giving
 * a summary.
 */
#include "services/course/course_bundle_service.h"

#include "bundle_test_support.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;

namespace {

// The base course has points 1, 1.1 and 1.2. It mixes flat and nested files and uses CR LF line
// ends in the outline and one lecture, so a case can vary layout or line ends without changing the
// content.
const FileList kCourse = {
    {QStringLiteral("contents.txt"), "1 Numbers\r\n1.1 Counting\r\n1.2 Adding\r\n"},
    {QStringLiteral("1_lecture.txt"), "Numbers\r\nare fun\r\n"},
    {QStringLiteral("1_easy.txt"), "1+1?"},
    {QStringLiteral("1.1/lecture.txt"), "Counting"},
    {QStringLiteral("1.1/hard/questions.txt"), "count to 100"},
    {QStringLiteral("1.2_lecture.txt"), "Adding"},
    {QStringLiteral("prompts/learn.txt"), "prompt"},
};

// Works on its own copy of the table and changes the first entry with the given path. Bytes
// replace the content, a new path renames the entry, and with neither the entry is removed. A path
// that is not in the table is appended, so editing "2_lecture.txt" adds that file; newPath is
// ignored in that case.
FileList edited(FileList files, const QString &path, const std::optional<QByteArray> &bytes,
                const QString &newPath = QString())
{
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (files[i].first == path) {
            if (!bytes && newPath.isEmpty()) {
                files.removeAt(i);
                return files;
            }
            if (!newPath.isEmpty()) {
                files[i].first = newPath;
            }
            if (bytes) {
                files[i].second = *bytes;
            }
            return files;
        }
    }
    files.append({path, bytes.value_or(QByteArray())});
    return files;
}

// The cases fill this by position, so the order of the fields matters: {1, 1, 0} means one added,
// one deleted and none updated.
struct Counts {
    int added;
    int deleted;
    int updated;
};

} // namespace

TEST(CourseBundleDiff, CountsKnowledgePointsAddedDeletedAndUpdated)
{
    CourseBundleService service;
    const QString original = makeFolder(QStringLiteral("original"), kCourse);
    // The bundle is built once from the unedited course and serves as the old side of each
    // comparison, so the cases do not build on one another.
    const QString bundle = test::run(service.createBundleFromFolder(original));

    // Moving a lecture to the nested layout changes nothing, but moving a question file counts as
    // an update, as does adding one. Renumbering 1.2 to 1.3 is one deletion and one addition, not
    // an update, because the id is what identifies a point. In nested edited() calls the inner
    // edit is applied first.
    const struct {
        const char *what;
        FileList files;
        Counts expected;
    } cases[] = {
        {"the folder the bundle was built from", kCourse, {0, 0, 0}},
        {"lecture line ends CR LF to LF", edited(kCourse, QStringLiteral("1_lecture.txt"), QByteArray("Numbers\nare fun\n")),
         {0, 0, 0}},
        {"outline with LF and trailing spaces",
         edited(kCourse, QStringLiteral("contents.txt"), QByteArray("1 Numbers   \n1.1 Counting\t\n1.2 Adding\n")),
         {0, 0, 0}},
        {"lecture moved to the nested layout",
         edited(kCourse, QStringLiteral("1_lecture.txt"), std::nullopt, QStringLiteral("1/lecture.txt")), {0, 0, 0}},
        {"prompts and stray files", edited(edited(kCourse, QStringLiteral("prompts/learn.txt"), QByteArray("new prompt")),
                                           QStringLiteral("notes.txt"), QByteArray("notes")),
         {0, 0, 0}},
        {"question moved to the nested layout",
         edited(kCourse, QStringLiteral("1_easy.txt"), std::nullopt, QStringLiteral("1/easy/questions.txt")), {0, 0, 1}},
        {"question text changed", edited(kCourse, QStringLiteral("1.1/hard/questions.txt"), QByteArray("count to 10")),
         {0, 0, 1}},
        {"question added", edited(kCourse, QStringLiteral("1.2_medium.txt"), QByteArray("2+2?")), {0, 0, 1}},
        {"title changed", edited(kCourse, QStringLiteral("contents.txt"), QByteArray("1 Numbers\n1.1 Counting up\n1.2 Adding\n")),
         {0, 0, 1}},
        {"lecture changed", edited(kCourse, QStringLiteral("1.2_lecture.txt"), QByteArray("Adding up")), {0, 0, 1}},
        {"renumbered point",
         edited(edited(kCourse, QStringLiteral("contents.txt"), QByteArray("1 Numbers\n1.1 Counting\n1.3 Adding\n")),
                QStringLiteral("1.2_lecture.txt"), std::nullopt, QStringLiteral("1.3_lecture.txt")),
         {1, 1, 0}},
        {"new point", edited(edited(kCourse, QStringLiteral("contents.txt"), QByteArray("1 Numbers\n1.1 Counting\n1.2 Adding\n2 Shapes\n")),
                             QStringLiteral("2_lecture.txt"), QByteArray("Shapes")),
         {1, 0, 0}},
    };
    int index = 0;
    for (const auto &c : cases) {
        const QString folder = makeFolder(QStringLiteral("variant%1").arg(index++), c.files);
        // The bundle is the old side and the folder the new one: point 2, present only in the
        // folder, counts as added. Swapping the roles would turn it into a deletion.
        const CourseKpDiffSummary summary = test::run(service.compareCourseFolderWithBundle(bundle, folder));
        EXPECT_EQ(summary.addedCount, c.expected.added) << c.what;
        EXPECT_EQ(summary.deletedCount, c.expected.deleted) << c.what;
        EXPECT_EQ(summary.updatedCount, c.expected.updated) << c.what;
    }
}

// Compares the same course packed under an "Algebra/" root, with metadata beside it and a
// different prompt, and expects no difference.
TEST(CourseBundleDiff, BundleRootAndMetadataPlayNoPart)
{
    FileList rooted;
    for (const auto &[path, bytes] : kCourse) {
        // The prompt is left out here and added below with other text, so the bundle and the
        // folder really do disagree about it.
        if (!path.startsWith(QLatin1String("prompts/"))) {
            rooted.append({QStringLiteral("Algebra/") + path, bytes});
        }
    }
    // This entry lies outside "Algebra/", so the zip has two top folders. The course root is still
    // found, which means metadata has to be set aside before the root is worked out.
    rooted.append({QStringLiteral("_corvida/prompt_bundle.json"), R"({"schema":"corvida_prompt_bundle_v1"})"});
    rooted.append({QStringLiteral("Algebra/prompts/learn.txt"), "another prompt"});
    const QString bundle = makeZip(QStringLiteral("rooted.zip"), rooted);
    const QString folder = makeFolder(QStringLiteral("course"), kCourse);
    CourseBundleService service;
    const CourseKpDiffSummary summary = test::run(service.compareCourseFolderWithBundle(bundle, folder));
    EXPECT_EQ(summary.addedCount + summary.deletedCount + summary.updatedCount, 0);
}

TEST(CourseBundleDiff, ReportsFolderFailuresFirstThenBundleFailures)
{
    CourseBundleService service;
    const QString folder = makeFolder(QStringLiteral("course"), kCourse);
    const QString missingBundle = pathIn(QStringLiteral("missing.zip"));
    const QString badFolder = makeFolder(QStringLiteral("bad"), edited(kCourse, QStringLiteral("contents.txt"),
                                                                       QByteArray("1 Numbers\nChapter two\n")));
    // Both inputs are bad here, and the outline error of the folder wins. The next check pairs the
    // same missing bundle with a good folder, which lets the bundle error through.
    EXPECT_EQ(errorOf([&] { test::run(service.compareCourseFolderWithBundle(missingBundle, badFolder)); }),
              QStringLiteral("contents.txt: invalid line \"Chapter two\"."));
    EXPECT_EQ(errorOf([&] { test::run(service.compareCourseFolderWithBundle(missingBundle, folder)); }),
              QStringLiteral("Bundle file not found: ") + missingBundle);

    // Wording depends on the fault: a duplicate id is reported with the full entry name, including
    // the "Algebra/" root, while a missing parent speaks of the bundle contents. A zip with
    // nothing but metadata has its own message and is not reported as lacking an outline. A name
    // that climbs out with "../" is refused even though its content would be a valid outline.
    const struct {
        const char *what;
        FileList entries;
        const char *expected;
    } cases[] = {
        {"no lecture entry", {{QStringLiteral("Algebra/contents.txt"), "1 A\n1.1 B"}, {QStringLiteral("Algebra/1_lecture.txt"), "L"}},
         "Bundle is missing lecture file for id \"1.1\"."},
        {"missing parent", {{QStringLiteral("contents.txt"), "2.1 A"}, {QStringLiteral("2.1_lecture.txt"), "L"}},
         "Bundle contents has missing parent id \"2\"."},
        {"duplicate id", {{QStringLiteral("Algebra/context.txt"), "1 A\n1 B"}, {QStringLiteral("Algebra/1_lecture.txt"), "L"}},
         "Algebra/context.txt: duplicate id \"1\"."},
        {"no knowledge point", {{QStringLiteral("contents.txt"), "Intro"}}, "Bundle contents has no skill nodes."},
        {"only metadata", {{QStringLiteral("_corvida/prompt_bundle.json"), "{}"}},
         "Bundle is empty or contains only metadata files."},
        {"no outline", {{QStringLiteral("1_lecture.txt"), "L"}}, "Bundle is missing contents.txt or context.txt."},
        {"unsafe name", {{QStringLiteral("../contents.txt"), "1 A"}}, "Bundle contains invalid path: ../contents.txt"},
    };
    int index = 0;
    for (const auto &c : cases) {
        // The folder used in the comparison is the good one, so the errors can come only from the
        // bundle.
        const QString bundle = makeZip(QStringLiteral("bundle%1.zip").arg(index++), c.entries);
        EXPECT_EQ(errorOf([&] { test::run(service.compareCourseFolderWithBundle(bundle, folder)); }),
                  QString::fromUtf8(c.expected))
            << c.what;
    }
}
