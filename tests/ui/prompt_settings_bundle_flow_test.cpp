// From a teacher's prompt settings to a student's tutor: the teacher edits
// the review template and the pass rule of one student on the prompt
// settings page, uploads the course bundle, the student's own device
// installs the course through its enrollment sync against the same
// in-process server, and the student's next review turn sends the edited
// template to the (fake) LLM provider and scores the knowledge point with
// the edited rule.

#include "db/app_database.h"
#include "llm/llm_service.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "support/app_services_options.h"
#include "support/course_folders.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"
#include "ui/pages/prompt_editor_dialog.h"
#include "ui/pages/prompt_settings_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/persistent_message_card.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>

#include <gtest/gtest.h>

namespace corvida {
namespace {

const QString kEditedReview =
    QStringLiteral("Tess reviews with Sam, one calm step at a time.\n{{kp_description}}\n{{student_input}}");

class PromptSettingsBundleFlowTest : public ::testing::Test {
protected:
    void SetUp() override { test::installIdleTeacherHomeSyncRuns(harness); }

    test::PageHarness harness;
    test::SeededAccount tess = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    test::SeededAccount sam = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    qint64 serverCourse = harness.server().seedCourse(tess.userId, {.subject = QStringLiteral("Algebra")});

    // The student's own device: its database and protected store, the
    // application's services over them, the LLM endpoint of the harness.
    std::shared_ptr<AppServices> studentDevice()
    {
        const QString folder = QDir(test::testRoot()).filePath(QStringLiteral("student-device"));
        QDir().mkpath(folder);
        const QString llmUrl = harness.llm().baseUrl(QStringLiteral("/v1"));
        qputenv("OPENAI_BASE_URL", llmUrl.toUtf8());
        qputenv("OPENAI_MODEL", "test-model");
        std::shared_ptr<AppServices> services = test::run(AppServices::create(test::appServicesOptions(
            std::make_shared<test::MemoryProtectedStore>(), QDir(folder).filePath(QStringLiteral("corvida.db")), m_audio)));
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
        services->secureStorage->writeApiKeyForBaseUrl(llmUrl, QStringLiteral("test-key"));
        services->secureStorage->writeAuthTokens(sam.accessToken, sam.refreshToken);
        return services;
    }

private:
    test::FakeAudioBackend m_audio;
};

TEST_F(PromptSettingsBundleFlowTest, ATeachersEditedTemplateAndPassRuleReachTheStudentsNextTurn)
{
    harness.server().seedEnrollment(serverCourse, sam.userId);
    harness.signIn(QStringLiteral("tess"));
    AppDatabase &teacherDb = *harness.services()->database;
    const qint64 teacherId = harness.currentUser()->id;
    const qint64 localSam = teacherDb.createUser({.username = QStringLiteral("sam"),
                                                  .pinHash = QStringLiteral("0"),
                                                  .role = QStringLiteral("student"),
                                                  .remoteUserId = sam.userId,
                                                  .teacherId = teacherId});
    const qint64 course = teacherDb.createCourseVersion(
        {.teacherId = teacherId,
         .subject = QStringLiteral("Algebra"),
         .textbookText = test::kUploadOutline,
         .sourcePath = test::writeCourseFolder(QStringLiteral("courses/algebra"), test::kUploadOutline)});
    teacherDb.assignStudent({.studentId = localSam, .courseVersionId = course});

    // On the teacher home's "Prompts" page: the scope of Sam on Algebra.
    ASSERT_TRUE(harness.click(QStringLiteral("prompt_settings_button")));
    auto *page = qobject_cast<PromptSettingsPage *>(harness.navigator().top());
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    auto *scopes = harness.find<QComboBox>(QStringLiteral("prompt_scope"));
    ASSERT_EQ(scopes->itemText(3), QStringLiteral("Algebra - sam"));
    page->selectScope(3);
    test::PageHarness::settle();

    harness.find<QAbstractButton>(QStringLiteral("prompt_tile_header_review"))->click();
    ASSERT_TRUE(harness.click(QStringLiteral("prompt_edit_review")));
    ASSERT_TRUE(harness.waitForDialog());
    harness.find<QPlainTextEdit>(QStringLiteral("prompt_template_field"))->setPlainText(kEditedReview);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    test::PageHarness::settle();
    harness.find<QLineEdit>(QStringLiteral("pass_rule_easy_weight"))->setText(QStringLiteral("1"));
    harness.find<QLineEdit>(QStringLiteral("pass_rule_pass_threshold"))->setText(QStringLiteral("1"));
    ASSERT_TRUE(harness.click(QStringLiteral("pass_rule_save")));
    harness.navigator().pop();
    test::PageHarness::settle();

    // The upload carries them.
    test::CourseUploadHost host(harness);
    host.upload(*teacherDb.getCourseVersionById(course));
    ASSERT_FALSE(host.card->isError()) << host.card->message().value_or(QString()).toStdString();
    ASSERT_EQ(teacherDb.getRemoteCourseId(course), serverCourse);

    // Sam's device installs the course with its prompt metadata.
    std::shared_ptr<AppServices> device = studentDevice();
    AppDatabase &studentDb = *device->database;
    const User student = studentDb.upsertAuthenticatedUser(
        {.pinHash = QStringLiteral("0"), .remoteUserId = sam.userId, .role = QStringLiteral("student"), .username = QStringLiteral("sam")});
    test::run(device->enrollmentSyncService->syncIfReady(student));
    const std::optional<qint64> installed = studentDb.getCourseVersionIdForRemoteCourse(serverCourse);
    ASSERT_TRUE(installed);
    const CourseVersion studentCourse = *studentDb.getCourseVersionById(*installed);
    const ResolvedStudentPassRule rule =
        studentDb.resolveStudentPassRule({.studentId = student.id, .courseVersionId = studentCourse.id});
    EXPECT_EQ(rule.weights(), (PassWeights{.easyWeight = 1, .mediumWeight = 0.5, .hardWeight = 1, .passThreshold = 1}));

    // One easy pass so far: 25% under the default rule, passed under Tess's.
    const CourseNode node = studentDb.getCourseNodes(studentCourse.id).front();
    const StudentKpKey kp{.studentId = student.id, .courseVersionId = studentCourse.id, .kpKey = node.kpKey};
    studentDb.incrementProgressPassedCount(kp, QStringLiteral("easy"));
    const qint64 session = test::run(device->sessionService->createSession(kp));
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream(
        {R"({"text":"Which is larger, 3/4 or 2/3?","difficulty":"easy","mistakes":[],)",
         R"("next_action":"review","finished":false})"}));
    TutorActionRequest turn;
    turn.course = studentCourse;
    turn.node = node;
    turn.sessionId = session;
    turn.promptName = QStringLiteral("review");
    turn.helpBias = QStringLiteral("UNCHANGED");
    turn.studentInput = QStringLiteral("Ready");
    const RequestHandle<LlmCallResult> handle = test::run(device->sessionService->startTutorAction(std::move(turn)));
    test::run(handle.future());

    ASSERT_EQ(harness.llm().requests().size(), 1u);
    const std::string sent = harness.llm().requests().front().body;
    EXPECT_NE(sent.find("Tess reviews with Sam, one calm step at a time."), std::string::npos) << sent;
    const std::optional<ProgressEntry> progress = studentDb.getProgress(kp);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->lit);
    EXPECT_EQ(progress->litPercent, 100);
}

} // namespace
} // namespace corvida
