// The teacher's requests page against the in-process server: the two tile
// kinds, decisions with their reloads and failures, and the load's order.

#include "server/server_database.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/teacher_enrollment_requests_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Every test seeds accounts, courses and requests on the in-process server first, then calls
// open(), since the page loads when it is pushed. The requests go through the HTTP routes with the
// student's own token, so the page reads what a real client would have stored. Widgets are found
// by object name, and tile names carry the request id. After a click a test has to wait for a
// visible result, because the decision and the reload run asynchronously.
class TeacherEnrollmentRequestsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        // Installed before signing in, so the teacher home that the sign-in opens already has idle
        // runs and sends no sync traffic into these tests.
        test::installIdleTeacherHomeSyncRuns(harness);
        harness.signIn(QStringLiteral("tess"));
    }

    test::SeededAccount student(const QString &name)
    {
        return harness.server().seedAccount(name, server::Role::Student);
    }
    qint64 course(const QString &subject)
    {
        return harness.server().seedCourse(teacher.userId, {.subject = subject});
    }
    void askToJoin(const test::SeededAccount &who, qint64 courseId, const std::string &message)
    {
        // A fatal assertion here returns from this helper only. The calling test goes on with the
        // failure recorded.
        ASSERT_EQ(harness.server()
                      .post("/api/enrollment-requests", Json{{"course_id", courseId}, {"message", message}},
                            who.accessToken)
                      .status,
                  200);
    }
    void askToQuit(const test::SeededAccount &who, qint64 courseId, const std::string &reason)
    {
        // The enrollment is seeded directly, so the student needs no approved join request before
        // asking to quit. The route takes the enrollment id, not the course id.
        const qint64 enrollment = harness.server().seedEnrollment(courseId, who.userId);
        ASSERT_EQ(harness.server()
                      .post("/api/enrollments/" + std::to_string(enrollment) + "/quit-request",
                            Json{{"reason", reason}}, who.accessToken)
                      .status,
                  200);
    }
    // Renames a server table so that the endpoints reading it fail.
    void breakServerTable(const QString &table, bool broken)
    {
        // With broken set, "quit_requests" becomes "quit_requests_gone"; with false the same two
        // names swap roles. A call with false must follow one with true, or there is no table to
        // rename. The rows survive both ways, so a later load finds the same requests.
        const QString from = broken ? table : table + QStringLiteral("_gone");
        const QString to = broken ? table + QStringLiteral("_gone") : table;
        harness.server().database().transact([&](server::ServerDatabase &db) {
            // The names are put in as text because SQL takes no bound parameters for table names.
            db.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(from, to));
        });
    }

    TeacherEnrollmentRequestsPage *open()
    {
        page = new TeacherEnrollmentRequestsPage(harness.context());
        harness.navigator().push(page);
        harness.settle();
        // A load that fails also ends loading(), so tests of the error view can use open() as
        // well.
        waitLoaded();
        return page;
    }
    void waitLoaded()
    {
        // Fatal assertions need a function that returns void, so this wait stands apart from
        // open(), which returns the page.
        ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
        harness.settle();
    }
    QStringList tileTexts()
    {
        QStringList texts;
        QWidget *tiles = harness.find(QStringLiteral("request_tiles"));
        // A missing list and a hidden one both give an empty result, so stale tiles behind the
        // error view or the empty state are not reported.
        if (!tiles || !tiles->isVisible()) {
            return texts;
        }
        // Section headings are labels too and appear in the result. The comparisons rely on the
        // labels coming back in the order they stand in the list.
        for (QLabel *label : tiles->findChildren<QLabel *>()) {
            texts.append(label->text());
        }
        return texts;
    }
    QPushButton *button(const QString &tile, const QString &name)
    {
        QWidget *found = harness.find(tile);
        // The button names repeat in each tile, so the search starts from one tile. The result is
        // null when the tile or the button is missing.
        return found ? found->findChild<QPushButton *>(name) : nullptr;
    }
    // Reads the message the card holds, whether or not the card is visible; tests check visibility
    // separately.
    std::optional<QString> card() { return page->messageCard()->message(); }
    bool shown(const QString &name)
    {
        QWidget *widget = harness.find(name);
        return widget && widget->isVisible();
    }
    qint64 pendingRequestId(const char *path)
    {
        const test::HttpAnswer pending = harness.server().get(path, teacher.accessToken);
        // Takes the first entry, so it fits tests with a single pending request of that kind. An
        // empty list gives 0.
        return pending.json.empty() ? 0 : pending.json[0].value("request_id", qint64(0));
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    TeacherEnrollmentRequestsPage *page = nullptr;
};

TEST_F(TeacherEnrollmentRequestsPageTest, TilesShowBothKindsInServerOrderWithTheirFallbackTexts)
{
    const test::SeededAccount ann = student(QStringLiteral("ann"));
    const test::SeededAccount bob = student(QStringLiteral("bob"));
    const test::SeededAccount cy = student(QStringLiteral("cy"));
    const qint64 algebra = course(QStringLiteral("Algebra"));
    const qint64 botany = course(QStringLiteral("Botany"));
    askToJoin(ann, algebra, "x");
    askToJoin(bob, algebra, "");
    // Our server trims what students send; a message of spaces stored by
    // another client still shows as it is.
    harness.server().database().transact([](server::ServerDatabase &db) {
        // The "x" ann sent serves as a marker: the condition hits her row alone and leaves bob's
        // empty message as it was.
        db.execute(QStringLiteral("UPDATE enrollment_requests SET message = '   ' WHERE message = 'x'"));
    });
    // The two reasons cover both outcomes of trimming: three spaces end up as the fallback text,
    // and "  too hard  " is shown as "too hard".
    askToQuit(cy, botany, "   ");
    askToQuit(ann, botany, "  too hard  ");

    open();
    EXPECT_TRUE(shown(QStringLiteral("request_list")));
    EXPECT_FALSE(shown(QStringLiteral("no_pending_requests")));
    // Enrollment requests come first, each kind under its own heading and in the order the
    // requests were made. Three spaces count as a message, while an empty one gets the fallback.
    EXPECT_EQ(tileTexts(), (QStringList{
                               QStringLiteral("Enrollment requests"),
                               QStringLiteral("ann → Algebra"), QStringLiteral("   "),
                               QStringLiteral("bob → Algebra"), QStringLiteral("No message."),
                               QStringLiteral("Quit course requests"),
                               QStringLiteral("cy requests to quit Botany"), QStringLiteral("No reason provided."),
                               QStringLiteral("ann requests to quit Botany"), QStringLiteral("too hard"),
                           }));
    EXPECT_FALSE(shown(QStringLiteral("PersistentMessageCard")) && card().has_value());

    harness.setLanguage(QStringLiteral("zh"));
    // The first five labels are the enrollment section. Its "No message." fallback follows the
    // language, but its heading stays English.
    EXPECT_EQ(tileTexts().mid(0, 5), (QStringList{
                                          QStringLiteral("Enrollment requests"),
                                          QStringLiteral("ann → Algebra"), QStringLiteral("   "),
                                          QStringLiteral("bob → Algebra"), QStringLiteral("无留言。"),
                                      }));
    // Index 7 is cy's reason: five enrollment labels, the quit heading, cy's title, then the
    // reason. This fallback is not translated.
    EXPECT_EQ(tileTexts().at(7), QStringLiteral("No reason provided."));
    // The number in the tile name is the request id; the test counts on the first request stored
    // having id 1.
    EXPECT_EQ(button(QStringLiteral("request_tile_1"), QStringLiteral("approve_request_button"))->text(),
              QStringLiteral("通过"));
    EXPECT_EQ(button(QStringLiteral("request_tile_1"), QStringLiteral("reject_request_button"))->text(),
              QStringLiteral("拒绝"));
}

TEST_F(TeacherEnrollmentRequestsPageTest, ADecisionReloadsAndTheMessageOutlivesTheEmptyState)
{
    const test::SeededAccount ann = student(QStringLiteral("ann"));
    const qint64 algebra = course(QStringLiteral("Algebra"));
    askToJoin(ann, algebra, "hello");
    open();
    // The id has to be read while the request is pending. After the approval the list is empty and
    // the helper would return 0.
    const qint64 requestId = pendingRequestId("/api/teacher/enrollment-requests");
    const QString tile = QStringLiteral("request_tile_%1").arg(requestId);
    ASSERT_NE(button(tile, QStringLiteral("approve_request_button")), nullptr);

    button(tile, QStringLiteral("approve_request_button"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return card() == QStringLiteral("Request updated."); }));
    EXPECT_FALSE(page->messageCard()->isError());
    // The message does not show that the reload is over, so the load is awaited before the empty
    // state is checked.
    waitLoaded();
    // Asked with ann's token: the approval has made her a member of the one course.
    EXPECT_EQ(harness.server().get("/api/enrollments", ann.accessToken).json.size(), 1u);
    EXPECT_TRUE(shown(QStringLiteral("no_pending_requests")));
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("no_pending_requests"))->text(), QStringLiteral("No pending requests."));
    // The empty state hides the card, but the card keeps its message, which the next part of the
    // test depends on.
    EXPECT_FALSE(page->messageCard()->isVisible());

    // A later load with a request brings the kept message back above it.
    const test::SeededAccount bob = student(QStringLiteral("bob"));
    askToQuit(bob, algebra, "moving");
    test::run(page->load());
    harness.settle();
    EXPECT_TRUE(page->messageCard()->isVisible());
    EXPECT_EQ(card(), QStringLiteral("Request updated."));
    // With no enrollment requests left, their heading is missing too; a section appears only when
    // it has tiles.
    EXPECT_EQ(tileTexts(), (QStringList{QStringLiteral("Quit course requests"),
                                        QStringLiteral("bob requests to quit Algebra"), QStringLiteral("moving")}));

    // Rejecting the quit request: the enrollment stays.
    const qint64 quitId = pendingRequestId("/api/teacher/quit-requests");
    button(QStringLiteral("quit_request_tile_%1").arg(quitId), QStringLiteral("reject_request_button"))->click();
    // Waiting for "Request updated." would prove nothing here, since the card still holds it from
    // the approval. The empty state appears only after the reload that follows the rejection.
    ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("no_pending_requests")); }));
    EXPECT_EQ(harness.server().requestCount("POST", "/api/teacher/quit-requests/" + std::to_string(quitId) + "/reject"), 1);
    EXPECT_EQ(harness.server().get("/api/enrollments", bob.accessToken).json.size(), 1u);
}

TEST_F(TeacherEnrollmentRequestsPageTest, ARefusedDecisionShowsItsErrorAndKeepsTheList)
{
    const test::SeededAccount ann = student(QStringLiteral("ann"));
    askToJoin(ann, course(QStringLiteral("Algebra")), "hi");
    open();
    const qint64 requestId = pendingRequestId("/api/teacher/enrollment-requests");
    // Decided elsewhere in the meantime: the server refuses the second decision.
    ASSERT_EQ(harness.server()
                  .post("/api/teacher/enrollment-requests/" + std::to_string(requestId) + "/reject", Json::object(),
                        teacher.accessToken)
                  .status,
              200);
    const QStringList before = tileTexts();
    // Counted after pendingRequestId(), which asks for the same path itself, so that its request
    // cannot pass for a reload.
    const int loads = harness.server().requestCount("GET", "/api/teacher/enrollment-requests");

    button(QStringLiteral("request_tile_%1").arg(requestId), QStringLiteral("approve_request_button"))->click();
    // Only the prefix is compared, because the rest of the text comes from the error.
    ASSERT_TRUE(test::waitUntil([&] { return card().value_or(QString()).startsWith(QStringLiteral("Request failed: ")); }))
        << card().value_or("<none>").toStdString();
    harness.settle();
    EXPECT_TRUE(page->messageCard()->isError());
    EXPECT_TRUE(page->messageCard()->isVisible());
    EXPECT_EQ(tileTexts(), before);
    EXPECT_EQ(harness.server().requestCount("GET", "/api/teacher/enrollment-requests"), loads) << "no reload";

    harness.setLanguage(QStringLiteral("zh"));
    // The request is still decided on the server, so this call is refused as well, and the new
    // message is built in the language now set.
    test::run(page->resolveRequest({.requestId = requestId}, true));
    EXPECT_TRUE(card().value_or(QString()).startsWith(QStringLiteral("申请失败：")));
}

TEST_F(TeacherEnrollmentRequestsPageTest, AFailedLoadShowsTheErrorViewAndTheListsStayWhole)
{
    const test::SeededAccount ann = student(QStringLiteral("ann"));
    const qint64 algebra = course(QStringLiteral("Algebra"));
    askToJoin(ann, algebra, "hi");

    // The enrollment requests fail: the quit requests are never asked for.
    breakServerTable(QStringLiteral("enrollment_requests"), true);
    open();
    EXPECT_TRUE(shown(QStringLiteral("load_error_view")));
    EXPECT_FALSE(shown(QStringLiteral("request_list")));
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("load_error_text"))
                    ->text()
                    .startsWith(QStringLiteral("Failed to load marketplace: ")));
    // Zero requests show the order of the load: enrollment requests first, and quit requests only
    // once those have arrived.
    EXPECT_EQ(harness.server().requestCount("GET", "/api/teacher/quit-requests"), 0);

    // Retry after the fault is mended.
    breakServerTable(QStringLiteral("enrollment_requests"), false);
    ASSERT_TRUE(harness.click(QStringLiteral("retry_button")));
    waitLoaded();
    EXPECT_EQ(tileTexts(), (QStringList{QStringLiteral("Enrollment requests"), QStringLiteral("ann → Algebra"),
                                        QStringLiteral("hi")}));

    // The quit requests fail after a good first fetch: neither list changes.
    const test::SeededAccount bob = student(QStringLiteral("bob"));
    // A second request makes the server's answer differ from the list on the page. Without it, an
    // unchanged list would not show that the fetched one was held back.
    askToJoin(bob, algebra, "me too");
    breakServerTable(QStringLiteral("quit_requests"), true);
    ASSERT_TRUE(harness.click(QStringLiteral("refresh_button")));
    waitLoaded();
    EXPECT_TRUE(shown(QStringLiteral("load_error_view")));
    // The first fetch returned ann and bob, yet the page still has ann alone: it takes over the
    // lists only when both fetches succeed. The check is fatal because the next line reads element
    // 0.
    ASSERT_EQ(page->enrollmentRequests().size(), 1u);
    EXPECT_EQ(page->enrollmentRequests()[0].studentUsername, QStringLiteral("ann"));
    breakServerTable(QStringLiteral("quit_requests"), false);
    // No load runs after the language change, so the error view already on screen has to translate
    // itself, prefix and button alike.
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(harness.find<QPushButton>(QStringLiteral("retry_button"))->text(), QStringLiteral("重试"));
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("load_error_text"))->text().startsWith(QStringLiteral("加载市场失败：")));
}

} // namespace
} // namespace corvida
