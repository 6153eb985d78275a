// The upload on the teacher home: the tile's button, its label while the
// upload runs, and the home's way to the requests page.

#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_tile.h"
#include "ui/pages/teacher_enrollment_requests_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

class CourseUploadTileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        test::installIdleTeacherHomeSyncRuns(harness);
        harness.signIn(QStringLiteral("tess"));
        page = qobject_cast<TeacherHomePage *>(harness.navigator().home());
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return page->syncCycle()->started() && !page->syncCycle()->busy(); }));
    }

    QPushButton *uploadButton(qint64 courseVersionId)
    {
        auto *tile = harness.find<CourseTile>(QStringLiteral("course_tile_%1").arg(courseVersionId));
        return tile ? tile->findChild<QPushButton *>(QStringLiteral("upload_bundle_button")) : nullptr;
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    TeacherHomePage *page = nullptr;
};

TEST_F(CourseUploadTileTest, TheTileUploadsSaysUploadingMeanwhileAndNeedsASourceFolder)
{
    harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra"),
                                                 .visibility = QStringLiteral("private"),
                                                 .approvalStatus = QStringLiteral("approved")});
    test::CourseUploadHost folders(harness);
    const CourseVersion algebra =
        folders.localCourse(QStringLiteral("Algebra"), folders.makeCourseFolder(QStringLiteral("algebra")));
    const CourseVersion blank = folders.localCourse(QStringLiteral("Blank"), QStringLiteral("  "));
    harness.navigator().pop(); // the host's stand-in page
    ASSERT_TRUE(test::waitUntil([&] { return uploadButton(algebra.id) && uploadButton(blank.id); }));

    EXPECT_FALSE(uploadButton(blank.id)->isEnabled());
    EXPECT_EQ(uploadButton(blank.id)->text(), QStringLiteral("Upload Bundle"));
    ASSERT_TRUE(uploadButton(algebra.id)->isEnabled());

    uploadButton(algebra.id)->click();
    EXPECT_TRUE(page->uploading().contains(algebra.id));
    EXPECT_EQ(uploadButton(algebra.id)->text(), QStringLiteral("Uploading..."));
    EXPECT_FALSE(uploadButton(algebra.id)->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return page->messageCard()->message() == QStringLiteral("Bundle uploaded."); }));
    ASSERT_TRUE(test::waitUntil([&] { return uploadButton(algebra.id)->isEnabled(); }));
    EXPECT_EQ(uploadButton(algebra.id)->text(), QStringLiteral("Upload Bundle"));
    EXPECT_EQ(harness.server().requestCount("POST", "/api/bundles/upload"), 1);

    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(uploadButton(algebra.id)->text(), QStringLiteral("上传课程包"));
    page->uploading().insert(algebra.id);
    page->refreshTiles();
    EXPECT_EQ(uploadButton(algebra.id)->text(), QStringLiteral("上传中..."));
}

TEST_F(CourseUploadTileTest, TheWaitForApprovalNoticeStaysUntilTheSubjectAdminHasDecided)
{
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Botany"),
                                                                             .visibility = QStringLiteral("private"),
                                                                             .approvalStatus = QStringLiteral("pending")});
    const test::SeededAccount admin = harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
    test::CourseUploadHost folders(harness);
    const CourseVersion botany =
        folders.localCourse(QStringLiteral("Botany"), folders.makeCourseFolder(QStringLiteral("botany")));
    harness.navigator().pop(); // the host's stand-in page
    ASSERT_TRUE(test::waitUntil([&] { return uploadButton(botany.id) && uploadButton(botany.id)->isEnabled(); }));
    const auto message = [&] { return page->messageCard()->message(); };
    const auto approval = [&] {
        auto *tile = harness.find<CourseTile>(QStringLiteral("course_tile_%1").arg(botany.id));
        return tile->findChild<QLabel *>(QStringLiteral("course_tile_approval"))->text();
    };
    const auto timerRun = [&] {
        const int before = harness.server().requestCount("GET", "/api/teacher/courses");
        harness.timers().advance(HomeSyncCycle::kPeriod);
        ASSERT_TRUE(test::waitUntil([&] {
            return harness.server().requestCount("GET", "/api/teacher/courses") > before && !page->syncCycle()->busy();
        }));
        harness.settle();
    };

    uploadButton(botany.id)->click();
    const QString waiting =
        QStringLiteral("Upload saved. Waiting for subject-admin approval before the course can be public.");
    ASSERT_TRUE(test::waitUntil([&] { return message() == waiting; }));
    ASSERT_TRUE(test::waitUntil([&] { return uploadButton(botany.id)->isEnabled(); }));
    timerRun();
    EXPECT_EQ(approval(), QStringLiteral("Approval: pending"));
    EXPECT_EQ(message(), waiting);

    const test::HttpAnswer requests = harness.server().get("/api/admin/course-upload-requests", admin.accessToken);
    ASSERT_EQ(requests.json.size(), 1u) << requests.body;
    ASSERT_EQ(requests.json.at(0).at("course_id").get<qint64>(), serverCourse);
    const qint64 requestId = requests.json.at(0).at("request_id").get<qint64>();
    ASSERT_EQ(harness.server()
                  .post(test::idPath("/api/admin/course-upload-requests/", requestId, "/approve"), Json::object(),
                        admin.accessToken)
                  .status,
              200);
    timerRun();
    EXPECT_EQ(approval(), QStringLiteral("Approval: approved"));
    EXPECT_EQ(message(), std::nullopt);
}

TEST_F(CourseUploadTileTest, TheRequestsButtonOpensTheRequestsPage)
{
    auto *button = harness.find<QPushButton>(QStringLiteral("enrollment_requests_button"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Enrollment Requests"));
    ASSERT_TRUE(harness.click(QStringLiteral("enrollment_requests_button")));
    auto *requests = qobject_cast<TeacherEnrollmentRequestsPage *>(harness.navigator().top());
    ASSERT_NE(requests, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !requests->loading(); }));
    EXPECT_TRUE(harness.find(QStringLiteral("no_pending_requests"))->isVisible());
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(button->text(), QStringLiteral("报名申请"));
}

} // namespace
} // namespace corvida
