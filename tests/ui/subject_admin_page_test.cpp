// The subject admin's page, opened from the teacher home, against the
// in-process server: what the server lets a subject admin see, the
// decisions, the empty texts, and a failed load.

#include "server/bundle_tables.h"
#include "server/server_database.h"
#include "support/course_upload_host.h"
#include "support/moderation_seeds.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/moderation_test_support.h"
#include "ui/pages/moderation_widgets.h"
#include "ui/pages/subject_admin_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/page_navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using server::Role;

// Drives the subject admin's page from sign-in to decision against the in-process server. SetUp
// seeds two labels and the teacher "sid", who administers nothing until a test assigns a label. A
// test seeds its assignments and requests first, then calls open(), which signs in, clicks through
// from the teacher home, stores the page and waits for its load. The helpers that wait for or
// reload the page use that stored pointer, so they need open() first. Results are read from the
// cards on the page and, for uploads, from the server's database as well.
class SubjectAdminPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
        physics = server().seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
        sid = server().seedAccount(QStringLiteral("sid"), Role::Teacher);
        // Must come before open(): the sign-in there brings up the teacher home, whose sync runs
        // these replace.
        test::installIdleTeacherHomeSyncRuns(harness);
    }

    test::TestServer &server() { return harness.server(); }

    // Signs the teacher in and opens the page from the teacher home.
    void open(const QString &teacher)
    {
        // The page loads while it opens, so whatever it should list has to be on the server by
        // now.
        harness.signIn(teacher);
        ASSERT_EQ(harness.navigator().home()->objectName(), QStringLiteral("TeacherHomePage"));
        auto *entry = harness.find<QPushButton>(QStringLiteral("subject_admin_button"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(), QStringLiteral("Subject Admin"));
        QTest::mouseClick(entry, Qt::LeftButton);
        page = qobject_cast<SubjectAdminPage *>(harness.navigator().top());
        // ASSERT macros need a void function, which is why open() hands the page over through the
        // member instead of returning it.
        ASSERT_NE(page, nullptr);
        waitLoaded();
    }
    void waitLoaded()
    {
        // Waits for the load to end, whether it succeeded or failed, so open() also serves the
        // test with a broken table.
        ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
        harness.settle();
    }
    void clickAndReload(QAbstractButton *button)
    {
        // The registrations path is given for upload decisions and for the refresh button too,
        // since one load of the page covers both lists.
        test::clickAndReload(harness, *page, button, "/api/subject-admin/teacher-registration-requests");
    }
    qint64 registerTeacher(const std::string &name, const std::string &displayName, const std::vector<qint64> &labels)
    {
        const test::SeededAccount teacher = test::registerTeacher(
            server(), {.username = name, .displayName = displayName, .subjectLabelIds = labels});
        // Returns the id of the request, not of the account, because the cards are named after the
        // request.
        return test::registrationRequestOf(server(), teacher.userId);
    }
    // A pending course of one teacher under the label; the upload request id.
    qint64 pendingUpload(const QString &subject, qint64 label)
    {
        // The first call creates "ada" and later calls reuse the account, so "Algebra" and
        // "Optics" share one owner and differ only in their label.
        if (!owner) {
            owner = server().seedAccount(QStringLiteral("ada"), Role::Teacher);
        }
        return test::seedPendingUpload(server(), owner->userId, subject, {label});
    }
    QString uploadStatus(qint64 requestId)
    {
        // Asks the database rather than the page, so a request that the page does not list can be
        // checked too. The id must belong to an existing request, as the row found is dereferenced
        // unchecked.
        return server().database().transact([&](server::ServerDatabase &db) {
            auto uploads = db.table<server::CourseUploadRequests>();
            return uploads.selectFirst(uploads.col.id == requestId)->status;
        });
    }

    ModerationCard *card(const QString &name) { return harness.find<ModerationCard>(name); }
    QAbstractButton *button(const QString &cardName, const QString &name)
    {
        return test::cardButton(harness, cardName, name);
    }
    QStringList titles(const QString &list) { return test::cardTitles(harness, list); }
    QString emptyText(const QString &list) { return test::emptyText(harness, list); }

    test::PageHarness harness;
    qint64 math = 0;
    qint64 physics = 0;
    test::SeededAccount sid;
    std::optional<test::SeededAccount> owner;
    // Not owned here; null until open() has found the page on top of the navigator.
    SubjectAdminPage *page = nullptr;
};

TEST_F(SubjectAdminPageTest, ASubjectAdminSeesAndDecidesOnlyTheRequestsUnderTheirLabels)
{
    test::assignSubjectAdmin(server(), math, sid.userId);
    const qint64 newt = registerTeacher("newt", "Newton", {math});
    // One of the two labels is sid's, which is enough for the request to be listed. The empty
    // display name tests the title's fallback.
    const qint64 nameless = registerTeacher("nell", "", {math, physics});
    registerTeacher("olga", "Olga", {physics});
    const qint64 algebra = pendingUpload(QStringLiteral("Algebra"), math);
    const qint64 optics = pendingUpload(QStringLiteral("Optics"), physics);

    open(QStringLiteral("sid"));
    EXPECT_EQ(page->frame()->bar()->title(), QStringLiteral("Subject Admin"));
    QTabBar *tabs = page->frame()->tabBar();
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Teacher Requests"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Course Uploads"));
    // With a display name the title is "Newton (newt)"; without one it is the bare user name
    // "nell". Olga, registered under physics alone, is missing.
    EXPECT_EQ(titles(QStringLiteral("teacher_requests_list")),
              QStringList({QStringLiteral("Newton (newt)"), QStringLiteral("nell")}));
    // The card names both labels of the request, including physics, which sid does not administer.
    EXPECT_EQ(card(QStringLiteral("teacher_request_%1").arg(nameless))->subtitleLabel()->text(),
              QStringLiteral("Mathematics, Physics"));
    page->showTab(SubjectAdminPage::CourseUploadsTab);
    harness.settle();
    EXPECT_EQ(titles(QStringLiteral("course_uploads_list")), QStringList{QStringLiteral("Algebra")});
    EXPECT_EQ(card(QStringLiteral("course_upload_%1").arg(algebra))->subtitleLabel()->text(),
              QStringLiteral("ada\nMathematics"));

    // Decisions act at once and the decided request is gone after the reload.
    clickAndReload(button(QStringLiteral("course_upload_%1").arg(algebra), QStringLiteral("reject_button")));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(uploadStatus(algebra), QStringLiteral("rejected"));
    // The request under the other label must be untouched by the decision.
    EXPECT_EQ(uploadStatus(optics), QStringLiteral("pending"));
    EXPECT_EQ(emptyText(QStringLiteral("course_uploads_list")), QStringLiteral("No new course uploads for your labels."));
    page->showTab(SubjectAdminPage::TeacherRequestsTab);
    harness.settle();
    clickAndReload(button(QStringLiteral("teacher_request_%1").arg(newt), QStringLiteral("approve_button")));
    EXPECT_EQ(titles(QStringLiteral("teacher_requests_list")), QStringList{QStringLiteral("nell")});
}

TEST_F(SubjectAdminPageTest, ATeacherWhoAdministersNothingSeesTheEmptyTexts)
{
    // Both requests exist under math but sid is not assigned to it, so the empty lists below come
    // from the server's selection and not from a lack of data.
    registerTeacher("newt", "Newton", {math});
    pendingUpload(QStringLiteral("Algebra"), math);
    open(QStringLiteral("sid"));
    // Administering nothing counts as a successful load with empty lists, not as an error.
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_EQ(emptyText(QStringLiteral("teacher_requests_list")), QStringLiteral("No teacher requests for your labels."));
    EXPECT_EQ(emptyText(QStringLiteral("course_uploads_list")), QStringLiteral("No new course uploads for your labels."));
    EXPECT_TRUE(titles(QStringLiteral("teacher_requests_list")).isEmpty());
    EXPECT_TRUE(titles(QStringLiteral("course_uploads_list")).isEmpty());
}

TEST_F(SubjectAdminPageTest, EitherListFailingFailsTheLoadAndRefreshLoadsAgain)
{
    test::assignSubjectAdmin(server(), math, sid.userId);
    pendingUpload(QStringLiteral("Algebra"), math);
    // The registrations load; the uploads do not.
    test::breakServerTable(server(), QStringLiteral("course_upload_requests"), true);
    // Only the uploads table is broken, so an error here shows that one failing list is enough to
    // fail the whole load.
    open(QStringLiteral("sid"));
    ASSERT_TRUE(page->loadError().has_value());
    EXPECT_TRUE(harness.find(QStringLiteral("load_error_view"))->isVisible());
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("load_error_text"))->text(), *page->loadError());

    // The table has to work again before the click, since the refresh asks the server anew.
    test::breakServerTable(server(), QStringLiteral("course_upload_requests"), false);
    clickAndReload(harness.find<QToolButton>(QStringLiteral("refresh_button")));
    // A good reload must clear the earlier error as well as fill the list; the one upload is the
    // "Algebra" seeded above.
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_EQ(page->courseRequests().size(), 1u);
}

} // namespace
} // namespace corvida
