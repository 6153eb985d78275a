/*
 * Checks how a course folder is turned into an outline file, a lecture file and question files,
 * and how an outline is read and refused. The layout is built in three ways: from a listing of a
 * real folder, from a predicate that says which relative paths exist, and without a listing. Tests
 * on real folders create the files first and the layout afterwards, because a listed layout
 * answers from what it saw when it was built. Errors of the validated read are compared as whole
 * messages, so their wording is part of what is fixed here.
 */
#include "services/course/course_folder_layout.h"

#include "bundle_test_support.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace corvida {
namespace {

using test::bundles::FileList;
using test::bundles::makeFolder;

// One folder and the answers expected for it. An empty optional means that no such file is found,
// and the order of the questions counts because lists are compared item by item.
struct LayoutCase {
    const char *name;
    FileList files;
    QStringList folders; // made empty, to show a folder is not a file
    std::optional<QString> outline;
    std::optional<QString> lecture; // of id "1"
    QStringList questions;          // of id "1"
};

TEST(CourseFolderLayout, PicksThePreferredFilePresentOnDisk)
{
    // One byte is enough for every file, since these cases look at names and never at content.
    const QByteArray x("x");
    const QList<LayoutCase> cases = {
        {"nothing", {}, {}, std::nullopt, std::nullopt, {}},
        {"contents before context",
         {{"contents.txt", x}, {"context.txt", x}, {"1_lecture.txt", x}, {"1/lecture.txt", x}},
         {},
         QStringLiteral("contents.txt"),
         QStringLiteral("1_lecture.txt"),
         {}},
        {"legacy outline and nested lecture",
         {{"context.txt", x}, {"1/lecture.txt", x}},
         {},
         QStringLiteral("context.txt"),
         QStringLiteral("1/lecture.txt"),
         {}},
        {"folders named like files do not count",
         {{"1/lecture.txt", x}},
         {"contents.txt", "1_lecture.txt", "1_easy.txt"},
         std::nullopt,
         QStringLiteral("1/lecture.txt"),
         {}},
        {"questions by level, flat before nested, other ids left out",
         {{"1/hard/questions.txt", x},
          {"1_hard.txt", x},
          {"1_easy.txt", x},
          {"1/medium/questions.txt", x},
          {"11_easy.txt", x},
          {"1_extra.txt", x}},
         {},
         std::nullopt,
         std::nullopt,
         {"1_easy.txt", "1/medium/questions.txt", "1_hard.txt", "1/hard/questions.txt"}},
    };
    // The running number gives each case its own folder, so files of an earlier case cannot
    // satisfy a later one.
    int index = 0;
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = makeFolder(QStringLiteral("course%1").arg(index++), c.files);
        for (const QString &sub : c.folders) {
            // The empty folders have to exist before the layout is built, or its listing would not
            // contain them and the case would prove nothing.
            QDir(folder).mkpath(sub);
        }
        const CourseFolderLayout layout(folder);
        EXPECT_EQ(layout.outlineFile(), c.outline);
        EXPECT_EQ(layout.lectureFile(QStringLiteral("1")), c.lecture);
        // In the last case "11_easy.txt" starts with the same digit but belongs to id "11", and
        // "1_extra.txt" names no known level. Both must stay out. At the hard level the flat
        // "1_hard.txt" comes before "1/hard/questions.txt", and both are returned, unlike
        // lectures, where one file wins.
        EXPECT_EQ(layout.questionFiles(QStringLiteral("1")), c.questions);
    }
}

// With a predicate no disk is needed: the root is just a prefix for paths and messages.
TEST(CourseFolderLayout, AnswersFromGivenFilesBelowARoot)
{
    const QSet<QString> entries{QStringLiteral("course/context.txt"), QStringLiteral("course/2/lecture.txt"),
                                QStringLiteral("course/2_medium.txt")};
    // The predicate gets paths relative to the root, so it puts "course/" back before the lookup.
    // It holds the set by reference, so the set must outlive the layout.
    const CourseFolderLayout layout(QStringLiteral("course"), [&entries](const QString &relative) {
        return entries.contains(QStringLiteral("course/") + relative);
    });
    EXPECT_EQ(layout.outlineFile(), QStringLiteral("context.txt"));
    EXPECT_EQ(layout.lectureFile(QStringLiteral("2")), QStringLiteral("2/lecture.txt"));
    EXPECT_EQ(layout.questionFiles(QStringLiteral("2")), QStringList{QStringLiteral("2_medium.txt")});
    EXPECT_EQ(layout.filePath(QStringLiteral("2/lecture.txt")), QStringLiteral("course/2/lecture.txt"));
    // The message can be asked for at any time. It names both outline files under the root, even
    // here where context.txt exists.
    EXPECT_EQ(layout.missingOutlineMessage(), QStringLiteral("Missing file: course/contents.txt (or course/context.txt)"));
}

TEST(CourseFolderLayout, ListsEachFolderOnceAndAnswersFromThatListing)
{
    const QString folder = makeFolder(QStringLiteral("listed"), {{"contents.txt", "1 A\n"},
                                                                 {"1_lecture.txt", "lecture"},
                                                                 {"prompts/a.txt", "p"},
                                                                 {"prompts/.hidden/b.txt", "p"},
                                                                 {"prompts/notes.md", "n"}});
    // The first argument is the target and the second is the link that gets created.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/1_lecture.txt"), folder + QStringLiteral("/prompts/link.txt")));
    // If links to folders were followed, "b.txt" would turn up a second time below
    // "prompts/linked".
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/prompts/.hidden"), folder + QStringLiteral("/prompts/linked")));
    // Setting the mode by hand makes the check below independent of the umask of the process.
    ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/1_lecture.txt"), QFile::ReadOwner | QFile::WriteOwner));
    const CourseFolderLayout layout(folder);

    // A link to a file is a file; the files below a folder leave links out.
    EXPECT_TRUE(layout.hasFile(QStringLiteral("prompts/link.txt")));
    // The expected order is plain text order: "." sorts before "a", so the hidden folder comes
    // first. Hidden folders and files of other types are included.
    EXPECT_EQ(layout.filesBelow(QStringLiteral("prompts")),
              (QStringList{QStringLiteral("prompts/.hidden/b.txt"), QStringLiteral("prompts/a.txt"),
                           QStringLiteral("prompts/notes.md")}));
    const std::optional<FileStatus> lecture = layout.fileStatus(QStringLiteral("1_lecture.txt"));
    ASSERT_TRUE(lecture.has_value());
    const QFileInfo info(folder + QStringLiteral("/1_lecture.txt"));
    // The content "lecture" is 7 bytes long.
    EXPECT_EQ(lecture->size, 7);
    // The value is a Unix mode in octal, read and write for the owner, and not the numeric value
    // of the Qt permission flags.
    EXPECT_EQ(lecture->permissions, 0600u);
    EXPECT_EQ(lecture->modifiedMsecs, info.lastModified().toMSecsSinceEpoch());
    // A folder has no file status, although it is in the listing's tree.
    EXPECT_FALSE(layout.fileStatus(QStringLiteral("prompts")).has_value());

    // Later changes stay unseen by this layout; a new one sees them.
    test::writeBytes(folder + QStringLiteral("/2_lecture.txt"), "new");
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/contents.txt")));
    EXPECT_EQ(layout.lectureFile(QStringLiteral("2")), std::nullopt);
    // The removed outline is still reported, so a name from a listed layout does not promise that
    // the file can still be opened.
    EXPECT_EQ(layout.outlineFile(), QStringLiteral("contents.txt"));
    const CourseFolderLayout fresh(folder);
    EXPECT_EQ(fresh.lectureFile(QStringLiteral("2")), QStringLiteral("2_lecture.txt"));
    EXPECT_EQ(fresh.outlineFile(), std::nullopt);
    // The file was there before this object was made, so this checks the answer and not the moment
    // at which the disk is read.
    EXPECT_TRUE(CourseFolderLayout::withoutListing(folder).hasFile(QStringLiteral("2_lecture.txt")));
}

struct OutlineErrorCase {
    const char *name;
    FileList files;
    QString message; // "%1" is the folder
};

TEST(CourseFolderLayout, ValidatedOutlineReadRefusesEveryFault)
{
    // Each outline has one fault. In the last one "2.1" needs a parent "2", which no line defines.
    const QList<OutlineErrorCase> cases = {
        {"missing", {}, QStringLiteral("Missing file: %1/contents.txt (or %1/context.txt)")},
        {"no nodes", {{"contents.txt", "\n  \n"}}, QStringLiteral("contents.txt: no nodes found.")},
        {"invalid line", {{"context.txt", "1 A\nnot a point\n"}}, QStringLiteral("context.txt: invalid line \"not a point\".")},
        {"duplicate id", {{"contents.txt", "1 A\n1 B\n"}}, QStringLiteral("contents.txt: duplicate id \"1\".")},
        {"missing parent", {{"contents.txt", "1 A\n2.1 (B)\n"}}, QStringLiteral("contents.txt: missing parent id \"2\".")},
    };
    int index = 0;
    for (const OutlineErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = makeFolder(QStringLiteral("outline%1").arg(index++), c.files);
        try {
            readValidatedOutline(CourseFolderLayout(folder));
            // This is reached only if nothing was thrown. ADD_FAILURE does not leave the test, so
            // the other cases still run.
            ADD_FAILURE() << "no error";
        } catch (const StateError &error) {
            // One arg() call replaces both "%1" marks of the missing-file message. Calling it on a
            // text without a mark would log a Qt warning, hence the check first.
            EXPECT_EQ(error.message(), c.message.contains(QStringLiteral("%1")) ? c.message.arg(folder) : c.message);
        }
    }
    const QString good = makeFolder(QStringLiteral("good"), {{"context.txt", "1 A\n1.1 (B)\n"}});
    const ValidatedOutline outline = readValidatedOutline(CourseFolderLayout(good));
    EXPECT_EQ(outline.fileName, QStringLiteral("context.txt"));
    // Ids keep the order of the outline, and the stored line includes the id and not just the
    // title.
    EXPECT_EQ(outline.lines.ids, (QStringList{QStringLiteral("1"), QStringLiteral("1.1")}));
    EXPECT_EQ(outline.lines.lineById.value(QStringLiteral("1.1")), QStringLiteral("1.1 (B)"));
}

} // namespace
} // namespace corvida
