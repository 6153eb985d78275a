// Sessions opened from the skill tree's detail rows, the teacher's view of
// one student, and the teacher's lit toggles.

#include "skill_tree_fixture.h"

#include "app/corvida_app.h"
#include "common/async.h"
#include "services/tutoring/session_service.h"
#include "ui/pages/chat_session_page.h"
#include "ui/progress_display.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <limits>
#include <map>

namespace corvida {
namespace {

// Drives the skill tree page through a test harness and checks both the screen and the database
// afterwards. A test signs in a user, seeds a course, opens the page and taps a node's detail row,
// which leads to a chat page, a session picker or a message dialog. The harness, its navigator and
// the database are shared state, so sessions, progress rows and SQL triggers must be in place
// before the step that depends on them. Much of the page's work finishes asynchronously, so the
// tests settle or wait on a condition before reading results.
class SkillTreeSessionsTest : public test::SkillTreeFixture {
protected:
    // Writes the row straight to the database, bypassing the page and the session service, and
    // returns its id. An empty optional for the title is distinct from a blank string, and the
    // picker test uses both.
    qint64 addSession(qint64 studentId, qint64 course, const QString &kpKey, std::optional<QString> title)
    {
        return db().chatSessions().insert(
            {.studentId = studentId, .courseVersionId = course, .kpKey = kpKey, .title = std::move(title)});
    }

    // Taps the detail row of `id` (selecting the node first so its row is
    // shown); `done` is set when the tap has run to its end.
    void tapRow(SkillTreePage *page, const QString &id, bool *done = nullptr)
    {
        // Selecting is skipped when the row is already there, so a repeated tap does not disturb
        // the current selection.
        if (!harness.find<QWidget>(QStringLiteral("detail_row_") + id)) {
            page->selectNode(id);
            test::PageHarness::settle();
        }
        QWidget *row = harness.find<QWidget>(QStringLiteral("detail_row_") + id);
        // A fatal assertion in a helper returns from the helper alone. The calling test carries
        // on, so its own checks must still cope with a tap that never happened.
        ASSERT_NE(row, nullptr) << id.toStdString();
        // Without `done` the row gets a real mouse click. A click gives the test nothing to await,
        // so a caller that wants to know when the tap ends goes through handleNodeTap directly.
        if (!done) {
            QTest::mouseClick(row, Qt::LeftButton);
            test::PageHarness::settle();
            return;
        }
        // The values are passed as parameters, not captured, because a coroutine copies its
        // parameters into its frame while captures die with the temporary lambda. `done` is a raw
        // pointer, so the caller's flag must outlive the tap.
        runDetached(
            [](QPointer<SkillTreePage> page, QString id, bool *done) -> QCoro::Task<void> {
                QCoro::Task<void> tap = page->handleNodeTap(id);
                co_await std::move(tap);
                *done = true;
            }(page, id, done),
            QStringLiteral("Tap in a test"));
    }

    // Waits for a chat page to reach the top of the navigator. The cast gives null for another
    // kind of page, and null is also what a timeout returns, so callers assert on the result
    // before using it.
    ChatSessionPage *chatOnTop()
    {
        ChatSessionPage *chat = nullptr;
        test::waitUntil([&] { return (chat = qobject_cast<ChatSessionPage *>(harness.navigator().top())) != nullptr; });
        return chat;
    }

    // Reads the item texts by probing sheet_item_0, sheet_item_1 and so on until a number is
    // missing. With no dialog open the list is empty.
    QStringList sheetItems()
    {
        QStringList texts;
        PageDialog *sheet = harness.dialog();
        for (int index = 0; sheet; ++index) {
            auto *item = sheet->findChild<QPushButton *>(QStringLiteral("sheet_item_%1").arg(index));
            if (!item) {
                break;
            }
            texts.append(item->text());
        }
        return texts;
    }

    // A missing row counts as false, so litAt(..., 0) proves that a row exists and is unlit, not
    // merely that nothing was written. The flag must agree with the percentage: 100 needs lit to
    // be true, and another value needs it to be false.
    bool litAt(qint64 studentId, qint64 course, const QString &kpKey, qint64 percent)
    {
        const std::optional<ProgressEntry> row =
            db().getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = kpKey});
        return row && row->lit == (percent == 100) && row->litPercent == percent;
    }
};

TEST_F(SkillTreeSessionsTest, AStudentsTapOnALeafWithoutSessionsStartsOneAndOpensTheChat)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    SkillTreePage *page = open(course);
    bool done = false;
    tapRow(page, QStringLiteral("2.1"), &done);

    ChatSessionPage *chat = chatOnTop();
    ASSERT_NE(chat, nullptr);
    EXPECT_FALSE(chat->isReadOnly());
    // With no earlier session there is nothing to choose from, so neither a picker nor a
    // confirmation may appear.
    EXPECT_EQ(harness.dialog(), nullptr);
    const std::vector<ChatSession> sessions =
        db().getSessionsForNode({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("2.1")});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(chat->sessionId(), sessions.front().id);
    EXPECT_EQ(sessions.front().title,
              QStringLiteral("2.1: Triangles ") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    EXPECT_EQ(page->model()->selectedId(), QStringLiteral("2.1"));

    // The tap lasts as long as the chat screen.
    test::PageHarness::settle();
    EXPECT_FALSE(done);
    harness.navigator().pop();
    test::PageHarness::settle();
    // Popping the chat lets the awaited tap finish. Waiting for it here also keeps the local flag
    // alive until the detached coroutine has written to it.
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
}

// A server that takes its time over the student's course list: it answers
// once let go, and counts how often it was asked.
class HeldCourseListing final : public CourseListingCheck {
public:
    QCoro::Task<bool> stillListed(StudentCourseKey) override
    {
        // Counted before the suspension, so a test can see that the question was asked while the
        // answer is still held back.
        ++asked;
        SharedResult<void> answer = letGo;
        co_await answer;
        co_return true;
    }

    // One result serves every call. Once it is finished, later calls go through without waiting,
    // which the second session in the test below relies on.
    SharedResult<void> letGo;
    int asked = 0;
};

TEST_F(SkillTreeSessionsTest, ANewSessionWaitingForTheServerShowsItAndTakesOneTap)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    const auto listing = std::make_shared<HeldCourseListing>();
    harness.services()->sessionService->setCourseListingCheck(listing);
    SkillTreePage *page = open(course);
    QWidget *starting = harness.find<QWidget>(QStringLiteral("session_starting"));
    ASSERT_NE(starting, nullptr);
    EXPECT_TRUE(starting->isHidden());

    tapRow(page, QStringLiteral("2.1"));
    ASSERT_TRUE(test::waitUntil([&] { return listing->asked == 1; }));
    EXPECT_TRUE(starting->isVisible());
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("session_starting_text"))->text(),
              QStringLiteral("Starting the session..."));
    // More taps while it waits start nothing.
    tapRow(page, QStringLiteral("2.1"));
    tapRow(page, QStringLiteral("2.1"));
    // A tap that got through would ask the server again, so an unchanged count shows that the two
    // extra taps were dropped.
    EXPECT_EQ(listing->asked, 1);

    listing->letGo.setFinished();
    ChatSessionPage *chat = chatOnTop();
    ASSERT_NE(chat, nullptr);
    // Three taps on the leaf, one stored session.
    EXPECT_EQ(db().chatSessions().select().size(), 1u);
    EXPECT_EQ(listing->asked, 1);
    EXPECT_TRUE(starting->isHidden());

    // Back on the tree, a tap opens a session again.
    harness.navigator().pop();
    test::PageHarness::settle();
    // 1.2 has no sessions yet, so this tap goes straight to a new one. It also shows that the
    // block on taps ends with the first start.
    tapRow(page, QStringLiteral("1.2"));
    ASSERT_NE(chatOnTop(), nullptr);
    EXPECT_EQ(listing->asked, 2);
    EXPECT_EQ(db().chatSessions().select().size(), 2u);
}

TEST_F(SkillTreeSessionsTest, AStudentPicksASessionOrConfirmsANewOneAndCancellingKeepsThePicker)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    // The three titles cover the picker's naming: padding is trimmed, while a blank title and a
    // missing one both fall back to "Session" and the row's id.
    addSession(studentId, course, QStringLiteral("1.2"), QStringLiteral("  First try  "));
    const qint64 blank = addSession(studentId, course, QStringLiteral("1.2"), QStringLiteral(" "));
    addSession(studentId, course, QStringLiteral("1.2"), std::nullopt);
    SkillTreePage *page = open(course);

    tapRow(page, QStringLiteral("1.2"));
    ASSERT_TRUE(harness.waitForDialog());
    // The untitled session was inserted right after the blank one, so its id is expected to be
    // blank + 1.
    EXPECT_EQ(sheetItems(), (QStringList{QStringLiteral("Start new session"), QStringLiteral("First try"),
                                         QStringLiteral("Session %1").arg(blank),
                                         QStringLiteral("Session %1").arg(blank + 1)}));
    // Kept so that the checks below can tell the confirmation from the picker, and can prove that
    // cancelling returns to this same sheet and not to a rebuilt one.
    PageDialog *sheet = harness.dialog();
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("sheet_item_0")));
    ASSERT_TRUE(test::waitUntil([&] { return harness.dialog() != sheet; }));
    EXPECT_EQ(dialogMessage(),
              QStringLiteral("There are already 3 sessions for this knowledge point. Start another one?"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    ASSERT_TRUE(test::waitUntil([&] { return harness.dialog() == sheet; }));

    // Item 0 starts a new session and item 1 is "First try", so item 2 is the blank-titled
    // session.
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("sheet_item_2")));
    ChatSessionPage *chat = chatOnTop();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->sessionId(), blank);
    harness.navigator().pop();

    // Confirming the new session makes a fourth.
    tapRow(page, QStringLiteral("1.2"));
    ASSERT_TRUE(harness.waitForDialog());
    harness.answerDialog(QStringLiteral("sheet_item_0"));
    // The picker is itself a dialog, so waiting for just any dialog would succeed too early. A
    // non-empty message marks the confirmation.
    ASSERT_TRUE(test::waitUntil([&] { return !dialogMessage().isEmpty(); }));
    harness.answerDialog(QStringLiteral("dialog_confirm_button"));
    ASSERT_NE(chatOnTop(), nullptr);
    EXPECT_EQ(db().getSessionsForNode({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.2")})
                  .size(),
              4u);
}

TEST_F(SkillTreeSessionsTest, EverySessionOfALongPickerCanBeReadAndTaken)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    // Each length gets its own course, so sessions from an earlier round do not show up in the
    // next picker.
    for (const int count : {25, 60, 500}) {
        SCOPED_TRACE(count);
        const qint64 course = seedCourse(studentId);
        // Maps titles to ids, so the final check follows whichever title the picker shows last and
        // does not assume an order.
        std::map<QString, qint64> ids;
        for (int i = 1; i <= count; ++i) {
            const QString title = QStringLiteral("Try %1").arg(i);
            ids[title] = addSession(studentId, course, QStringLiteral("1.2"), title);
        }
        SkillTreePage *page = open(course);
        tapRow(page, QStringLiteral("1.2"));
        ASSERT_TRUE(harness.waitForDialog());
        PageDialog *sheet = harness.dialog();
        test::PageHarness::settle();
        // The sheet may take at most 60 percent of the window, with one pixel allowed for
        // rounding. For a window 801 high, 801 * 6 / 10 is 480 in integers, so 481 still passes.
        EXPECT_LE(sheet->height(), harness.app().window()->height() * 6 / 10 + 1);

        // Each row, brought into view as the user scrolls, shows whole and
        // at its full height, below the one before it.
        const QStringList texts = sheetItems();
        // One more than the sessions, for the "Start new session" item.
        ASSERT_EQ(texts.size(), count + 1);
        // The lowest int lets the first row pass the comparison wherever it starts.
        int previousBottom = std::numeric_limits<int>::min();
        QPushButton *item = nullptr;
        for (int index = 0; index <= count; ++index) {
            item = sheet->findChild<QPushButton *>(QStringLiteral("sheet_item_%1").arg(index));
            // Climbs from the item to the sheet and scrolls whatever scroll areas lie between, so
            // the test need not know how the sheet nests its list.
            for (QWidget *at = item->parentWidget(); at && at != sheet; at = at->parentWidget()) {
                if (auto *scroll = qobject_cast<QScrollArea *>(at)) {
                    scroll->ensureWidgetVisible(item, 0, 0);
                }
            }
            // Measured in the sheet's coordinates after scrolling, so a row cut off at an edge
            // fails the containment check.
            const QRect shown(item->mapTo(sheet, QPoint(0, 0)), item->size());
            ASSERT_TRUE(sheet->rect().contains(shown)) << index;
            ASSERT_GE(item->height(), item->sizeHint().height()) << index;
            // Measured in the item's own parent, where scrolling does not shift it, so positions
            // from different scroll offsets can be compared.
            const QRect inList(item->mapTo(item->parentWidget(), QPoint(0, 0)), item->size());
            ASSERT_GE(inList.top(), previousBottom) << index;
            // QRect::bottom() is top + height - 1, hence the added one. A row at top 0 with height
            // 40 has bottom 39, and the next row may start at 40.
            previousBottom = inList.bottom() + 1;
        }
        // The last one, scrolled to, is the one that opens.
        QTest::mouseClick(item, Qt::LeftButton);
        ChatSessionPage *chat = chatOnTop();
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->sessionId(), ids.at(texts.last()));
        // The first pop leaves the chat and the second leaves the tree page, so the next round
        // opens a fresh page for its own course.
        harness.navigator().pop();
        test::PageHarness::settle();
        harness.navigator().pop();
        test::PageHarness::settle();
    }
}

TEST_F(SkillTreeSessionsTest, TapsThatCannotOpenASessionSayWhy)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    SkillTreePage *page = open(course);
    // The cases run in order on one page and one database, and what `arrange` does is not undone.
    // The trigger that blocks new sessions therefore comes last. `message` needs only to be
    // contained in the dialog's text.
    struct Case {
        const char *name;
        QString id;
        std::function<void()> arrange;
        QString message;
    };
    const std::vector<Case> cases = {
        {"the root has no knowledge-point row", QStringLiteral("math"), [] {},
         QStringLiteral("Unable to open session for math. Course data is missing.")},
        {"the row is gone", QStringLiteral("2.2"),
         [&] { db().execute(QStringLiteral("DELETE FROM course_nodes WHERE kp_key = '2.2'")); },
         QStringLiteral("Unable to open session for 2.2. Course data is missing.")},
        {"the new session cannot be stored", QStringLiteral("1.1.1"),
         [&] {
             // RAISE(ABORT) makes SQLite fail the insert with this text, which lets the test
             // follow a storage error through to the dialog.
             db().execute(QStringLiteral("CREATE TRIGGER refuse_sessions BEFORE INSERT ON chat_sessions "
                                         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
         },
         QStringLiteral("disk is full")},
    };
    for (const Case &c : cases) {
        c.arrange();
        tapRow(page, c.id);
        ASSERT_TRUE(harness.waitForDialog()) << c.name;
        EXPECT_EQ(harness.dialog()->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
                  QStringLiteral("Request failed"))
            << c.name;
        EXPECT_TRUE(dialogMessage().contains(c.message)) << c.name << ": " << dialogMessage().toStdString();
        harness.answerDialog(QStringLiteral("dialog_close_button"));
        // The dialog must be gone before the next case, whose wait would otherwise be met by this
        // one.
        EXPECT_TRUE(test::waitUntil([&] { return harness.dialog() == nullptr; })) << c.name;
        EXPECT_EQ(harness.navigator().top(), page) << c.name;
    }
}

TEST_F(SkillTreeSessionsTest, ATeacherReadsTheViewedStudentsSessionsReadOnly)
{
    const qint64 teacherId = signIn(QStringLiteral("tess"), server::Role::Teacher);
    ASSERT_GT(teacherId, 0);
    const qint64 studentId = db().createUser(
        {.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("student")});
    const qint64 course = seedCourse(studentId);
    const qint64 first = addSession(studentId, course, QStringLiteral("2.1"), QStringLiteral("Angles"));
    addSession(studentId, course, QStringLiteral("2.1"), QStringLiteral("Sides"));
    SkillTreePage *page = open(course, true);
    // No student is passed to open(), so the page finds the assigned one itself, and the tap has
    // to wait until it has.
    ASSERT_TRUE(test::waitUntil([&] { return page->viewedStudentId() == studentId; }));

    tapRow(page, QStringLiteral("2.1"));
    ASSERT_TRUE(harness.waitForDialog());
    // The teacher's picker has no "Start new session" item, so item 0 is already the first
    // session.
    EXPECT_EQ(sheetItems(), (QStringList{QStringLiteral("Angles"), QStringLiteral("Sides")}));
    harness.answerDialog(QStringLiteral("sheet_item_0"));
    ChatSessionPage *chat = chatOnTop();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->sessionId(), first);
    EXPECT_TRUE(chat->isReadOnly());
    harness.navigator().pop();

    // No sessions: nothing is created for the student.
    tapRow(page, QStringLiteral("2.2"));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogMessage(), QStringLiteral("No sessions yet."));
    harness.answerDialog(QStringLiteral("dialog_close_button"));
    EXPECT_TRUE(
        db().getSessionsForNode({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("2.2")})
            .empty());
}

TEST_F(SkillTreeSessionsTest, ATeachersViewWithoutAssignedStudentsHasNoLitButtonsAndSaysSoOnATap)
{
    signIn(QStringLiteral("tess"), server::Role::Teacher);
    SkillTreePage *page = open(seedCourse(0), true);
    test::PageHarness::settle();
    // A leaf is selected first, so the missing lit button cannot be put down to an empty
    // selection.
    page->selectNode(QStringLiteral("2.1"));
    EXPECT_EQ(page->viewedStudentId(), std::nullopt);
    EXPECT_EQ(harness.find<QPushButton>(QStringLiteral("lit_button")), nullptr);

    tapRow(page, QStringLiteral("2.1"));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogMessage(), QStringLiteral("No assigned student for this course."));
}

TEST_F(SkillTreeSessionsTest, AllLightsEveryLeafOfAPartlyLitNodeAndAgainUnlightsThem)
{
    signIn(QStringLiteral("tess"), server::Role::Teacher);
    // A local student without a server id: the materialisation fails
    // quietly and the tree shows what this device holds.
    const qint64 studentId = db().createUser(
        {.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("student")});
    const qint64 course = seedCourse(studentId);
    db().setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.1.1")},
                        {.lit = true, .litPercent = 100});
    SkillTreePage *page = open(course, true, studentId);
    // The colour shows that the stored progress has reached the tree. The button's effect depends
    // on what is lit, so the test waits for this before pressing it.
    ASSERT_TRUE(test::waitUntil([&] {
        return page->nodeColor(*page->model()->nodeById(QStringLiteral("1.1.1"))) == QColor(QStringLiteral("#81C784"));
    }));
    EXPECT_EQ(harness.dialog(), nullptr);

    const QStringList leaves{QStringLiteral("1.1.1"), QStringLiteral("1.1.2"), QStringLiteral("1.2")};
    page->selectNode(QStringLiteral("1"));
    test::PageHarness::settle();
    // One of the three leaves is lit, so the node is only partly lit and the first press lights
    // the rest. The second press finds it fully lit and turns the leaves off.
    ASSERT_TRUE(harness.click(QStringLiteral("all_button")));
    ASSERT_TRUE(test::waitUntil([&] { return page->model()->isNodeFullyLit(*page->model()->nodeById("1")); }));
    for (const QString &leaf : leaves) {
        EXPECT_TRUE(litAt(studentId, course, leaf, 100)) << leaf.toStdString();
    }
    ASSERT_TRUE(harness.click(QStringLiteral("all_button")));
    ASSERT_TRUE(test::waitUntil([&] { return !page->model()->isLit(QStringLiteral("1.2")); }));
    for (const QString &leaf : leaves) {
        EXPECT_TRUE(litAt(studentId, course, leaf, 0)) << leaf.toStdString();
    }
    // Progress is kept for leaves alone: the pressed node gets no row of its own.
    EXPECT_FALSE(db().getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1")}));

    // "lit" on a leaf acts on the leaf alone.
    page->selectNode(QStringLiteral("2.2"));
    test::PageHarness::settle();
    ASSERT_TRUE(harness.click(QStringLiteral("lit_button")));
    EXPECT_TRUE(litAt(studentId, course, QStringLiteral("2.2"), 100));
    EXPECT_FALSE(db().getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("2.1")}));
}

TEST_F(SkillTreeSessionsTest, ALitWriteFailingMidwayLeavesEveryLeafAsItWas)
{
    signIn(QStringLiteral("tess"), server::Role::Teacher);
    const qint64 studentId = db().createUser(
        {.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("student")});
    const qint64 course = seedCourse(studentId);
    // Lit beforehand, so the test can tell a leaf that kept its earlier state from one that was
    // merely never written.
    db().setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.1.2")},
                        {.lit = true, .litPercent = 100});
    // Refuses only the row for 1.2, so a write for 1.1.1 would succeed on its own. Its absence
    // below shows that the leaves are stored together or not at all.
    db().execute(QStringLiteral("CREATE TRIGGER refuse_adding BEFORE INSERT ON progress_entries "
                                "WHEN NEW.kp_key = '1.2' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    SkillTreePage *page = open(course, true, studentId);
    page->selectNode(QStringLiteral("1"));
    test::PageHarness::settle();
    ASSERT_TRUE(harness.click(QStringLiteral("all_button")));

    EXPECT_FALSE(db().getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.1.1")}));
    EXPECT_TRUE(litAt(studentId, course, QStringLiteral("1.1.2"), 100));
    EXPECT_FALSE(db().getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.2")}));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_TRUE(dialogMessage().contains(QStringLiteral("refused")));
}

} // namespace
} // namespace corvida
