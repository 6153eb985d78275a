// The course load page over the real course service and a temporary
// database and folders: new loads, reloads through the three dialogs, the
// deleted-nodes text and the failures.

#include "db/app_database.h"
#include "services/course/course_service.h"
#include "l10n/app_localizations.h"
#include "state/app_services.h"
#include "ui/shell/app_context.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_version_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

QString courseFolder(const QString &relative, const QString &outline)
{
    return test::writeCourseFolder(QStringLiteral("courses/") + relative, outline);
}

TEST(CourseVersionPageTextTest, DeletedNodesListTheirLinesAndTheSessionTotal)
{
    struct Case {
        const char *name;
        QList<CourseReloadEntry> entries;
        QString text;
    };
    const std::vector<Case> cases = {
        {"raw lines, no sessions",
         {{.id = QStringLiteral("2"), .title = QStringLiteral("B"), .rawLine = QStringLiteral("  2 B  ")}},
         QStringLiteral("2 B")},
        {"an empty line falls back on the id and title, then the id",
         {{.id = QStringLiteral("3"), .title = QStringLiteral(" Shapes "), .rawLine = QString(), .sessionCount = 2},
          {.id = QStringLiteral("4"), .title = QString(), .rawLine = QStringLiteral("  ")}},
         QStringLiteral("This reload will delete 2 linked sessions.\n\n3 Shapes (sessions deleted: 2)\n4")},
        {"the total sums every entry",
         {{.id = QStringLiteral("1"), .title = QStringLiteral("A"), .rawLine = QStringLiteral("1 A"), .sessionCount = 1},
          {.id = QStringLiteral("2"), .title = QStringLiteral("B"), .rawLine = QStringLiteral("2 B"), .sessionCount = 3}},
         QStringLiteral("This reload will delete 4 linked sessions.\n\n1 A (sessions deleted: 1)\n"
                        "2 B (sessions deleted: 3)")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CourseVersionPage::deletedNodesText(c.entries), c.text) << c.name;
    }
}

TEST(CourseVersionPageTextTest, ASyncedScaffoldFolderIsNotOfferedForAReload)
{
    const std::vector<std::pair<std::optional<QString>, QString>> cases = {
        {QStringLiteral(" /home/t/courses/Algebra "), QStringLiteral("/home/t/courses/Algebra")},
        {QStringLiteral("/home/t/downloaded_courses/Algebra_1700000000000/Algebra"), QString()},
        {QStringLiteral("C:\\Users\\t\\downloaded_courses\\Algebra"), QString()},
        {QStringLiteral("   "), QString()},
        {std::nullopt, QString()},
    };
    for (const auto &[source, initial] : cases) {
        const CourseVersion course{.subject = QStringLiteral("Algebra"), .sourcePath = source};
        EXPECT_EQ(CourseVersionPage::initialReloadFolderPath(course), initial) << source.value_or("<none>").toStdString();
    }
}

class CourseVersionPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacherId = db().createUser(
            {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    }

    AppDatabase &db() { return *harness.services()->database; }
    CourseVersionPage *open(std::optional<qint64> courseVersionId = std::nullopt)
    {
        page = new CourseVersionPage(harness.context(), teacherId, courseVersionId);
        harness.navigator().push(page);
        harness.settle();
        return page;
    }
    void browse(const QString &folder)
    {
        harness.folderPicker().enqueue(folder);
        ASSERT_TRUE(harness.click(QStringLiteral("browse_course_folder")));
        ASSERT_TRUE(test::waitUntil([&] { return page->folder() == folder; }));
    }
    // A course version loaded from the folder, with a session on each of
    // `sessionKeys`.
    qint64 loadedCourse(const QString &folder, const QStringList &sessionKeys = {})
    {
        const CourseLoadResult result = test::run(
            harness.services()->courseService->loadCourseFromFolder(std::nullopt, std::nullopt, folder, teacherId));
        EXPECT_TRUE(result.ok) << result.message.toStdString();
        const qint64 id = result.courseVersion->id;
        for (const QString &key : sessionKeys) {
            db().chatSessions().insert({.studentId = 99, .courseVersionId = id, .kpKey = key, .title = key});
        }
        return id;
    }
    QString outlineOf(qint64 id) { return db().getCourseVersionById(id)->textbookText; }
    QString dialogText(const char *name)
    {
        PageDialog *dialog = harness.dialog();
        QLabel *label = dialog ? dialog->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
        return label ? label->text() : QStringLiteral("<no dialog>");
    }
    QString loadButtonText() { return harness.find<QPushButton>(QStringLiteral("load_course_button"))->text(); }
    void waitIdle()
    {
        ASSERT_TRUE(test::waitUntil([&] { return !page->isLoading(); }));
        harness.settle();
    }
    // Clicks Load and expects the error dialog with `message`, then closes it.
    void expectLoadError(const QString &message)
    {
        ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
        ASSERT_TRUE(harness.waitForDialog());
        EXPECT_EQ(dialogText("dialog_title"), harness.context().localizations->isChinese()
                                                  ? QStringLiteral("加载课程失败")
                                                  : QStringLiteral("Course load failed"));
        EXPECT_EQ(dialogText("dialog_message"), message);
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_close_button")));
        waitIdle();
    }
    QString snackText() { return harness.find<SnackBarHost>(QStringLiteral("snack_bar"))->currentMessage(); }

    test::PageHarness harness;
    qint64 teacherId = 0;
    CourseVersionPage *page = nullptr;
};

TEST_F(CourseVersionPageTest, ANewFolderLoadsACourseNamedAfterItAndThePageTurnsIntoItsReloadPage)
{
    const QString folder = courseFolder(QStringLiteral("new/Algebra"), QStringLiteral("1 Numbers\n2 Fractions\n"));
    open();
    EXPECT_EQ(loadButtonText(), QStringLiteral("Load Course"));
    EXPECT_FALSE(harness.find<QPushButton>(QStringLiteral("view_tree_button"))->isVisible());
    browse(folder);
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("course_name"))->text(), QStringLiteral("Course: Algebra"));

    ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
    waitIdle();
    EXPECT_EQ(harness.dialog(), nullptr);
    ASSERT_TRUE(page->courseVersion());
    const CourseVersion loaded = *page->courseVersion();
    EXPECT_EQ(loaded.subject, QStringLiteral("Algebra"));
    EXPECT_EQ(loaded.teacherId, teacherId);
    EXPECT_EQ(snackText(), QStringLiteral("Course loaded."));
    EXPECT_EQ(loadButtonText(), QStringLiteral("Reload Course"));
    ASSERT_TRUE(harness.click(QStringLiteral("view_tree_button")));
    auto *tree = qobject_cast<SkillTreePage *>(harness.navigator().top());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->courseVersionId(), loaded.id);
    EXPECT_TRUE(tree->isTeacherView());
    harness.navigator().pop();

    // A second load reloads that course version: it has data now, so it asks.
    ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText("dialog_title"), QStringLiteral("Reload course?"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("reload_override_button")));
    waitIdle();
    EXPECT_EQ(db().getCourseVersionsForTeacher(teacherId).size(), 1u);
}

TEST_F(CourseVersionPageTest, TheHintNamesTheFolderFormatAndTheDocumentedExampleLoads)
{
    open();
    auto *hint = harness.find<QLabel>(QStringLiteral("course_folder_hint"));
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->isVisible());
    for (const char *part : {"contents.txt", "1.1_lecture.txt", "1.1_easy.txt", "docs/course-folder.md"}) {
        EXPECT_TRUE(hint->text().contains(QLatin1String(part))) << part;
    }
    browse(QStringLiteral(CORVIDA_EXAMPLE_COURSE_DIR));
    ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
    waitIdle();
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(snackText(), QStringLiteral("Course loaded."));
    ASSERT_TRUE(page->courseVersion());
    EXPECT_EQ(db().getCourseNodes(page->courseVersion()->id).size(), 5u);
}

TEST_F(CourseVersionPageTest, ACourseWithoutDataReloadsFreshWithoutADialog)
{
    const QString folder = courseFolder(QStringLiteral("fresh/Geometry"), QStringLiteral("1 Angles\n2 Circles\n"));
    const qint64 empty = db().createCourseVersion(
        {.teacherId = teacherId, .subject = QStringLiteral("Geometry"), .sourcePath = folder});
    open(empty);
    EXPECT_EQ(page->folder(), folder);
    EXPECT_EQ(loadButtonText(), QStringLiteral("Reload Course"));
    ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
    waitIdle();
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(outlineOf(empty), QStringLiteral("1 Angles\n2 Circles\n"));
}

TEST_F(CourseVersionPageTest, EachReloadChoiceWritesOnlyWhenEveryDialogAgrees)
{
    const QString original = QStringLiteral("1 Numbers\n2 Fractions\n3 Decimals\n");
    struct Case {
        const char *name;
        QString newOutline;
        // Buttons in the order the dialogs come; the deleted-nodes dialog's
        // text is checked when it shows.
        QStringList answers;
        bool written;
        QStringList sessionsLeft;
    };
    const std::vector<Case> cases = {
        {"choice dismissed", QStringLiteral("1 Numbers\n2 Fractions\n"), {QStringLiteral("dialog_cancel_button")}, false,
         {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")}},
        {"override with no removed node applies at once", QStringLiteral("1 Numbers\n2 Fractions\n3 Decimals\n4 Ratios\n"),
         {QStringLiteral("reload_override_button")}, true, {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")}},
        {"removed nodes cancelled", QStringLiteral("1 Numbers\n2 Fractions\n"),
         {QStringLiteral("reload_override_button"), QStringLiteral("dialog_cancel_button")}, false,
         {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")}},
        {"removed nodes accepted", QStringLiteral("1 Numbers\n2 Fractions\n"),
         {QStringLiteral("reload_override_button"), QStringLiteral("dialog_confirm_button")}, true, {QStringLiteral("2")}},
        {"delete cancelled", QStringLiteral("1 Numbers\n"),
         {QStringLiteral("reload_delete_button"), QStringLiteral("dialog_cancel_button")}, false,
         {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")}},
        {"delete confirmed", QStringLiteral("1 Numbers\n"),
         {QStringLiteral("reload_delete_button"), QStringLiteral("dialog_confirm_button")}, true,
         {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")}},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = courseFolder(QStringLiteral("reload%1/Maths").arg(++index), original);
        const qint64 id = loadedCourse(folder, {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("3")});
        courseFolder(QStringLiteral("reload%1/Maths").arg(index), c.newOutline);
        open(id);
        ASSERT_EQ(page->folder(), folder);
        ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
        for (const QString &answer : c.answers) {
            ASSERT_TRUE(harness.waitForDialog());
            EXPECT_EQ(loadButtonText(), QStringLiteral("Loading..."));
            if (harness.dialog()->objectName() == QStringLiteral("deleted_nodes_dialog")) {
                EXPECT_EQ(dialogText("dialog_message"),
                          QStringLiteral("These nodes are missing in the new contents and their progress will be "
                                         "deleted:\n\nThis reload will delete 2 linked sessions.\n\n"
                                         "3 Decimals (sessions deleted: 2)"));
            }
            ASSERT_TRUE(harness.answerDialog(answer));
        }
        waitIdle();
        EXPECT_EQ(harness.dialog(), nullptr);
        EXPECT_EQ(loadButtonText(), QStringLiteral("Reload Course"));
        EXPECT_EQ(outlineOf(id), c.written ? c.newOutline : original);
        auto &sessions = db().chatSessions();
        QStringList left;
        for (const ChatSession &session : sessions.select(sessions.col.courseVersionId == id, {sessions.col.id.asc()})) {
            left << session.kpKey;
        }
        EXPECT_EQ(left, c.sessionsLeft);
        harness.navigator().pop();
    }
}

TEST_F(CourseVersionPageTest, FailuresShowTheErrorDialogAndLeaveThePageIdle)
{
    open();
    expectLoadError(QStringLiteral("Course folder is required."));

    const QString missing = test::testRoot() + QStringLiteral("/courses/nowhere");
    browse(missing);
    expectLoadError(QStringLiteral("Folder not found: ") + missing);
    harness.navigator().pop();

    // A course version that is gone opens like a new course and fails to load.
    open(4242);
    EXPECT_EQ(page->folder(), QString());
    EXPECT_EQ(loadButtonText(), QStringLiteral("Load Course"));
    browse(courseFolder(QStringLiteral("stale/Physics"), QStringLiteral("1 Motion\n")));
    expectLoadError(QStringLiteral("Course version not found: 4242"));
    EXPECT_TRUE(db().getCourseVersionsForTeacher(teacherId).empty());
}

TEST_F(CourseVersionPageTest, TheChineseUiNamesTheLoadAndItsOutcome)
{
    harness.setLanguage(QStringLiteral("zh"));
    open();
    EXPECT_EQ(loadButtonText(), QStringLiteral("加载课程"));
    expectLoadError(QStringLiteral("需要选择课程文件夹。"));
    browse(courseFolder(QStringLiteral("zh/Optics"), QStringLiteral("1 Light\n")));
    ASSERT_TRUE(harness.click(QStringLiteral("load_course_button")));
    waitIdle();
    EXPECT_EQ(snackText(), QStringLiteral("课程已加载。"));
    EXPECT_EQ(loadButtonText(), QStringLiteral("重新加载课程"));
    EXPECT_EQ(harness.find<QPushButton>(QStringLiteral("view_tree_button"))->text(), QStringLiteral("查看树"));
}

} // namespace
} // namespace corvida
