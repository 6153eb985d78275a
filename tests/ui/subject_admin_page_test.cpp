// The subject admin's page, opened from the teacher home, against the
// in-process server: what the server lets a subject admin see, the
// decisions, the empty texts, and a failed load.

#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/test_env.h"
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

class SubjectAdminPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
        physics = server().seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
        sid = server().seedAccount(QStringLiteral("sid"), Role::Teacher);
        test::installIdleTeacherHomeSyncRuns();
    }
    void TearDown() override { setTeacherHomeSyncFactory({}); }

    test::TestServer &server() { return harness.server(); }

    // Signs the teacher in and opens the page from the teacher home.
    void open(const QString &teacher)
    {
        harness.signIn(teacher);
        ASSERT_EQ(harness.navigator().home()->objectName(), QStringLiteral("TeacherHomePage"));
        auto *entry = harness.find<QPushButton>(QStringLiteral("subject_admin_button"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(), QStringLiteral("Subject Admin"));
        QTest::mouseClick(entry, Qt::LeftButton);
        page = qobject_cast<SubjectAdminPage *>(harness.navigator().top());
        ASSERT_NE(page, nullptr);
        waitLoaded();
    }
    void waitLoaded()
    {
        ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
        harness.settle();
    }
    void clickAndReload(QAbstractButton *button)
    {
        ASSERT_NE(button, nullptr);
        const char *path = "/api/subject-admin/teacher-registration-requests";
        const int loads = server().requestCount("GET", path);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return server().requestCount("GET", path) > loads && !page->loading(); }));
        harness.settle();
    }

    void assignSubjectAdmin(qint64 label, qint64 userId)
    {
        server().database().transact([&](server::ServerDatabase &db) {
            db.table<server::SubjectAdminAssignments>().insert(
                {.subjectLabelId = label, .userId = userId, .createdAt = server().now()});
        });
    }
    // A pending teacher registration with these labels; returns its request id.
    qint64 registerTeacher(const std::string &name, const std::string &displayName, const std::vector<qint64> &labels)
    {
        const test::HttpAnswer answer =
            server().post("/api/auth/register-teacher", {{"username", name},
                                                         {"password", "correct horse battery"},
                                                         {"display_name", displayName},
                                                         {"subject_label_ids", labels}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        const qint64 userId = answer.json.value("user_id", qint64(0));
        return server().database().transact([&](server::ServerDatabase &db) {
            auto requests = db.table<server::TeacherRegistrationRequests>();
            return requests.selectFirst(requests.col.userId == userId)->id;
        });
    }
    // A pending course of a teacher under a label with its first upload
    // awaiting a decision; returns the upload request id.
    qint64 pendingUpload(const QString &subject, qint64 label)
    {
        const test::SeededAccount &owner = courseOwner();
        const qint64 course = server().seedCourse(owner.userId, {.subject = subject,
                                                                 .subjectLabelIds = {label},
                                                                 .visibility = QStringLiteral("private"),
                                                                 .approvalStatus = QStringLiteral("pending")});
        return server().database().transact([&](server::ServerDatabase &db) {
            const qint64 now = server().now();
            const qint64 bundle = db.table<server::CourseBundles>().insert({.courseId = course, .createdAt = now});
            const qint64 version = db.table<server::BundleVersions>().insert(
                {.bundleId = bundle, .version = 1, .hash = "ab", .sizeBytes = 2, .file = "b/v1.zip", .createdAt = now});
            return db.table<server::CourseUploadRequests>().insert(
                {.courseId = course, .teacherId = owner.userId, .bundleVersionId = version, .createdAt = now});
        });
    }
    const test::SeededAccount &courseOwner()
    {
        if (!owner) {
            owner = server().seedAccount(QStringLiteral("ada"), Role::Teacher);
        }
        return *owner;
    }
    QString uploadStatus(qint64 requestId)
    {
        return server().database().transact([&](server::ServerDatabase &db) {
            auto uploads = db.table<server::CourseUploadRequests>();
            return uploads.selectFirst(uploads.col.id == requestId)->status;
        });
    }

    ModerationCard *card(const QString &name) { return harness.find<ModerationCard>(name); }
    QPushButton *button(const QString &cardName, const QString &name)
    {
        ModerationCard *found = card(cardName);
        return found ? found->findChild<QPushButton *>(name) : nullptr;
    }
    QStringList titles(const QString &list)
    {
        QStringList texts;
        QWidget *view = harness.find(list);
        for (ModerationCard *found : view->findChildren<ModerationCard *>()) {
            if (found->isVisibleTo(view)) {
                texts.append(found->titleLabel()->text());
            }
        }
        return texts;
    }
    // The empty text of a list while it is shown there, else "".
    QString emptyText(const QString &list)
    {
        auto *label = harness.find(list)->findChild<QLabel *>(QStringLiteral("empty_text"));
        return label && label->isVisibleTo(harness.find(list)) ? label->text() : QString();
    }

    test::PageHarness harness;
    qint64 math = 0;
    qint64 physics = 0;
    test::SeededAccount sid;
    std::optional<test::SeededAccount> owner;
    SubjectAdminPage *page = nullptr;
};

TEST_F(SubjectAdminPageTest, ASubjectAdminSeesAndDecidesOnlyTheRequestsUnderTheirLabels)
{
    assignSubjectAdmin(math, sid.userId);
    const qint64 newt = registerTeacher("newt", "Newton", {math});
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
    EXPECT_EQ(titles(QStringLiteral("teacher_requests_list")),
              QStringList({QStringLiteral("Newton (newt)"), QStringLiteral("nell")}));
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
    EXPECT_EQ(uploadStatus(optics), QStringLiteral("pending"));
    EXPECT_EQ(emptyText(QStringLiteral("course_uploads_list")), QStringLiteral("No new course uploads for your labels."));
    page->showTab(SubjectAdminPage::TeacherRequestsTab);
    harness.settle();
    clickAndReload(button(QStringLiteral("teacher_request_%1").arg(newt), QStringLiteral("approve_button")));
    EXPECT_EQ(titles(QStringLiteral("teacher_requests_list")), QStringList{QStringLiteral("nell")});
}

TEST_F(SubjectAdminPageTest, ATeacherWhoAdministersNothingSeesTheEmptyTexts)
{
    registerTeacher("newt", "Newton", {math});
    pendingUpload(QStringLiteral("Algebra"), math);
    open(QStringLiteral("sid"));
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_EQ(emptyText(QStringLiteral("teacher_requests_list")), QStringLiteral("No teacher requests for your labels."));
    EXPECT_EQ(emptyText(QStringLiteral("course_uploads_list")), QStringLiteral("No new course uploads for your labels."));
    EXPECT_TRUE(titles(QStringLiteral("teacher_requests_list")).isEmpty());
    EXPECT_TRUE(titles(QStringLiteral("course_uploads_list")).isEmpty());
}

TEST_F(SubjectAdminPageTest, EitherListFailingFailsTheLoadAndRefreshLoadsAgain)
{
    assignSubjectAdmin(math, sid.userId);
    pendingUpload(QStringLiteral("Algebra"), math);
    // The registrations load; the uploads do not.
    server().database().transact([&](server::ServerDatabase &db) {
        db.execute(QStringLiteral("ALTER TABLE course_upload_requests RENAME TO course_upload_requests_gone"));
    });
    open(QStringLiteral("sid"));
    ASSERT_TRUE(page->loadError().has_value());
    EXPECT_TRUE(harness.find(QStringLiteral("load_error_view"))->isVisible());
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("load_error_text"))->text(), *page->loadError());

    server().database().transact([&](server::ServerDatabase &db) {
        db.execute(QStringLiteral("ALTER TABLE course_upload_requests_gone RENAME TO course_upload_requests"));
    });
    clickAndReload(harness.find<QToolButton>(QStringLiteral("refresh_button")));
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_EQ(page->courseRequests().size(), 1u);
}

} // namespace
} // namespace corvida
