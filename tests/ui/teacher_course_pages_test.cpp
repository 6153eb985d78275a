// The teacher home's remaining controls against the in-process server and
// the app's own database: a student's sessions (opened from the students
// list and from an assignment row), the bundle versions page, the subject
// labels dialog and the typed-sentence course deletion.

#include "app/corvida_app.h"
#include "db/app_database.h"
#include "server/server.h"
#include "server/server_database.h"
#include "state/app_services.h"
#include "support/course_folders.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/pages/bundle_versions_page.h"
#include "ui/pages/course_tile.h"
#include "ui/pages/student_sessions_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Exercises the teacher home's course and student controls against the in-process server and the
// app's local database together. SetUp signs a teacher in, waits until the home's sync cycle is
// idle and then creates a student in the local database only. Tests seed courses, sessions or
// labels on either side, click a control on a tile or row, and read the outcome from the message
// card, the snack bar, a dialog, the pushed page or one of the databases. A local course may carry
// the id of a server course, and several tests turn on whether that link exists, is made on the
// way or points nowhere.
class TeacherCoursePagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        // Runs that sync nothing: the lists come from what the tests write.
        test::installIdleTeacherHomeSyncRuns(harness);
        // The account has to exist on the server before this sign-in, and the idle sync runs have
        // to be installed before the home comes up.
        harness.signIn(QStringLiteral("tess"));
        home = qobject_cast<TeacherHomePage *>(harness.navigator().home());
        ASSERT_NE(home, nullptr);
        // Both conditions are needed: a cycle that has not started yet is not busy either, so
        // busy() alone could let the test go on ahead of the first run.
        ASSERT_TRUE(test::waitUntil([&] { return home->syncCycle()->started() && !home->syncCycle()->busy(); }));
        teacherId = harness.currentUser()->id;
        // Written straight to the local database, with no account on the server; the sessions
        // page's failed fetch relies on that. createUser() gives the id, and the full record is
        // read back for the pages that take a User.
        student = db().getUserById(db().createUser({.username = QStringLiteral("kai"),
                                                    .pinHash = QStringLiteral("0"),
                                                    .role = QStringLiteral("student"),
                                                    .teacherId = teacherId}))
                      .value();
    }
    AppDatabase &db() { return *harness.services()->database; }
    // Returns the local course id. Leaving out the remote id makes a course with no link to the
    // server, the state from which the bundle and label tests start.
    qint64 course(const QString &subject, std::optional<qint64> remote = std::nullopt)
    {
        return harness.seedLocalCourse(
            {.studentId = student.id, .subject = subject, .remoteCourseId = remote, .teacherId = teacherId});
    }
    // The start time is the caller's choice because the list is ordered by it, newest first.
    // Without a title the page falls back to "Session" and the returned id.
    qint64 session(qint64 courseVersionId, std::optional<QString> title, QDateTime started,
                   std::optional<QString> summary = std::nullopt)
    {
        return db().chatSessions().insert({.studentId = student.id,
                                           .courseVersionId = courseVersionId,
                                           .kpKey = QStringLiteral("1"),
                                           .title = title,
                                           .startedAt = started,
                                           .summaryText = summary,
                                           .summaryLit = true});
    }
    // An empty filter asks for the sessions of all courses. EXPECT is used for the wait because
    // ASSERT cannot stand in a function that returns a value.
    StudentSessionsPage *openSessions(std::optional<qint64> filter)
    {
        auto *page = new StudentSessionsPage(harness.context(), student, filter);
        harness.navigator().push(page);
        EXPECT_TRUE(test::waitUntil([&] { return !page->loading(); }));
        PageHarness::settle();
        return page;
    }
    // Collects the titles from the labels on screen rather than from the page's data, so trimming,
    // fallback names and the filter are all part of the result. A missing content widget gives an
    // empty list.
    QStringList rowTitles()
    {
        QStringList titles;
        auto *content = harness.find<QWidget>(QStringLiteral("student_sessions_content"));
        if (content) {
            for (QLabel *label : content->findChildren<QLabel *>(QStringLiteral("session_title"))) {
                titles << label->text();
            }
        }
        return titles;
    }
    QComboBox *filter() { return harness.find<QComboBox>(QStringLiteral("course_filter")); }
    QString text(const QString &name)
    {
        auto *label = harness.find<QLabel>(name);
        // A missing label and an invisible one both read as "<hidden>", which keeps them apart
        // from a visible label with empty text.
        return label && label->isVisible() ? label->text() : QStringLiteral("<hidden>");
    }
    // Waits, because a course written to the database gets its tile some time later. The lookup is
    // repeated after the wait, so callers get the tile as it is then, or null if it never came.
    CourseTile *tile(qint64 id)
    {
        EXPECT_TRUE(test::waitUntil([&] { return harness.find<CourseTile>(QStringLiteral("course_tile_%1").arg(id)); }));
        return harness.find<CourseTile>(QStringLiteral("course_tile_%1").arg(id));
    }
    void clickOnTile(qint64 id, const char *button)
    {
        auto *found = tile(id)->findChild<QAbstractButton *>(QLatin1String(button));
        ASSERT_NE(found, nullptr) << button;
        // click() has no effect on a disabled button, so the button must be enabled for the test
        // to get any further.
        found->click();
        PageHarness::settle();
    }
    std::optional<QString> card() { return home->messageCard()->message(); }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    // Runs the reload to its end. Tests that change labels on the server after the sign-in call
    // this before they open the labels dialog.
    void refresh() { test::run(home->refreshMarketplaceState(true)); }

    using PageHarness = test::PageHarness;
    PageHarness harness;
    test::SeededAccount teacher;
    // Not owned here; SetUp takes it from the navigator.
    TeacherHomePage *home = nullptr;
    // The teacher's id in the local database, for local courses and users. The server's id is
    // teacher.userId; the two must not be mixed up.
    qint64 teacherId = 0;
    User student;
};

TEST_F(TeacherCoursePagesTest, SessionsListWithTheFilterAndAFailedFetchAboveThem)
{
    const qint64 algebra = course(QStringLiteral("Algebra"));
    // A subject of blanks only, for which the filter shows "Course" and the id instead.
    const qint64 blank = course(QStringLiteral("  "));
    const qint64 empty = course(QStringLiteral("Geometry"));
    // One character more than the 220 that the page shows, the shortest summary that gets cut.
    const QString summary(221, QLatin1Char('s'));
    // The blanks around the title must be gone on screen, where it reads "Fractions".
    session(algebra, QStringLiteral(" Fractions "), QDateTime(QDate(2025, 3, 7), QTime(9, 5)), summary);
    const qint64 untitled = session(algebra, std::nullopt, QDateTime(QDate(2025, 3, 8), QTime(10, 0)));
    session(blank, QStringLiteral("Shapes"), QDateTime(QDate(2025, 3, 6), QTime(8, 0)));

    // Opened for the algebra course: only its sessions, newest first.
    openSessions(algebra);
    // The untitled session of 8 March comes before "Fractions" of 7 March; "Shapes" belongs to
    // another course and is filtered out.
    EXPECT_EQ(rowTitles(), (QStringList{QStringLiteral("Session %1").arg(untitled), QStringLiteral("Fractions")}));
    ASSERT_NE(filter(), nullptr);
    EXPECT_EQ(filter()->currentText(), QStringLiteral("Algebra"));
    // The entries are "All courses", "Algebra" and the blank-named course. "Geometry" has no
    // sessions and so gets no entry.
    EXPECT_EQ(filter()->count(), 3);
    EXPECT_EQ(filter()->itemText(2), QStringLiteral("Course %1").arg(blank));
    EXPECT_EQ(text(QStringLiteral("session_count")), QStringLiteral("2"));
    // The student has no server account: the fetch fails, the local list stays.
    EXPECT_EQ(text(QStringLiteral("student_sessions_failure")),
              QStringLiteral("Bad state: Teacher artifact materialization requires a synced local student."));
    const QList<QLabel *> details = harness.find<QWidget>(QStringLiteral("student_sessions_content"))
                        ->findChildren<QLabel *>(QStringLiteral("session_details"));
    ASSERT_EQ(details.size(), 2);
    // Index 1 is the older session, "Fractions"; hour and minute are padded, so 9:05 reads
    // "09:05".
    EXPECT_EQ(details[1]->text(), QStringLiteral("Course: Algebra | Started: 2025-03-07 09:05"));
    // Of the 221 characters the first 220 remain, followed by three dots.
    EXPECT_EQ(text(QStringLiteral("session_summary")), QStringLiteral("Summary: ") + summary.left(220) +
                                                           QStringLiteral("..."));

    // Choosing "All courses" lists everything, without a reload.
    filter()->activated(0);
    // The signal is emitted by hand because QComboBox sends activated() only for a user's choice,
    // not when code sets the index.
    PageHarness::settle();
    EXPECT_EQ(rowTitles().size(), 3);
    harness.navigator().pop();

    // A course without sessions falls back to "All courses".
    openSessions(empty);
    // "Geometry" is not among the filter's entries, so the page cannot stay on it and shows all
    // three sessions instead.
    EXPECT_EQ(filter()->currentText(), QStringLiteral("All courses"));
    EXPECT_EQ(rowTitles().size(), 3);
}

TEST_F(TeacherCoursePagesTest, DeletingASessionAsksByNameAndListsAgain)
{
    const qint64 algebra = course(QStringLiteral("Algebra"));
    const qint64 untitled = session(algebra, std::nullopt, QDateTime::currentDateTime());
    session(algebra, QStringLiteral("Kept"), QDateTime::currentDateTime().addDays(-1));
    StudentSessionsPage *page = openSessions(std::nullopt);
    // Finds the row afresh on each press, so no pointer to it has to outlive a dialog or a reload.
    // It returns with the dialog open, ready for an answer.
    auto pressDelete = [&] {
        auto *row = harness.find<QWidget>(QStringLiteral("session_row_%1").arg(untitled));
        ASSERT_NE(row, nullptr);
        row->findChild<QToolButton *>(QStringLiteral("delete_session_button"))->click();
        ASSERT_TRUE(harness.waitForDialog());
    };
    pressDelete();
    EXPECT_EQ(harness.dialog()->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
              QStringLiteral("Delete session \"Session %1\"?").arg(untitled));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    PageHarness::settle();
    // Cancelling must leave both sessions in the list.
    EXPECT_EQ(page->sessions().size(), 2u);

    pressDelete();
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Session deleted."); }));
    // The message does not prove that the list has been loaded again, and a page that has not
    // begun reloading is not loading either. The count of one tells the new list from the old.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->sessions().size() == 1; }));
    // The local row is deleted even though this student has no server account.
    EXPECT_FALSE(db().getSession(untitled));

    // In Chinese.
    harness.setLanguage(QStringLiteral("zh"));
    PageHarness::settle();
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("session_title"))->text(), QStringLiteral("Kept"));
    // A title that is present but empty, unlike the missing one above; it gets the same fallback
    // to the session's id.
    const qint64 another = session(algebra, QString(), QDateTime::currentDateTime());
    // The session went into the database behind the page's back, so the page has to be told to
    // load.
    test::run(page->load());
    PageHarness::settle();
    EXPECT_TRUE(rowTitles().contains(QStringLiteral("会话 %1").arg(another)));

    // A student with nothing: the empty text under the fetch's failure.
    db().deleteSession(another);
    // Removes what is left, here "Kept", so that the next load finds no session at all.
    for (const StudentSessionInfo &left : db().getSessionsForStudent(student.id)) {
        db().deleteSession(left.sessionId);
    }
    test::run(page->load());
    PageHarness::settle();
    // The language is still Chinese from the step above, hence the Chinese text.
    EXPECT_EQ(text(QStringLiteral("student_sessions_empty")), QStringLiteral("该学生暂无会话。"));
}

TEST_F(TeacherCoursePagesTest, TheHomeOpensAStudentsSessionsFromTheStudentRowAndAnAssignment)
{
    const qint64 algebra = course(QStringLiteral("Algebra"));
    session(algebra, QStringLiteral("One"), QDateTime::currentDateTime());
    // The row is not there at once after the sign-in, as the student was created after the home
    // came up.
    ASSERT_TRUE(test::waitUntil([&] { return harness.find<QWidget>(QStringLiteral("student_row_%1").arg(student.id)); }));
    auto *history = harness.find<QWidget>(QStringLiteral("student_row_%1").arg(student.id))
                        ->findChild<QToolButton *>(QStringLiteral("student_sessions_button"));
    EXPECT_EQ(history->toolTip(), QStringLiteral("Student sessions"));
    history->click();
    auto *all = qobject_cast<StudentSessionsPage *>(harness.navigator().top());
    ASSERT_NE(all, nullptr);
    // No course is shown as chosen: the student's row opens the sessions of all courses.
    EXPECT_EQ(all->shownCourse(), std::nullopt);
    harness.navigator().pop();

    // The name holds the local course id first, then the student's id.
    const QString rowName = QStringLiteral("course_student_row_%1_%2").arg(algebra).arg(student.id);
    ASSERT_TRUE(test::waitUntil([&] { return harness.find<QWidget>(rowName); }));
    QWidget *row = harness.find<QWidget>(rowName);
    // Clicks the row itself, 5 pixels from its left edge and at half its height, rather than a
    // button in it: in a row 40 pixels high that is the point (5, 20).
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, row->height() / 2));
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<StudentSessionsPage *>(harness.navigator().top()); }));
    auto *filtered = qobject_cast<StudentSessionsPage *>(harness.navigator().top());
    ASSERT_TRUE(test::waitUntil([&] { return !filtered->loading(); }));
    // Holds only because the course has the session "One"; a course without sessions would fall
    // back to all courses once loaded.
    EXPECT_EQ(filtered->shownCourse(), algebra);
}

TEST_F(TeacherCoursePagesTest, BundleVersionsOpenThroughALinkFoundByNameAndDeleteOneAtATime)
{
    // Has neither a link nor a server course of the same name, so there is nothing to open.
    const qint64 lonely = course(QStringLiteral("Lonely"));
    clickOnTile(lonely, "bundle_versions_button");
    ASSERT_TRUE(test::waitUntil([&] { return card().has_value(); }));
    EXPECT_EQ(card(), QStringLiteral("No remote bundle found for \"Lonely\". Upload bundle first."));
    // Having no bundle yet is told as information, not as an error.
    EXPECT_FALSE(home->messageCard()->isError());

    // Written in lower case on purpose: the local course below is "Algebra_1712345678901", so the
    // match by name has to ignore both the case and the suffix of underscore and digits.
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("algebra")});
    const QString folder = test::writeCourseFolder(QStringLiteral("courses/Algebra"), QStringLiteral("1 Numbers\n"));
    test::uploadCourseFolder(harness.server(), teacher, serverCourse, folder);
    // Rewrites the same folder with one more line, so that the second upload differs from the
    // first and makes a second version.
    test::writeCourseFolder(QStringLiteral("courses/Algebra"), QStringLiteral("1 Numbers\n2 Fractions\n"));
    test::uploadCourseFolder(harness.server(), teacher, serverCourse, folder);
    const qint64 algebra = course(QStringLiteral("Algebra_1712345678901"));
    clickOnTile(algebra, "bundle_versions_button");
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<BundleVersionsPage *>(harness.navigator().top()); }));
    auto *page = qobject_cast<BundleVersionsPage *>(harness.navigator().top());
    // The course was created without a remote id; opening its versions found the server course by
    // name and stored the link locally.
    EXPECT_EQ(db().getRemoteCourseId(algebra), serverCourse);
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    PageHarness::settle();
    ASSERT_EQ(page->versions().size(), 2u);
    // A copy, because the page's list changes with the deletion while the version number is still
    // needed for the message afterwards. The newest version comes first.
    const TeacherBundleVersionSummary latest = page->versions().front();
    EXPECT_TRUE(latest.isLatest);

    auto pressDelete = [&](const TeacherBundleVersionSummary &version) {
        auto *row = harness.find<QWidget>(QStringLiteral("bundle_version_%1").arg(version.bundleVersionId));
        ASSERT_NE(row, nullptr);
        row->findChild<QToolButton *>(QStringLiteral("delete_bundle_version_button"))->click();
        ASSERT_TRUE(harness.waitForDialog());
    };
    pressDelete(latest);
    EXPECT_EQ(harness.dialog()->findChild<QLabel *>(QStringLiteral("dialog_message"))->text(),
              QStringLiteral("Delete version %1?").arg(latest.version));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    PageHarness::settle();
    // Cancelling must not leave a deletion marked as running.
    EXPECT_EQ(page->deleting(), std::nullopt);
    EXPECT_EQ(page->versions().size(), 2u);

    pressDelete(latest);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Deleted version %1.").arg(latest.version); }));
    // Waits for the count as well as for the end of loading, since loading() is also false before
    // the reload begins.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->versions().size() == 1; }));
    EXPECT_EQ(page->deleting(), std::nullopt);

    // A deletion the server refuses: the error card, the row stays.
    const TeacherBundleVersionSummary last = page->versions().front();
    // Takes the version away on the server only. The page still lists it, so the next deletion
    // asks for something the server no longer has and is refused.
    harness.server().database().transact([&](server::ServerDatabase &sdb) {
        sdb.execute(QStringLiteral("DELETE FROM bundle_versions WHERE id = ?"), {last.bundleVersionId});
    });
    pressDelete(last);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    // The error has to be shown and the running mark cleared; either alone would not prove that
    // the failed deletion is over.
    ASSERT_TRUE(test::waitUntil([&] { return page->errorText().has_value() && !page->deleting(); }));
    EXPECT_EQ(page->versions().size(), 1u);
    // Loading again brings the page in line with the server, where no version is left, and the
    // stale row gives way to the empty text.
    test::run(page->load());
    PageHarness::settle();
    EXPECT_EQ(text(QStringLiteral("bundle_versions_empty")), QStringLiteral("No bundle versions yet."));
}

TEST_F(TeacherCoursePagesTest, SubjectLabelsStartAtOthersAndSavingCreatesTheServerCourse)
{
    const qint64 painting = course(QStringLiteral("Painting"));
    // A fresh server holds one active label; with it switched off the list is empty.
    harness.server().seedSubjectLabel(QStringLiteral("others"), QStringLiteral("Others"), /*active=*/false);
    // The home learns of the label being switched off only through this reload.
    refresh();
    clickOnTile(painting, "subject_labels_button");
    EXPECT_EQ(card(), QStringLiteral("No subject labels available. Ask admin to create labels first."));
    EXPECT_TRUE(home->messageCard()->isError());
    // With no label to choose from, the click gives just the error card and opens no dialog.
    EXPECT_EQ(harness.dialog(), nullptr);

    const qint64 art = harness.server().seedSubjectLabel(QStringLiteral("art"), QStringLiteral("Art"));
    // Seeds the same label again, this time active, and keeps its id, from which the name of its
    // check box is built.
    const qint64 others = harness.server().seedSubjectLabel(QStringLiteral("others"), QStringLiteral("Others"));
    refresh();
    clickOnTile(painting, "subject_labels_button");
    ASSERT_TRUE(harness.waitForDialog());
    PageDialog *dialog = harness.dialog();
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
              QStringLiteral("Subject labels - Painting"));
    auto *artBox = dialog->findChild<QCheckBox *>(QStringLiteral("subject_label_%1").arg(art));
    auto *othersBox = dialog->findChild<QCheckBox *>(QStringLiteral("subject_label_%1").arg(others));
    auto *save = dialog->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"));
    EXPECT_FALSE(artBox->isChecked());
    // The course has no labels yet, so "Others" is ticked for it beforehand and saving is possible
    // at once.
    EXPECT_TRUE(othersBox->isChecked());
    EXPECT_TRUE(save->isEnabled());
    othersBox->setChecked(false);
    // At least one label must be ticked: with "Others" off and "Art" never on, none is left and
    // saving is blocked.
    EXPECT_FALSE(save->isEnabled());
    artBox->setChecked(true);
    othersBox->setChecked(true);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return card() == QStringLiteral("Course subject labels updated."); }));
    // The course began without a link, so saving the labels must have created the server course
    // and stored its id.
    const std::optional<qint64> linked = db().getRemoteCourseId(painting);
    ASSERT_TRUE(linked.has_value());
    // The home already knows the new course without a refresh() from the test, and its id agrees
    // with the stored link.
    const std::optional<TeacherCourseSummary> remote = home->findRemoteCourse(QStringLiteral("Painting"));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->courseId, *linked);
    // The tile is looked up again after saving and shows both ticked labels.
    EXPECT_EQ(tile(painting)->findChild<QLabel *>(QStringLiteral("course_tile_labels"))->text(),
              QStringLiteral("Labels: Art, Others"));
}

TEST_F(TeacherCoursePagesTest, TheOthersLabelRenamedByTheAdministratorIsStillTickedFirst)
{
    const qint64 painting = course(QStringLiteral("Painting"));
    const qint64 others = harness.server().seedSubjectLabel(QStringLiteral("others"), QStringLiteral("Others"));
    const test::SeededAccount admin = harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
    // Only the name is sent, addressed by the label's id; the key "others" stays as it was.
    const test::HttpAnswer renamed = harness.server().post(test::idPath("/api/admin/subject-labels/", others),
                                                     {{"name", "Everything else"}}, admin.accessToken);
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    refresh();
    clickOnTile(painting, "subject_labels_button");
    ASSERT_TRUE(harness.waitForDialog());
    auto *othersBox = harness.dialog()->findChild<QCheckBox *>(QStringLiteral("subject_label_%1").arg(others));
    ASSERT_TRUE(othersBox);
    EXPECT_EQ(othersBox->text(), QStringLiteral("Everything else"));
    // Ticked although its text no longer says "Others", so the choice cannot hang on the displayed
    // name.
    EXPECT_TRUE(othersBox->isChecked());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
}

TEST_F(TeacherCoursePagesTest, DeletingACourseNeedsTheSentenceAndGoesToTheServerFirst)
{
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    // Linked from the start, so this deletion has a server course to remove as well as the local
    // one.
    const qint64 algebra = course(QStringLiteral("Algebra_1712345678901"), serverCourse);
    EXPECT_EQ(tile(algebra)->findChild<QToolButton *>(QStringLiteral("delete_course_button"))->toolTip(),
              QStringLiteral("Delete course"));
    clickOnTile(algebra, "delete_course_button");
    ASSERT_TRUE(harness.waitForDialog());
    PageDialog *dialog = harness.dialog();
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
              QStringLiteral("Delete course Algebra_1712345678901?"));
    const QString sentence = dialog->findChild<QLabel *>(QStringLiteral("delete_course_sentence"))->text();
    // The sentence uses the local subject in full, with its suffix, not the shorter name known to
    // the server.
    EXPECT_EQ(sentence, QStringLiteral("I understand students Algebra_1712345678901 progress will be deleted"));
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("delete_course_confirmation"));
    auto *remove = dialog->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"));
    EXPECT_FALSE(remove->isEnabled());
    // The same words in capitals do not count: the comparison is case-sensitive.
    field->setText(sentence.toUpper());
    EXPECT_FALSE(remove->isEnabled());
    // A blank after the sentence is forgiven and the button becomes enabled.
    field->setText(sentence + QStringLiteral(" "));
    EXPECT_TRUE(remove->isEnabled());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return card() == QStringLiteral("Course deleted."); }));
    EXPECT_FALSE(home->messageCard()->isError());
    EXPECT_FALSE(db().getCourseVersionById(algebra));
    // The database row is gone by now, but the tile may disappear a little later, so this is
    // waited for.
    ASSERT_TRUE(test::waitUntil([&] { return !harness.find<QWidget>(QStringLiteral("course_tile_%1").arg(algebra)); }));
    const test::HttpAnswer listed = harness.server().get("/api/teacher/courses", teacher.accessToken);
    for (const Json &item : listed.json) {
        // The server must have dropped the course too. An item without a "course_id" reads as 0
        // here.
        EXPECT_NE(item.value("course_id", qint64(0)), serverCourse);
    }

    // A failed server deletion keeps the local course.
    const qint64 foreign = course(QStringLiteral("Foreign"), serverCourse + 100);
    // This course's remote id lies 100 above the real one and belongs to no course on the server,
    // so the server's part of the deletion fails.
    clickOnTile(foreign, "delete_course_button");
    ASSERT_TRUE(harness.waitForDialog());
    harness.dialog()
        ->findChild<QLineEdit *>(QStringLiteral("delete_course_confirmation"))
        ->setText(QStringLiteral("I understand students Foreign progress will be deleted"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    // Only the beginning is compared, as the text after the colon depends on the failure.
    ASSERT_TRUE(test::waitUntil([&] { return card().value_or(QString()).startsWith(
                                                 QStringLiteral("Failed to delete marketplace course: ")); }));
    // The server is asked first and its failure stops the deletion, so the local course and its
    // progress survive.
    EXPECT_TRUE(db().getCourseVersionById(foreign));
}

TEST_F(TeacherCoursePagesTest, TheDeletedNoticeFollowsTheLanguageAndGoesAfterItsTimeUnlessReplaced)
{
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    // Creates a course and deletes it through the dialog, copying the sentence shown there. It
    // waits for any message on the card, so the card must be empty beforehand, or the wait would
    // end on an old message.
    const auto deleteCourse = [&](const QString &subject, std::optional<qint64> remote) {
        clickOnTile(course(subject, remote), "delete_course_button");
        ASSERT_TRUE(harness.waitForDialog());
        auto *dialog = harness.dialog();
        dialog->findChild<QLineEdit *>(QStringLiteral("delete_course_confirmation"))
            ->setText(dialog->findChild<QLabel *>(QStringLiteral("delete_course_sentence"))->text());
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
        ASSERT_TRUE(test::waitUntil([&] { return card().has_value(); }));
    };
    deleteCourse(QStringLiteral("Algebra"), serverCourse);
    EXPECT_EQ(card(), QStringLiteral("Course deleted."));
    harness.setLanguage(QStringLiteral("zh"));
    // The notice on display is translated at once, without a new deletion.
    EXPECT_EQ(card(), QStringLiteral("课程已删除。"));
    // Checks the exact limit: one millisecond before the lifetime ends the notice still stands,
    // and the next millisecond removes it.
    harness.timers().advance(TeacherHomePage::kDeletedNoticeLifetime - std::chrono::milliseconds(1));
    EXPECT_EQ(card(), QStringLiteral("课程已删除。"));
    harness.timers().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(card(), std::nullopt);

    // A message that took the notice's place is news of its own and stays.
    harness.setLanguage(QStringLiteral("en"));
    // Without a remote id there is nothing to delete on the server; the notice is the same. The
    // card was emptied by the expiry above, as the helper needs.
    deleteCourse(QStringLiteral("Geometry"), std::nullopt);
    EXPECT_EQ(card(), QStringLiteral("Course deleted."));
    // (Information: a good timer run on the way would clear an error.)
    home->syncCycle()->setPersistentMessage(QStringLiteral("Course subject labels updated."), false);
    // The message set by hand is plain text and no longer the notice, so the change of language
    // must not turn it back into the translated "Course deleted.".
    harness.setLanguage(QStringLiteral("zh"));
    harness.timers().advance(TeacherHomePage::kDeletedNoticeLifetime);
    // The full lifetime of the replaced notice has passed, and its expiry must not clear a message
    // that is not its own.
    EXPECT_EQ(card(), QStringLiteral("Course subject labels updated."));
}

} // namespace
} // namespace corvida
