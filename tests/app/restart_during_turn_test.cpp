#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "services/device/screen_lock_service.h"
#include "services/device/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/device/settings_repository.h"
#include "support/app_services_options.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_llm_provider.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"
#include "ui/shell/page_navigator.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>

#include <gtest/gtest.h>

namespace corvida {
namespace {

QCoro::Task<std::optional<RequestHandle<LlmCallResult>>> optionalHandle(
    QCoro::Task<RequestHandle<LlmCallResult>> starting)
{
    co_return co_await std::move(starting);
}

// A restart drops the old services while a tutoring reply still streams in:
// the turn finishes or fails on its own, touching nothing freed (run it
// under the sanitizer build to see).
TEST(RestartDuringTurnTest, AStreamingTurnOutlivesTheRestartOfTheTree)
{
    test::FakeLlmProvider provider;
    provider.enqueue(test::FakeHttpResponse::openAiStream(
        {R"({"text":"Half)", R"( of a whole","difficulty":"easy","mistakes":[],"next_action":"learn"})"},
        std::chrono::milliseconds(200)));
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    test::FakeAudioBackend audio;
    auto store = std::make_shared<test::MemoryProtectedStore>();
    const QString dbFile = QDir(test::testRoot()).filePath(QStringLiteral("turn.db"));
    std::weak_ptr<AppServices> firstServices;
    RestartWidget::Options options;
    options.screenLock = &lock;
    options.bootstrap.createServices = [&]() -> QCoro::Task<std::shared_ptr<AppServices>> {
        AppServicesOptions servicesOptions = test::appServicesOptions(store, dbFile, audio);
        QCoro::Task<std::shared_ptr<AppServices>> creating = AppServices::create(servicesOptions);
        std::shared_ptr<AppServices> services = co_await std::move(creating);
        if (firstServices.expired()) {
            firstServices = services;
        }
        co_return services;
    };
    options.bootstrap.createApp = [&](std::shared_ptr<AppServices> services) -> QWidget * {
        CorvidaAppOptions appOptions;
        appOptions.screenLock = &lock;
        return new CorvidaApp(std::move(services), appOptions);
    };
    RestartWidget root(options);
    ASSERT_TRUE(test::waitUntil([&] { return root.bootstrap()->app() != nullptr; }));

    std::optional<RequestHandle<LlmCallResult>> handle;
    QStringList chunks;
    {
        std::shared_ptr<AppServices> services = firstServices.lock();
        AppDatabase &db = *services->database;
        const AppSetting row = services->settingsRepository->load();
        SettingsUpdate values;
        values.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
        values.providerId = QStringLiteral("openai");
        values.model = QStringLiteral("gpt-4.1");
        values.reasoningEffort = row.reasoningEffort;
        values.timeoutSeconds = 60;
        values.maxTokens = 4000;
        values.llmMode = QStringLiteral("LIVE");
        const AppSetting updated = services->settingsRepository->update(values);
        services->secureStorage->writeApiKeyForBaseUrl(updated.baseUrl, QStringLiteral("sk-test"));

        const qint64 teacher = db.createUser(
            {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
        const qint64 student = db.createUser(
            {.username = QStringLiteral("s"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
        const QString folder = QDir(test::testRoot()).filePath(QStringLiteral("course"));
        QDir().mkpath(folder);
        const qint64 courseId = db.createCourseVersion(
            {.teacherId = teacher, .subject = QStringLiteral("Maths"), .granularity = 1, .sourcePath = folder});
        db.courseNodes().insert({.courseVersionId = courseId, .kpKey = QStringLiteral("1.1"),
                                 .title = QStringLiteral("Fractions"), .description = QStringLiteral("Parts"),
                                 .orderIndex = 0});
        const qint64 sessionId = test::run(services->sessionService->createSession(
            {.studentId = student, .courseVersionId = courseId, .kpKey = QStringLiteral("1.1")}));

        TutorActionRequest request;
        request.course = *db.getCourseVersionById(courseId);
        request.node = *db.getCourseNodeByKey(courseId, QStringLiteral("1.1"));
        request.sessionId = sessionId;
        request.promptName = QStringLiteral("learn");
        request.helpBias = QStringLiteral("UNCHANGED");
        request.studentInput = QStringLiteral("What is a half?");
        request.onChunk = [&chunks](const QString &piece) { chunks << piece; };
        handle = test::run(optionalHandle(services->sessionService->startTutorAction(std::move(request))));
    }
    ASSERT_TRUE(provider.waitForRequests(1));
    ASSERT_TRUE(test::waitUntil([&] { return !chunks.isEmpty(); }));

    RestartWidget::restartApp(qobject_cast<CorvidaApp *>(root.bootstrap()->app())->navigator());
    ASSERT_TRUE(test::waitUntil([&] { return root.bootstrap()->app() != nullptr; }));
    // The old tree goes through deleteLater, which the test's own loop level
    // does not reach on its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();

    try {
        test::run(handle->future());
    } catch (const std::exception &) {
        // Failing for want of its database is as good as finishing.
    }
    EXPECT_TRUE(firstServices.expired());
}

} // namespace
} // namespace corvida
