// The skill tree: a student's course with some progress, a selection with
// its details and search chips; the session picker and its question before
// another session, and a new one waiting for the server; the teacher's view
// of one student with the lit toggles, and a tap on a knowledge point
// without sessions there.

#include "common/async.h"
#include "db/app_database.h"
#include "models/skill_tree_parser.h"
#include "services/sync/student_course_removal.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLineEdit>

namespace corvida {
namespace {

// Builds skill tree scenes on one seeded arithmetic course, seen by a signed-in student or by a
// teacher looking at a local student. studentTree and teacherTree sign in, call seedCourse for the
// outline, nodes and progress, and push the page; each scene then adds its own selection,
// sessions, removal or tap. Data goes into the local database after the sign-in, as the ids and
// services come from the signed-in harness. Taps that end in a dialog or a wait are started as
// page tasks and left suspended while the picture is taken.
const QString kOutline = QStringLiteral(
    "1 Numbers and counting Y1-2\n"
    "1.1 Counting Y1\n"
    "1.1.1 (Counting to ten)\n"
    "1.1.2 (Counting back from twenty)\n"
    "1.1.3 (Skip counting in twos)\n"
    "1.2 Place value Y2\n"
    "1.2.1 (Tens and ones)\n"
    "1.2.2 (Comparing numbers)\n"
    "2 Addition and subtraction Y2-3\n"
    "2.1 Adding Y2\n"
    "2.1.1 (Number bonds to ten)\n"
    "2.1.2 (Adding two-digit numbers)\n"
    "2.2 Subtracting Y3\n"
    "2.2.1 (Taking away)\n"
    "2.2.2 (Finding the difference)\n"
    "2.2.3 (Subtracting across tens)\n"
    "3 Shapes Y1-3\n"
    "3.1 (Naming flat shapes)\n"
    "3.2 (Solid shapes)\n"
    "3.3 Symmetry Y3\n"
    "3.3.1 (Lines of symmetry)\n"
    "3.3.2 (Completing a pattern)\n"
    "Teacher's note: revise before the test\n");

// Uses the outline twice, as the stored textbook text and as the parser's input for the node rows,
// so each row's kpKey is the id the parser gave. The progress keys further down are spelled out by
// hand: renumbering a line of kOutline means changing them too, as well as the keys the scenes
// select and tap. Returns the id of the local course version.
qint64 seedCourse(test::PageHarness &harness, qint64 studentId)
{
    AppDatabase &db = *harness.services()->database;
    // The course belongs to a teacher row of its own. It is not named "tess", because teacherTree
    // has already signed in under that name when it calls this.
    const qint64 teacherId =
        db.createUser({.username = QStringLiteral("tess_local"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    const qint64 id = db.createCourseVersion({.teacherId = teacherId,
                                              .subject = QStringLiteral("Arithmetic"),
                                              .textbookText = kOutline,
                                              .sourcePath = QStringLiteral("/courses/arithmetic")});
    db.assignStudent({.studentId = studentId, .courseVersionId = id});
    const SkillTreeParseResult parsed = SkillTreeParser().parse(kOutline);
    int order = 0;
    // orderIndex counts up from 0 in the order the parser lists the nodes, which keeps the
    // outline's sequence in the database.
    for (const SkillNodePtr &node : parsed.nodes()) {
        db.courseNodes().insert(
            {.courseVersionId = id, .kpKey = node->id, .title = node->title, .description = QString(), .orderIndex = order++});
    }
    const auto key = [&](const char *kp) {
        return StudentKpKey{.studentId = studentId, .courseVersionId = id, .kpKey = QString::fromLatin1(kp)};
    };
    // Two kinds of progress: these four points are lit outright at 100 percent, while the three
    // after the loop get a single pass each, one medium, one easy and one hard. 1.2.2 and the
    // whole of 2.2 and 3.3 get none, so untouched nodes are in the picture as well.
    for (const char *kp : {"1.1.1", "1.1.2", "1.1.3", "3.1"}) {
        db.setProgressLit(key(kp), {.lit = true, .litPercent = 100});
    }
    db.incrementProgressPassedCount(key("1.2.1"), QStringLiteral("medium"));
    db.incrementProgressPassedCount(key("2.1.1"), QStringLiteral("easy"));
    db.incrementProgressPassedCount(key("2.1.2"), QStringLiteral("hard"));
    return id;
}

// Seeds the course only once the sync begun by the sign-in has gone idle, so that the sync does
// not run across the rows being written. The course goes to the signed-in user's local id. The
// page is returned with level 3 chosen and 2.1.2 selected, which the callers build on.
SkillTreePage *studentTree(test::PageHarness &harness)
{
    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    harness.signIn(QStringLiteral("sam"));
    auto *home = qobject_cast<StudentHomePage *>(harness.navigator().home());
    // Both tests are needed: a cycle that has not begun is not busy either, so busy() alone could
    // end the wait too early. With a home page of another type the cast gives null, and the
    // condition stays false without touching it.
    test::waitUntil([&] { return home && home->syncCycle()->started() && !home->syncCycle()->busy(); });
    const qint64 course = seedCourse(harness, harness.currentUser()->id);
    auto *page = new SkillTreePage(harness.context(), course, false);
    harness.navigator().push(page);
    test::PageHarness::settle();
    page->chooseLevel(3);
    page->selectNode(QStringLiteral("2.1.2"));
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(skillTreeStudent, {
    .name = QStringLiteral("skill-tree-student"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        studentTree(harness);
        // "count" occurs in titles such as "Skip counting in twos" but not in that of the selected
        // 2.1.2, so search and selection concern different nodes.
        harness.find<QLineEdit>(QStringLiteral("search_field"))->setText(QStringLiteral("count"));
        test::PageHarness::settle();
        return nullptr;
    },
});

// A sync took the open course off the device.
CORVIDA_SCREENSHOT(skillTreeCourseRemoved, {
    .name = QStringLiteral("skill-tree-course-removed-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        SkillTreePage *page = studentTree(harness);
        const qint64 studentId = harness.currentUser()->id;
        // The record carries the subject and the reason itself, since the deletion below takes the
        // student's data for the course. Both calls must name the same student and version, or the
        // removal would not match the page that is open.
        harness.services()->courseRemovals->record({.studentId = studentId,
                                                    .courseVersionId = page->courseVersionId(),
                                                    .subject = QStringLiteral("Arithmetic"),
                                                    .reason = CourseRemovalReason::courseDeleted});
        harness.services()->database->deleteStudentCourseData(
            {.studentId = studentId, .courseVersionId = page->courseVersionId()});
        harness.waitForDialog();
        return nullptr;
    },
});

// The picker of a knowledge point with three sessions.
void openSessionPicker(test::PageHarness &harness)
{
    SkillTreePage *page = studentTree(harness);
    AppDatabase &db = *harness.services()->database;
    const qint64 student = harness.currentUser()->id;
    // Three shapes of title: one that repeats the point's number and name and ends in digits, a
    // plain one, and a single space, which is not an empty string yet has nothing to read.
    for (const char *title : {"2.1.2: Adding two-digit numbers 20260301", "Carrying over", " "}) {
        db.chatSessions().insert({.studentId = student, .courseVersionId = page->courseVersionId(),
                                  .kpKey = QStringLiteral("2.1.2"), .title = QString::fromUtf8(title)});
    }
    // Started as a task of the page and not run to its end: the tap stays suspended until the
    // picker is answered, so waiting for its result here would never reach the picture.
    startPageTask(page, page->handleNodeTap(QStringLiteral("2.1.2")), QStringLiteral("Screenshot tap"));
    harness.waitForDialog();
}

CORVIDA_SCREENSHOT(skillTreeSessionPicker, {
    .name = QStringLiteral("skill-tree-session-picker"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSessionPicker(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(skillTreeNewSessionDialog, {
    .name = QStringLiteral("skill-tree-new-session-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSessionPicker(harness);
        harness.answerDialog(QStringLiteral("sheet_item_0"));
        // The picker stays open beneath the question, so the wait counts two dialogs. Waiting for
        // just any dialog could be satisfied by the picker alone.
        test::waitUntil([&] { return PageDialog::openDialogs(harness.windowWidget()).size() == 2; });
        return nullptr;
    },
});

// The server has not answered yet whether it still lists the course: the
// check holds until the page goes.
class UnansweredCourseListing final : public CourseListingCheck {
public:
    explicit UnansweredCourseListing(QObject *page)
    {
        // The handler holds its own copy of the shared result and never touches this object, so it
        // may run after the check itself is gone. It is `mutable` because setFinished changes the
        // captured copy. Finishing the answer as the page is destroyed releases a coroutine still
        // waiting in stillListed.
        QObject::connect(page, &QObject::destroyed, [answer = m_answer]() mutable { answer.setFinished(); });
    }

    // Waits on a copy kept in the coroutine's own frame, so nothing is read through `this` after
    // the wait. The false is reached only when the answer is finished, which happens as the page
    // is destroyed; until then the caller sees neither yes nor no.
    QCoro::Task<bool> stillListed(StudentCourseKey) override
    {
        SharedResult<void> answer = m_answer;
        co_await answer;
        co_return false;
    }

private:
    SharedResult<void> m_answer;
};

// A new session waits for the server's word on the course.
CORVIDA_SCREENSHOT(skillTreeStartingSession, {
    .name = QStringLiteral("skill-tree-starting-session"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        SkillTreePage *page = studentTree(harness);
        // Installed before the tap, which would otherwise meet the check already in place.
        // studentTree adds no sessions, unlike openSessionPicker, so the tap goes on to a new
        // session and stops at this check.
        harness.services()->sessionService->setCourseListingCheck(std::make_shared<UnansweredCourseListing>(page));
        startPageTask(page, page->handleNodeTap(QStringLiteral("2.1.2")), QStringLiteral("Screenshot tap"));
        test::PageHarness::settle();
        return nullptr;
    },
});

// The signed-in user is the teacher, so the page can't take the student from there: "kim" is a
// local row, and the id is passed both to seedCourse and as the page's last argument. The `true`
// before it is what studentTree passes as false.
SkillTreePage *teacherTree(test::PageHarness &harness)
{
    harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    harness.signIn(QStringLiteral("tess"));
    AppDatabase &db = *harness.services()->database;
    const qint64 student =
        db.createUser({.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("student")});
    const qint64 course = seedCourse(harness, student);
    auto *page = new SkillTreePage(harness.context(), course, true, student);
    harness.navigator().push(page);
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(skillTreeTeacher, {
    .name = QStringLiteral("skill-tree-teacher"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // 3.3 is a section with the points 3.3.1 and 3.3.2 below it, not a point itself, and
        // seedCourse gives none of the three any progress.
        teacherTree(harness)->selectNode(QStringLiteral("3.3"));
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(skillTreeNoSessions, {
    .name = QStringLiteral("skill-tree-no-sessions"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        SkillTreePage *page = teacherTree(harness);
        // seedCourse writes nodes and progress but no chat sessions, so this tap finds none for
        // 3.3.1 and ends in a dialog.
        startPageTask(page, page->handleNodeTap(QStringLiteral("3.3.1")), QStringLiteral("Screenshot tap"));
        harness.waitForDialog();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
