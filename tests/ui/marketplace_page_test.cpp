// The marketplace page against the in-process server: the student's card
// states and actions, the read-only catalog of other roles, the requests,
// the pages and filters, the empty texts and the load error.

#include "marketplace_test_support.h"

#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_dialogs.h"

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

namespace corvida::test {
namespace {

using MarketplacePageTest = MarketplacePageFixture;

// Six courses, one for each card state, are checked after a single page load. The seeding is
// finished before open(), because the page reads the server there and the checks below look at the
// widgets without loading again. Six cards also fit on one page of ten, so no paging is needed to
// reach them.
TEST_F(MarketplacePageTest, EveryStudentCardShowsItsStateAndTheMatchingAction)
{
    // Rows may stop after `action`: the defaults then stand for an enabled action and no quit
    // button. The last three rows rely on this, while "pending" gives one value more to say that
    // its action is disabled.
    struct Row {
        const char *name;
        qint64 id = 0;
        QString status;
        QString bundleLine;
        QString action;
        bool actionEnabled = true;
        bool quit = false;
    };
    // textOf() returns this same text for a label that is missing or hidden, so a row holding it
    // asserts that the card shows no such line.
    const QString none = QStringLiteral("<none>");
    const QString enrolled = QStringLiteral("Enrolled.");
    const QString requestEnrollment = QStringLiteral("Request Enrollment");
    // The courses are seeded while the list is built, and each row keeps the id that the object
    // names of its card end in, such as course_status_<id>.
    std::vector<Row> rows{
        {"enrolled with a bundle", addCourse(QStringLiteral("A enrolled")), enrolled, none, QStringLiteral("Download Course"), true, true},
        {"enrolled without a bundle", addCourse(QStringLiteral("B no bundle")), enrolled, QStringLiteral("Bundle: Not uploaded yet."),
         QStringLiteral("No Bundle"), false, true},
        {"pending", addCourse(QStringLiteral("C pending")), QStringLiteral("Request pending."), none, QStringLiteral("Request pending."), false},
        {"rejected", addCourse(QStringLiteral("D rejected")), QStringLiteral("Request rejected."), none, requestEnrollment},
        {"approved, then quit", addCourse(QStringLiteral("E approved")), none, none, requestEnrollment},
        {"no request", addCourse(QStringLiteral("F open")), none, none, requestEnrollment},
    };
    // Row 0 gets an enrollment and a bundle, row 1 the enrollment alone. That difference decides
    // between an enabled "Download Course" and a disabled "No Bundle" with its extra bundle line.
    enroll(rows[0].id, student);
    uploadBundle(rows[0].id, zipBytes(QStringLiteral("x")));
    enroll(rows[1].id, student);
    // The requests are written into the table with their final status, so no teacher has to decide
    // them first.
    addRequest(rows[2].id, QStringLiteral("pending"), student);
    addRequest(rows[3].id, QStringLiteral("rejected"), student);
    // An approved request without an enrollment is what remains after a student has quit. The card
    // must not read it as enrolled: it shows no status and offers a new request.
    addRequest(rows[4].id, QStringLiteral("approved"), student);
    // Another student's request changes nothing here.
    addRequest(rows[5].id, QStringLiteral("pending"), otherStudent);

    MarketplacePage &shown = open(QStringLiteral("sam"));
    EXPECT_TRUE(shown.studentMode());
    for (const Row &row : rows) {
        EXPECT_EQ(idText("course_status_", row.id), row.status) << row.name;
        EXPECT_EQ(idText("course_bundle_line_", row.id), row.bundleLine) << row.name;
        QPushButton *action = button("course_action_", row.id);
        // The button is dereferenced in the next lines, so a missing one has to end the test here.
        // The row's name in the message tells which state failed.
        ASSERT_TRUE(action) << row.name;
        EXPECT_EQ(action->text(), row.action) << row.name;
        EXPECT_EQ(action->isEnabled(), row.actionEnabled) << row.name;
        QPushButton *quit = button("request_quit_", row.id);
        // button() also gives null for a hidden button, so a quit button that exists but is not
        // shown counts as absent.
        EXPECT_EQ(quit != nullptr, row.quit) << row.name;
        if (quit) {
            EXPECT_TRUE(quit->isEnabled()) << row.name;
        }
        EXPECT_EQ(idText("course_teacher_", row.id), QStringLiteral("Teacher: tess")) << row.name;
    }
}

// The same page opened by a teacher has to show the course details without any student state, and
// without making the two requests that would fetch such state.
TEST_F(MarketplacePageTest, OtherRolesSeeTheCatalogReadOnlyAndNeverAskForEnrollments)
{
    const qint64 label = h.server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const qint64 course = addCourse({.subject = QStringLiteral("Geometry"),
                                       .grade = QStringLiteral("Grade 7"),
                                                                 .description = QStringLiteral("Shapes and angles"),
                                                                 .subjectLabelIds = {label}});
    // Somebody is enrolled in the course, so the missing status further down is not simply due to
    // there being no enrollment on the server.
    enroll(course, student);
    // Forgetting the requests up to this point makes the counts at the end cover just the sign-in
    // and the page's opening.
    h.server().clearRequests();

    MarketplacePage &shown = open(QStringLiteral("tess"));
    EXPECT_FALSE(shown.studentMode());
    EXPECT_EQ(idText("course_title_", course), QStringLiteral("Geometry"));
    EXPECT_EQ(idText("course_labels_", course), QStringLiteral("Labels: Mathematics"));
    EXPECT_EQ(idText("course_grade_", course), QStringLiteral("Grade: Grade 7"));
    EXPECT_EQ(idText("course_description_", course), QStringLiteral("Shapes and angles"));
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("<none>"));
    EXPECT_EQ(button("course_action_", course), nullptr);
    // Counting requests shows more than the widgets can: a page that asked for enrollments and
    // then hid the answer would pass the checks above but fail here.
    EXPECT_EQ(h.server().requestCount("GET", "/api/enrollments"), 0);
    EXPECT_EQ(h.server().requestCount("GET", "/api/enrollment-requests"), 0);
    // Exactly one read of the catalog is expected, so a page that loaded twice while opening would
    // fail with a count of 2.
    EXPECT_EQ(h.server().requestCount("GET", "/api/catalog/courses"), 1);
}

// One request is accepted and one refused. After the first the page reloads and the card changes;
// after the second the card stays as it was and the message card turns into an error.
TEST_F(MarketplacePageTest, AnEnrollmentRequestGoesOutAsTypedAndAReloadShowsItPending)
{
    const qint64 wanted = addCourse(QStringLiteral("Open course"));
    const qint64 refused = addCourse(QStringLiteral("Refused course"));
    open(QStringLiteral("sam"));

    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(wanted)));
    ASSERT_TRUE(h.waitForDialog());
    // The two spaces after the comma matter: trimming or collapsing the text anywhere on its way
    // to the server would change what is compared below.
    ASSERT_TRUE(h.typeInDialog(QStringLiteral("please,  let me in")));
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(waitUntil([&] { return message() == QStringLiteral("Enrollment request sent."); }));
    EXPECT_FALSE(page->messageCard()->isError());
    // The notice and the card are awaited separately, because the new status comes with the reload
    // and not with the notice itself.
    ASSERT_TRUE(waitUntil([&] { return idText("course_status_", wanted) == QStringLiteral("Request pending."); }));
    // The message is read from the server's own table, so the check covers what arrived and not
    // what the page believes it sent. The course has a single request, which makes the first match
    // the right one.
    const QString stored = h.server().database().transact([&](server::ServerDatabase &db) {
        auto requests = db.table<server::EnrollmentRequests>();
        return requests.selectFirst(requests.col.courseId == wanted)->message;
    });
    EXPECT_EQ(stored, QStringLiteral("please,  let me in"));

    // A request the server refuses leaves the card and shows the server's reason.
    addRequest(refused, QStringLiteral("pending"), student);
    // The row above was written without the page knowing, so the card still offers its button. It
    // is therefore the server that refuses the second request, not the page.
    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(refused)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    // message() may be empty while the request is under way, hence value_or(). The notice of the
    // first request does not start with this prefix, so the wait cannot end on it.
    ASSERT_TRUE(waitUntil([&] { return message().value_or(QString()).startsWith(QStringLiteral("Request failed: ")); }));
    EXPECT_EQ(*message(), QStringLiteral("Request failed: An enrollment request for this course is already pending."));
    EXPECT_TRUE(page->messageCard()->isError());
    // A reload would have turned this text into "Request pending.", so the old text shows that the
    // failed request left the card alone.
    EXPECT_EQ(button("course_action_", refused)->text(), QStringLiteral("Request Enrollment"));
}

// Goes through request, rejection and second request for one course. The card has to follow the
// newest state and not stay on the rejection.
TEST_F(MarketplacePageTest, AStudentRejectedWhoAsksAgainSeesTheNewRequestPending)
{
    const qint64 course = addCourse(QStringLiteral("Astronomy"));
    open(QStringLiteral("sam"));
    // Used for both requests. A failing ASSERT in here leaves the lambda but not the test, so the
    // test goes on to its next check.
    const auto requestFromTheCard = [&] {
        // The wait below accepts any message, so one left from an earlier round has to go first or
        // it would end the wait before the new request was answered.
        page->messageCard()->clear();
        ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
        ASSERT_TRUE(h.waitForDialog());
        ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
        ASSERT_TRUE(waitUntil([&] { return message().has_value(); }));
        EXPECT_EQ(*message(), QStringLiteral("Enrollment request sent."));
        // The callers read the card straight after this lambda without waiting, so the reload that
        // follows the request must be over before it returns.
        ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
        PageHarness::settle();
    };

    requestFromTheCard();
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("Request pending."));
    // The page does not show the id of a request, so it is taken from the teacher's queue. The
    // size check guards the access to the first entry.
    const HttpAnswer teacherQueue = h.server().get("/api/teacher/enrollment-requests", teacher.accessToken);
    ASSERT_EQ(teacherQueue.json.size(), 1u) << teacherQueue.body;
    const qint64 first = teacherQueue.json.at(0).at("request_id").get<qint64>();
    ASSERT_EQ(h.server()
                  .post(idPath("/api/teacher/enrollment-requests/", first, "/reject"), Json::object(),
                        teacher.accessToken)
                  .status,
              200);
    // The rejection happened on the server alone, so the page has to load again before its card
    // can show it.
    run(page->load());
    PageHarness::settle();
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("Request rejected."));

    requestFromTheCard();
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("Request pending."));
    QPushButton *action = button("course_action_", course);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text(), QStringLiteral("Request pending."));
    // A disabled button keeps the student from sending a second request while this one waits.
    EXPECT_FALSE(action->isEnabled());
}

// The dialog is cancelled first and confirmed second on the same card, so the single stored row at
// the end answers for both attempts.
TEST_F(MarketplacePageTest, AQuitRequestCarriesTheReasonAndCancellingSendsNothing)
{
    const qint64 course = addCourse(QStringLiteral("Chemistry"));
    enroll(course, student);
    open(QStringLiteral("sam"));

    ASSERT_TRUE(h.click(QStringLiteral("request_quit_%1").arg(course)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_cancel_button")));
    PageHarness::settle();
    // No message after cancelling means the page did not report a request. It also leaves the card
    // empty, so the wait for any message further down can end only on the confirmed one.
    EXPECT_FALSE(message());

    ASSERT_TRUE(h.click(QStringLiteral("request_quit_%1").arg(course)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.typeInDialog(QStringLiteral("moving away")));
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(waitUntil([&] { return message().has_value(); }));
    EXPECT_EQ(*message(), QStringLiteral("Quit request sent. Waiting for teacher approval."));
    // The select has no condition and returns the whole table. If the cancelled dialog had sent
    // something, there would be two rows instead of one.
    const std::vector<server::QuitRequestRow> quits = h.server().database().transact(
        [](server::ServerDatabase &db) { return db.table<server::QuitRequests>().select(); });
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].reason, QStringLiteral("moving away"));
    // Lets the reload after the request finish, so the fixture is not taken down in the middle of
    // it.
    EXPECT_TRUE(waitUntil([&] { return !page->isLoading(); }));
}

// A notice about a sent request lasts through refreshes until the server reports a decision. This
// is followed for an enrollment, then for a quit, and last for a notice that another message has
// replaced.
TEST_F(MarketplacePageTest, ARequestsNoticeStaysWhileItWaitsAndGoesOnceTheTeacherHasDecided)
{
    const qint64 course = addCourse(QStringLiteral("Geology"));
    open(QStringLiteral("sam"));
    // Events are processed before the wait because isLoading() may still be false right after the
    // click, which would end the wait before the load had begun. The second settle lets the page
    // finish its own updates.
    const auto refresh = [&] {
        ASSERT_TRUE(h.click(QStringLiteral("marketplace_refresh_button")));
        PageHarness::settle();
        ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
        PageHarness::settle();
    };
    // `queue` is the part of the path both calls share: "quit-requests" reads
    // /api/teacher/quit-requests and posts to /api/teacher/quit-requests/<id>/approve. Expecting
    // one entry also shows that requests decided earlier have left the queue.
    const auto approveFirst = [&](const std::string &queue) {
        const HttpAnswer pending = h.server().get("/api/teacher/" + queue, teacher.accessToken);
        ASSERT_EQ(pending.json.size(), 1u) << pending.body;
        const qint64 id = pending.json.at(0).at("request_id").get<qint64>();
        ASSERT_EQ(h.server().post("/api/teacher/" + queue + "/" + std::to_string(id) + "/approve", Json::object(),
                                  teacher.accessToken).status,
                  200);
    };

    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(waitUntil([&] { return idText("course_status_", course) == QStringLiteral("Request pending."); }));
    // Nothing has been decided yet, so this refresh must keep the notice. The next one, after the
    // approval, must remove it.
    refresh();
    EXPECT_EQ(message(), QStringLiteral("Enrollment request sent."));
    approveFirst("enrollment-requests");
    refresh();
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("Enrolled."));
    EXPECT_EQ(message(), std::nullopt);

    ASSERT_TRUE(h.click(QStringLiteral("request_quit_%1").arg(course)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    // The card was empty just before, so any message that appears now belongs to the quit request.
    ASSERT_TRUE(waitForMessage());
    ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
    refresh();
    EXPECT_EQ(message(), QStringLiteral("Quit request sent. Waiting for teacher approval."));
    approveFirst("quit-requests");
    refresh();
    // The approved enrollment request is old news once the quit ended it.
    EXPECT_EQ(idText("course_status_", course), QStringLiteral("<none>"));
    ASSERT_NE(button("course_action_", course), nullptr);
    EXPECT_EQ(button("course_action_", course)->text(), QStringLiteral("Request Enrollment"));
    EXPECT_EQ(message(), std::nullopt);

    // A message that took the notice's place is news of its own and stays.
    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
    ASSERT_TRUE(h.waitForDialog());
    ASSERT_TRUE(h.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(waitUntil([&] { return idText("course_status_", course) == QStringLiteral("Request pending."); }));
    // Replaces the notice while the request is still undecided. The approval that follows would
    // have removed the notice, so a page that clears whatever the card holds would lose this text.
    page->setPersistentMessage(QStringLiteral("Bundle: Not uploaded yet."), true);
    approveFirst("enrollment-requests");
    refresh();
    EXPECT_EQ(message(), QStringLiteral("Bundle: Not uploaded yet."));
}

// Thirteen courses make a full page of ten and a second one of three. The filters are then added
// on top of each other, so each step depends on what the step before left set.
TEST_F(MarketplacePageTest, PagesOfTenWithTheBarAndFiltersReturningToPageOne)
{
    for (int i = 1; i <= 13; ++i) {
        // The number is padded to two digits, giving "Course 01" to "Course 13", so a search for
        // "course 02" or "course 12" can match one title at most. The first three are Grade 1, the
        // other ten Grade 2.
        addCourse({.subject = QStringLiteral("Course %1").arg(i, 2, 10, QLatin1Char('0')),
                   .grade = i <= 3 ? QStringLiteral("Grade 1") : QStringLiteral("Grade 2")});
    }
    MarketplacePage &shown = open(QStringLiteral("tess"));
    EXPECT_EQ(textOf(QStringLiteral("marketplace_result_count")), QStringLiteral("13 result(s)"));
    EXPECT_EQ(textOf(QStringLiteral("pagination_range")), QStringLiteral("Showing 1-10 of 13"));
    // Both buttons are looked up once and used again after paging and filtering, so the test
    // relies on the bar keeping its buttons instead of building new ones.
    auto *previous = h.find<QToolButton>(QStringLiteral("previous_page_button"));
    auto *next = h.find<QToolButton>(QStringLiteral("next_page_button"));
    EXPECT_FALSE(previous->isEnabled());
    // click() does nothing on a disabled button, so the test stops here if there is no next page
    // to go to.
    ASSERT_TRUE(next->isEnabled());
    next->click();
    PageHarness::settle();
    EXPECT_EQ(textOf(QStringLiteral("pagination_range")), QStringLiteral("Showing 11-13 of 13"));
    EXPECT_EQ(textOf(QStringLiteral("pagination_page")), QStringLiteral("Page 2 / 2"));
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(previous->isEnabled());
    EXPECT_EQ(shown.currentPage(), 2);

    // A grade from the menu narrows to one page, back on page 1.
    auto *grade = h.find<QComboBox>(QStringLiteral("grade_filter"));
    // The two grades and a first entry that filters nothing. Clearing the filters goes back to
    // that entry, index 0.
    ASSERT_EQ(grade->count(), 3);
    grade->setCurrentIndex(1);
    // Qt emits activated() when a user picks an entry, not when code sets the index, so the choice
    // has to be announced by hand.
    emit grade->activated(1);
    PageHarness::settle();
    // The page was on 2, which no longer exists with three results, so the filter has to bring it
    // back to 1.
    EXPECT_EQ(shown.currentPage(), 1);
    EXPECT_EQ(textOf(QStringLiteral("pagination_range")), QStringLiteral("Showing 1-3 of 3"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_FALSE(next->isEnabled());

    // The search narrows to one course: the bar stays, both arrows off.
    h.find<QLineEdit>(QStringLiteral("marketplace_search"))->setText(QStringLiteral("course 02"));
    PageHarness::settle();
    // The lower-case search finds "Course 02", so case is ignored. The grade filter is still on,
    // and this course passes both.
    EXPECT_EQ(textOf(QStringLiteral("pagination_range")), QStringLiteral("Showing 1-1 of 1"));
    EXPECT_EQ(textOf(QStringLiteral("pagination_page")), QStringLiteral("Page 1 / 1"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_FALSE(next->isEnabled());

    // Nothing left: the filters' own text, no bar; Clear brings everything back.
    h.find<QLineEdit>(QStringLiteral("marketplace_search"))->setText(QStringLiteral("course 12"));
    PageHarness::settle();
    // "Course 12" exists but is Grade 2, and Grade 1 is still chosen. The filters must both hold,
    // so nothing is left, and the text differs from the one for an empty catalog.
    EXPECT_EQ(textOf(QStringLiteral("marketplace_empty_text")), QStringLiteral("No courses match the current filters."));
    EXPECT_FALSE(h.find<QWidget>(QStringLiteral("pagination_bar"))->isVisible());
    ASSERT_TRUE(h.click(QStringLiteral("clear_filters_button")));
    EXPECT_EQ(textOf(QStringLiteral("marketplace_result_count")), QStringLiteral("13 result(s)"));
    EXPECT_TRUE(h.find<QLineEdit>(QStringLiteral("marketplace_search"))->text().isEmpty());
    EXPECT_EQ(grade->currentIndex(), 0);
    // With no filter set there is nothing to clear, so the button is disabled again.
    EXPECT_FALSE(h.find<QPushButton>(QStringLiteral("clear_filters_button"))->isEnabled());
}

// An empty catalog and a failed load both leave the page without cards, so each needs a text of
// its own, and the failure must be recoverable from the page.
TEST_F(MarketplacePageTest, AnEmptyCatalogAndAFailedLoadShowTheirOwnBodies)
{
    MarketplacePage &shown = open(QStringLiteral("sam"));
    EXPECT_EQ(textOf(QStringLiteral("marketplace_empty_text")), QStringLiteral("No courses available."));
    EXPECT_FALSE(h.find<QWidget>(QStringLiteral("pagination_bar"))->isVisible());

    // Without a token the catalog cannot be read; Retry loads again once it is back.
    const QString access = *h.services()->secureStorage->readAuthAccessToken();
    // Both tokens are copied before they are deleted, since the retry further down needs the same
    // ones written back.
    const QString refresh = *h.services()->secureStorage->readAuthRefreshToken();
    h.services()->secureStorage->deleteAuthTokens();
    // Added while the page cannot read the catalog, so the one result after the retry must come
    // from a new load and not from the empty list seen at first.
    addCourse(QStringLiteral("Biology"));
    test::run(shown.load());
    PageHarness::settle();
    EXPECT_EQ(textOf(QStringLiteral("marketplace_load_error")), QStringLiteral("Failed to load marketplace: Missing auth token."));
    EXPECT_TRUE(h.find<QWidget>(QStringLiteral("marketplace_search"))->isVisible());
    // If the empty text showed as well, a failed load would look like a catalog without courses.
    EXPECT_EQ(textOf(QStringLiteral("marketplace_empty_text")), QStringLiteral("<none>"));

    h.services()->secureStorage->writeAuthTokens(access, refresh);
    ASSERT_TRUE(h.click(QStringLiteral("retry_button")));
    // The click starts a load that goes on after it returns, so the result count can be read only
    // once loading has ended.
    ASSERT_TRUE(waitUntil([&] { return !shown.isLoading(); }));
    PageHarness::settle();
    EXPECT_EQ(textOf(QStringLiteral("marketplace_result_count")), QStringLiteral("1 result(s)"));
    EXPECT_FALSE(h.find<QWidget>(QStringLiteral("marketplace_error_view"))->isVisible());
}

// Reaches the page through the button on the home page instead of the fixture's open(), so it
// covers the way a user gets there, for a student and a teacher in turn.
TEST_F(MarketplacePageTest, BothHomePagesStoreIconsOpenTheMarketplace)
{
    for (const auto &[username, studentMode] : {std::pair{QStringLiteral("sam"), true}, std::pair{QStringLiteral("tess"), false}}) {
        h.signIn(username);
        PageHarness::settle();
        ASSERT_TRUE(h.click(QStringLiteral("marketplace_button"))) << username.toStdString();
        // The cast gives null when the page on top is of another type, which is how a button that
        // opened something else is noticed.
        auto *shown = qobject_cast<MarketplacePage *>(h.navigator().top());
        ASSERT_TRUE(shown) << username.toStdString();
        EXPECT_TRUE(waitUntil([&] { return !shown->isLoading(); }));
        EXPECT_EQ(shown->studentMode(), studentMode) << username.toStdString();
        // The page is taken off before signing out, so the next user's round starts with a home
        // page and not with the marketplace of the user before.
        ASSERT_TRUE(h.navigator().pop());
        run(h.context().auth->logout());
        PageHarness::settle();
    }
}

} // namespace
} // namespace corvida::test
