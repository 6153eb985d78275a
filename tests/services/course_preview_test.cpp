/*
 * Checks what a course preview reports before anything is loaded: the cleaned folder, the name,
 * the parsed outline, and, for an existing version, which ids are kept or removed. Two entry
 * points are used, one that reads a folder and checks its lectures and one that takes the outline
 * as text and leaves lectures alone. Problems in the outline come back as a failed preview with a
 * message, while bytes that are not UTF-8 raise an exception. Existing versions are set up through
 * the fixture's load, with sessions added to give the removed ids something to count.
 */
#include "services/course/course_service.h"

#include "common/errors.h"
#include "services/course_fixture.h"

#include <gtest/gtest.h>

using namespace corvida;
using corvida::test::makeCourse;
using corvida::test::writeFile;

namespace {

// Adds a statement counter to the course fixture. It stays at zero until a test calls
// countStatements(), so set-up work done before that call is not counted.
class CoursePreview : public test::CourseServiceFixture {
protected:
    int statements = 0;

    void countStatements()
    {
        db->setStatementObserver([this](const QString &) { ++statements; });
    }
};

} // namespace

TEST_F(CoursePreview, NewCourseFolderIsReadyWithNameDepthAndParsedOutline)
{
    // The byte order mark and the CRLF line ends are there on purpose: parsing must see past them,
    // yet contentsText has to return them unchanged.
    const QString outline = QStringLiteral("\uFEFF1 Number\r\n1.1 Counting\r\n1.1.1 (Tens, ones)\r\n2 Shapes\r\n");
    const QString folder = makeCourse("Maths Year 1", outline, {"1", "1.1", "2"});
    // A nested lecture counts as present.
    writeFile(folder + "/1.1.1/lecture.txt", "nested");

    // The extra slashes and the dot must be cleaned away, as the folderPath check shows.
    const CourseLoadPreview preview = service.previewCourseLoad(std::nullopt, folder + "//./");
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    EXPECT_EQ(preview.message, "Course preview ready.");
    EXPECT_EQ(preview.folderPath, folder);
    EXPECT_EQ(preview.courseName, "Maths Year 1");
    EXPECT_EQ(preview.contentsText, outline);
    // Depth is the number of parts in the longest id, here 1.1.1.
    EXPECT_EQ(preview.depth, 3);
    EXPECT_EQ(preview.courseVersionId, std::nullopt);
    EXPECT_FALSE(preview.hasExistingData);
    EXPECT_TRUE(preview.removedEntries.isEmpty());
    EXPECT_TRUE(preview.keptIdMap.isEmpty());
    ASSERT_TRUE(preview.parseResult.has_value());
    // The first key is a bare "1", so the byte order mark did not end up in the id.
    EXPECT_EQ(preview.parseResult->nodes().keys(), QStringList({"1", "1.1", "1.1.1", "2"}));

    EXPECT_EQ(service.previewCourseLoad(std::nullopt, folder, QStringLiteral("  Own name \t")).courseName,
              "Own name");
    // An override of blanks only counts as no override, and the folder name is used again.
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, folder, QStringLiteral("   ")).courseName, "Maths Year 1");
}

// The groups come in the order invalid lines, duplicate ids, missing parents, missing lectures.
// Within one failed preview all of them are reported together, so a teacher can mend the outline
// in one go.
TEST_F(CoursePreview, ReportsEveryOutlineProblemInFixedOrder)
{
    // Only the older outline name is present: messages carry it.
    const QString outline = QStringLiteral("1 A\nChapter one\n1.1 B\n3.1 C\n# note\n1.1 B again\n4.5.6 D\n1 A again");
    // Lectures are written for all ids but 4.5.6, which gives the last line of the expected
    // message.
    const QString folder = makeCourse("messy", outline, {"1", "1.1", "3.1"}, "context.txt");
    const CourseLoadPreview preview = service.previewCourseLoad(std::nullopt, folder);
    EXPECT_FALSE(preview.ok);
    // Id 1.1 repeats earlier in the text than 1 does, yet 1 is listed first, so duplicates do not
    // follow the order of the repeats. For 4.5.6 the missing parent is the direct one, 4.5, and
    // the absent 4 is not mentioned.
    EXPECT_EQ(preview.message, QStringList({
                                   "context.txt: invalid line \"Chapter one\".",
                                   "context.txt: invalid line \"# note\".",
                                   "context.txt: duplicate id \"1\".",
                                   "context.txt: duplicate id \"1.1\".",
                                   "context.txt: missing parent id \"3\".",
                                   "context.txt: missing parent id \"4.5\".",
                                   "Missing file: " + folder + "/4.5.6_lecture.txt",
                               })
                                   .join(u'\n'));
    // A failed preview carries nothing else.
    EXPECT_FALSE(preview.folderPath || preview.courseName || preview.contentsText || preview.parseResult ||
                 preview.depth || preview.courseVersionId);
    EXPECT_FALSE(preview.hasExistingData);

    // Blank lines are skipped without a message. With no nodes left there are no lectures to look
    // for, so no missing file is reported.
    const QString empty = makeCourse("empty", "\n  \ntitle only\n", {});
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, empty).message,
              "contents.txt: no nodes found.\ncontents.txt: invalid line \"title only\".");
}

TEST_F(CoursePreview, ChoosesTheOutlineFileAndReportsMissingOnes)
{
    const QString both = makeCourse("both", "1 From contents", {"1"});
    // If this file were read as well, its text would be an invalid line and the preview would
    // fail.
    writeFile(both + "/context.txt", "garbage only");
    const auto preview = service.previewCourseLoad(std::nullopt, both);
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    EXPECT_EQ(preview.contentsText, "1 From contents");

    const QString none = test::testRoot() + "/none";
    // This folder exists but is empty, which must give another message than a folder that does not
    // exist.
    QDir().mkpath(none);
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, none).message,
              "Missing file: " + none + "/contents.txt (or " + none + "/context.txt)");

    const QString gone = test::testRoot() + "/gone";
    // The trailing slash is gone from the message, so the path is cleaned before it is checked.
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, gone + "/").message, "Folder not found: " + gone);
    // An outline file name that is a folder is no outline.
    QDir().mkpath(none + "/contents.txt");
    EXPECT_FALSE(service.previewCourseLoad(std::nullopt, none).ok);
}

TEST_F(CoursePreview, MissingLecturesAreListedOrSummarised)
{
    // Three ids with three amounts of missing lectures: one missing is named by its flat file
    // name, and all missing become a single summary line.
    const QString outline = "1 A\n1.1 B\n2 C";
    const QString oneMissing = makeCourse("one-missing", outline, {"1", "2"});
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, oneMissing).message,
              "Missing file: " + oneMissing + "/1.1_lecture.txt");

    const QString allMissing = makeCourse("all-missing", outline, {});
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, allMissing).message,
              "Course folder is missing all lecture files: " + allMissing);

    // The outline and the lack of lectures are the same as in the case above. Only the path
    // differs, so the path is what selects this message.
    const QString scaffold = makeCourse("downloaded_courses/course_7", outline, {});
    EXPECT_EQ(service.previewCourseLoad(std::nullopt, scaffold).message,
              "Course folder is not a reloadable source folder: " + scaffold +
                  ". This synced scaffold only contains contents.txt. Choose the original local course folder.");

    // The preview from text never looks for lectures, whatever the folder.
    const auto fromText = service.previewCourseLoadFromContents(outline, std::nullopt, std::nullopt, "");
    ASSERT_TRUE(fromText.ok) << fromText.message.toStdString();
    // An empty folder becomes "." and is not an error.
    EXPECT_EQ(fromText.folderPath, ".");
    // Messages name contents.txt even though the text came from no file.
    EXPECT_EQ(service.previewCourseLoadFromContents("oops", std::nullopt, std::nullopt, "/x").message,
              "contents.txt: no nodes found.\ncontents.txt: invalid line \"oops\".");
}

TEST_F(CoursePreview, OutlineThatIsNotUtf8Throws)
{
    const QString folder = makeCourse("latin1", "", {"1"});
    // In UTF-8 the byte e9 starts a sequence of three bytes, and the line feed after it cannot
    // continue one. The bytes are written raw because toUtf8() in makeCourse could not produce
    // them.
    writeFile(folder + "/contents.txt", "1 Caf\xe9\n");
    try {
        service.previewCourseLoad(std::nullopt, folder);
        FAIL() << "expected an exception";
    } catch (const CorvidaError &error) {
        // The error has to name the file.
        EXPECT_TRUE(error.message().contains(folder + "/contents.txt")) << error.message().toStdString();
    }
}

TEST_F(CoursePreview, ExistingVersionKeepsIdsListsRemovedOnesAndTakesStoredSubject)
{
    // The ids are chosen so that text order and number order differ: 10 against 2.
    const qint64 version =
        loadOutline("1 Number\n1.1 Counting (Y1)\n2 Shapes\n10 Extra\n2.1 (Circles)", "Stored subject");
    for (int i = 0; i < 3; ++i) {
        addSession(version, "10");
    }
    // Sessions on a kept id and on an empty key must not show up in any removed entry.
    addSession(version, "1");
    addSession(version, "");
    // This session uses key "2" in another version, to show that counts are limited to the version
    // under preview.
    addSession(loadOutline("10 Other course"), "2");
    // The extra spaces and the dot after 1.1 are differences that must not count as a changed
    // title.
    const QString folder = makeCourse("reload", "1   Number  \n1.1. Counting (Y1)\n", {"1", "1.1"});

    // The override is passed to show that it loses: with a version id the stored subject is the
    // course name.
    const auto preview = service.previewCourseLoad(version, folder, QStringLiteral("Ignored override"));
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    EXPECT_EQ(preview.courseVersionId, version);
    EXPECT_EQ(preview.courseName, "Stored subject");
    EXPECT_TRUE(preview.hasExistingData);
    // Each kept id maps to itself.
    EXPECT_EQ(preview.keptIdMap, (QMap<QString, QString>{{"1", "1"}, {"1.1", "1.1"}}));
    // Plain text order: "10" before "2".
    ASSERT_EQ(preview.removedEntries.size(), 3);
    EXPECT_EQ(preview.removedEntries[0].id, "10");
    EXPECT_EQ(preview.removedEntries[0].title, "Extra");
    EXPECT_EQ(preview.removedEntries[0].rawLine, "10 Extra");
    EXPECT_EQ(preview.removedEntries[0].sessionCount, 3);
    EXPECT_EQ(preview.removedEntries[1].id, "2");
    EXPECT_EQ(preview.removedEntries[1].sessionCount, 0); // the other course's session does not count
    EXPECT_EQ(preview.removedEntries[2].id, "2.1");
    // The brackets belong to the title and are not stripped.
    EXPECT_EQ(preview.removedEntries[2].title, "(Circles)");
    EXPECT_EQ(preview.removedEntries[2].sessionCount, 0);
}

// A changed title under a stored id blocks the preview, and every changed id is listed with its
// old and new text. Id 3 is unchanged and so does not appear. The comparison is exact, so a change
// of case alone, as in 3.2, is enough.
TEST_F(CoursePreview, ExistingIdsMayNotChangeTheirText)
{
    const qint64 version = loadOutline("3 Number\n3.1 Fractions (Y3)\n3.2 Decimals");
    const auto preview = service.previewCourseLoadFromContents("3 Number\n3.1 Fractions (Y3-4)\n3.2 decimals",
                                                               std::nullopt, version, "/c");
    EXPECT_FALSE(preview.ok);
    EXPECT_EQ(preview.message,
              "Node names are immutable for existing IDs. Delete and create new nodes to rename.\n"
              "3.1: \"Fractions (Y3)\" -> \"Fractions (Y3-4)\"\n"
              "3.2: \"Decimals\" -> \"decimals\"");
    // White space around the text is no change.
    EXPECT_TRUE(service.previewCourseLoadFromContents("3\u3000Number \n3.1.  Fractions (Y3)\t\n3.2 Decimals",
                                                      std::nullopt, version, "/c")
                    .ok);
}

TEST_F(CoursePreview, ExistingDataMeansNodesOrProgressRows)
{
    auto &versions = db->courseVersions();
    // Inserts a version row directly. A load would also store nodes, and these cases need a
    // version without any.
    const auto bare = [&](const QString &subject) {
        return versions.insert(
            {.teacherId = kTeacher, .subject = subject, .granularity = 1, .textbookText = QString()});
    };
    const qint64 empty = bare("Empty");
    const qint64 viewStateOnly = bare("View state only");
    // The key matches no outline node, yet the row alone must make hasExistingData true.
    addProgress(viewStateOnly, "__view_state__", {.litPercent = 0});

    const auto emptyPreview = service.previewCourseLoadFromContents("1 A", std::nullopt, empty, "/c");
    ASSERT_TRUE(emptyPreview.ok);
    EXPECT_FALSE(emptyPreview.hasExistingData);
    EXPECT_EQ(emptyPreview.courseName, "Empty");
    const auto viewState = service.previewCourseLoadFromContents("1 A", std::nullopt, viewStateOnly, "/c");
    ASSERT_TRUE(viewState.ok);
    EXPECT_TRUE(viewState.hasExistingData);
    // Existing data does not imply ids to keep or remove: both lists come from stored nodes, and
    // there are none.
    EXPECT_TRUE(viewState.keptIdMap.isEmpty());
    EXPECT_TRUE(viewState.removedEntries.isEmpty());
}

TEST_F(CoursePreview, UnknownVersionFailsOnlyAfterTheOutlinePasses)
{
    // Counting has to start before the first preview, or the zero below would hold whatever the
    // service did.
    countStatements();
    EXPECT_EQ(service.previewCourseLoadFromContents("junk", std::nullopt, 99, "/c").message,
              "contents.txt: no nodes found.\ncontents.txt: invalid line \"junk\".");
    // The junk outline is refused before the database is asked anything, so the unknown id 99 goes
    // unnoticed until the outline is valid.
    EXPECT_EQ(statements, 0);
    EXPECT_EQ(service.previewCourseLoadFromContents("1 A", std::nullopt, 99, "/c").message,
              "Course version not found: 99");
}

TEST_F(CoursePreview, PreviewsWriteNothing)
{
    const qint64 version = loadOutline("1 A\n2 B");
    addSession(version, "2");
    const QString folder = makeCourse("course", "1 A\n3 C", {"1", "3"});
    QStringList writes;
    // The observer is set after the set-up, since loading a course and adding a session do write.
    db->setStatementObserver([&](const QString &sql) {
        // Whatever does not start with SELECT counts as a write, so even opening a transaction
        // would fail the test.
        if (!sql.trimmed().startsWith(QStringLiteral("SELECT"), Qt::CaseInsensitive)) {
            writes.append(sql);
        }
    });
    EXPECT_TRUE(service.previewCourseLoad(version, folder).ok);
    EXPECT_TRUE(service.previewCourseLoad(std::nullopt, folder).ok);
    // A refused preview must leave the database alone too.
    EXPECT_FALSE(service.previewCourseLoadFromContents("1 Changed", std::nullopt, version, "/c").ok);
    EXPECT_TRUE(writes.isEmpty()) << writes.join(u'\n').toStdString();
}
