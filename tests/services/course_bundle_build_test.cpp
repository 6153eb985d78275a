/*
 * Checks how a course folder is packed into a zip: which files go in, in what order and with which
 * attributes, which error a bad folder gives, and what the temporary file is called. Each folder
 * is written from a table of paths and bytes, the create task is run to its end, and the zip or
 * the error text is read back. A rejected folder must leave no file in the temporary directory,
 * not even a partial zip.
 */
#include "services/course/course_bundle_service.h"

#include "bundle_test_support.h"

#include "platform/standard_folders.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;

TEST(CourseBundleBuild, PacksExactlyTheCourseFilesInCodeUnitOrder)
{
    // The two layouts are treated differently by kind. A flat lecture hides the nested one, so
    // 1/lecture.txt stays out, while flat and nested questions are both packed, as 1.2_easy.txt
    // and 1.2/easy/questions.txt show. The context.txt goes in although contents.txt is the
    // outline in use and its own text is no outline.
    const QString folder = makeFolder(QStringLiteral("Algebra 1"), {
        {QStringLiteral("contents.txt"), "1 Numbers\n1.1 (Counting)\n1.10 Tens\n1.2 Twos\n"},
        {QStringLiteral("context.txt"), "not an outline at all"},
        {QStringLiteral("1_lecture.txt"), "flat lecture"},
        {QStringLiteral("1/lecture.txt"), "nested lecture, shadowed by the flat one"},
        {QStringLiteral("1/medium/questions.txt"), "q"},
        {QStringLiteral("1.1/lecture.txt"), "nested only"},
        {QStringLiteral("1.10_lecture.txt"), "ten"},
        {QStringLiteral("1.2_lecture.txt"), "two"},
        {QStringLiteral("1.2_easy.txt"), "flat easy"},
        {QStringLiteral("1.2/easy/questions.txt"), "nested easy"},
        {QStringLiteral("1.2_hard.txt"), "hard"},
        {QStringLiteral("1.2_extra.txt"), "not a level"},
        {QStringLiteral("prompts/learn.TXT"), "learn"},
        {QStringLiteral("prompts/sub/extra.txt"), "extra"},
        {QStringLiteral("prompts/readme.md"), "md"},
        {QStringLiteral("prompts/._learn.txt"), "apple double"},
        {QStringLiteral("prompts/__MACOSX/x.txt"), "kept: only a top-level __MACOSX is metadata"},
        {QStringLiteral("__MACOSX/contents.txt"), "metadata"},
        {QStringLiteral("notes.txt"), "teacher's notes"},
    });
    // The link has a name that would qualify under prompts, but it is missing from the expected
    // entries: links are not packed, even when they point to a file inside the folder.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/notes.txt"), folder + QStringLiteral("/prompts/link.txt")));
    QFile::setPermissions(folder + QStringLiteral("/1.10_lecture.txt"), QFile::ReadOwner | QFile::WriteOwner);
    // ZIP times count in steps of two seconds, so the seconds have to be even to come back
    // unchanged: 8 is stored as 4 steps, while 7 could not be stored.
    const QDateTime stamp(QDate(2024, 3, 4), QTime(5, 6, 8));
    {
        QFile lecture(folder + QStringLiteral("/1.2_lecture.txt"));
        ASSERT_TRUE(lecture.open(QIODevice::ReadWrite));
        ASSERT_TRUE(lecture.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    CourseBundleService service;
    // The trailing "/./" must not reach the file name. The path is cleaned first, its last part is
    // "Algebra 1", and the space turns into an underscore.
    const QString bundle = test::run(service.createBundleFromFolder(folder + QStringLiteral("/./")));
    EXPECT_TRUE(bundle.startsWith(StandardFolders::temporary() + QStringLiteral("/bundle_Algebra_1_")));
    EXPECT_TRUE(bundle.endsWith(QStringLiteral(".zip")));

    ZipReader reader = ZipReader::openFile(bundle);
    QStringList names;
    for (const ZipEntryInfo &entry : reader.entries()) {
        names.append(entry.name);
        EXPECT_EQ(entry.type, ZipEntryType::File);
        EXPECT_EQ(entry.method, 8);
    }
    // Whole names are compared by character code, not by number: "." (0x2E) comes before "/"
    // (0x2F) and "_" (0x5F), so the 1.x files precede 1/medium and 1_lecture. For the same reason
    // 1.10 stands before 1.2, and 1.1/ before 1.10, as "/" is below "0" (0x30).
    EXPECT_EQ(names, (QStringList{
                         QStringLiteral("1.1/lecture.txt"),
                         QStringLiteral("1.10_lecture.txt"),
                         QStringLiteral("1.2/easy/questions.txt"),
                         QStringLiteral("1.2_easy.txt"),
                         QStringLiteral("1.2_hard.txt"),
                         QStringLiteral("1.2_lecture.txt"),
                         QStringLiteral("1/medium/questions.txt"),
                         QStringLiteral("1_lecture.txt"),
                         QStringLiteral("contents.txt"),
                         QStringLiteral("context.txt"),
                         QStringLiteral("prompts/__MACOSX/x.txt"),
                         QStringLiteral("prompts/learn.TXT"),
                         QStringLiteral("prompts/sub/extra.txt"),
                     }));
    // The indexes follow the list above: 7 is the flat 1_lecture.txt, 1 is the file limited to its
    // owner (0600), and 5 is the lecture with the set time.
    const QList<ZipEntryInfo> entries = reader.entries();
    EXPECT_EQ(reader.read(entries[7]), QByteArray("flat lecture"));
    EXPECT_EQ(entries[1].unixPermissions(), 0600u);
    EXPECT_EQ(entries[5].modified, stamp);
}

TEST(CourseBundleBuild, ReportsTheFirstFailureInCheckOrder)
{
    struct Case {
        const char *what;
        FileList files;
        const char *expected; // "%1" stands for the folder
    };
    const QList<Case> cases = {
        {"no outline", {{QStringLiteral("1_lecture.txt"), "L"}}, "Missing file: %1/contents.txt (or %1/context.txt)"},
        {"blank outline", {{QStringLiteral("contents.txt"), "\n  \n"}}, "contents.txt: no nodes found."},
        {"only unparsed lines in the older name", {{QStringLiteral("context.txt"), "Chapter one"}},
         "context.txt: no nodes found."},
        {"missing parent before an invalid line",
         {{QStringLiteral("contents.txt"), "Chapter one\n2.1 A"}, {QStringLiteral("2.1_lecture.txt"), "L"}},
         "contents.txt: missing parent id \"2\"."},
        {"invalid line", {{QStringLiteral("contents.txt"), "1 A\r\nChapter one\r\n"}, {QStringLiteral("1_lecture.txt"), "L"}},
         "contents.txt: invalid line \"Chapter one\"."},
        {"duplicate id", {{QStringLiteral("contents.txt"), "1 A\n1 B\n"}, {QStringLiteral("1_lecture.txt"), "L"}},
         "contents.txt: duplicate id \"1\"."},
        {"the first offending line decides", {{QStringLiteral("contents.txt"), "1 A\n# notes\n1 B\n"}},
         "contents.txt: invalid line \"# notes\"."},
        {"outline errors before lecture errors", {{QStringLiteral("context.txt"), "1 A\n1 B\n"}},
         "context.txt: duplicate id \"1\"."},
        {"missing lecture names the flat file",
         {{QStringLiteral("contents.txt"), "1 A\n1.1 B\n"}, {QStringLiteral("1/lecture.txt"), "L"}},
         "Missing file: %1/1.1_lecture.txt"},
        {"contents.txt wins over context.txt",
         {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("context.txt"), "1 A\n2 B"}},
         "Missing file: %1/1_lecture.txt"},
    };
    CourseBundleService service;
    int index = 0;
    for (const Case &c : cases) {
        const QString folder = makeFolder(QStringLiteral("case%1").arg(index++), c.files);
        QString expected = QString::fromUtf8(c.expected);
        // QString::arg warns when there is no placeholder to fill, so it is called only where one
        // exists. It replaces both "%1" marks of the first case in one call.
        if (expected.contains(QLatin1String("%1"))) {
            expected = expected.arg(folder);
        }
        EXPECT_EQ(errorOf([&] { test::run(service.createBundleFromFolder(folder)); }), expected) << c.what;
    }
    // The path in the message is the cleaned one: "gone/./x/.." comes down to "gone".
    EXPECT_EQ(errorOf([&] { test::run(service.createBundleFromFolder(pathIn(QStringLiteral("gone/./x/..")))); }),
              QStringLiteral("Course folder not found: ") + pathIn(QStringLiteral("gone")));
    // Nothing was written for any of them.
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList(QDir::Files).isEmpty());
}

TEST(CourseBundleBuild, TemporaryPathsAreSanitisedAndNeverRepeat)
{
    CourseBundleService service;
    // A run of unsuitable characters becomes one underscore: the two characters of "数学" give "_",
    // and the six of "../../" give the "_" in "_etc". Outer spaces are trimmed instead of
    // replaced, and a name with nothing left falls back to "course".
    const struct {
        QString name;
        QString sanitized;
    } cases[] = {
        {QString(), QStringLiteral("course")},
        {QStringLiteral("   "), QStringLiteral("course")},
        {QStringLiteral("数学"), QStringLiteral("_")},
        {QStringLiteral("Maths 7/A"), QStringLiteral("Maths_7_A")},
        {QStringLiteral(" a-b_c "), QStringLiteral("a-b_c")},
        {QStringLiteral("../../etc"), QStringLiteral("_etc")},
    };
    for (const auto &c : cases) {
        const QString path = service.createTempBundlePath(c.name);
        // Both inserted parts are escaped because a directory path can contain characters with a
        // meaning in a pattern, such as a dot.
        const QRegularExpression shape(QStringLiteral("^%1/bundle_%2_(\\d+)\\.zip$")
                                           .arg(QRegularExpression::escape(StandardFolders::temporary()),
                                                QRegularExpression::escape(c.sanitized)));
        EXPECT_TRUE(shape.match(path).hasMatch()) << path.toStdString();
    }
    QSet<QString> seen;
    // Many of these calls can fall into the same clock tick, so a suffix taken from the time alone
    // would repeat. The set drops duplicates, which makes its size the number of distinct paths.
    for (int i = 0; i < 200; ++i) {
        seen.insert(service.createTempBundlePath(QStringLiteral("same")));
    }
    EXPECT_EQ(seen.size(), 200);
}
