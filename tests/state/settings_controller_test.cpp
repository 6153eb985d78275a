/*
 * Exercises SettingsController over a real SettingsRepository and database, so stored rows and
 * thrown errors come from the storage code itself. Each test builds its own controller, lets the
 * event loop run the deferred first load, and counts changed signals with a spy. Failures are
 * provoked through the data: with a second settings row in the table, loading throws.
 */
#include "state/settings_controller.h"

#include "common/errors.h"
#include "db/app_database.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvida {
namespace {

class SettingsControllerTest : public ::testing::Test {
protected:
    // Declared before the repository, which is built from *db, and therefore also destroyed after
    // it.
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    std::shared_ptr<SettingsRepository> repository = std::make_shared<SettingsRepository>(*db);
};

TEST_F(SettingsControllerTest, LoadsOnceTheEventLoopRunsAndNotifiesOnce)
{
    SettingsController controller(repository);
    // The constructor only schedules the load, so a spy attached here still sees its one signal. A
    // load inside the constructor would leave the count at 0.
    QSignalSpy changed(&controller, &SettingsController::changed);
    EXPECT_TRUE(controller.isLoading());
    EXPECT_FALSE(controller.settings().has_value());

    ASSERT_TRUE(test::waitUntil([&] { return !controller.isLoading(); }));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(controller.settings().has_value());
    EXPECT_EQ(controller.settings()->id, repository->load().id);
}

TEST_F(SettingsControllerTest, WritersStoreTheReturnedRowAndUpdateKeepsTheLocale)
{
    SettingsController controller(repository);
    ASSERT_TRUE(test::waitUntil([&] { return !controller.isLoading(); }));
    // Attached after the load, so the final count of 3 covers just the writes: locale set, update,
    // locale cleared.
    QSignalSpy changed(&controller, &SettingsController::changed);

    controller.updateLocale(QStringLiteral("zh-tw"));
    EXPECT_EQ(controller.settings()->locale, QStringLiteral("zh-tw"));

    const AppSetting current = *controller.settings();
    // No locale is filled in here, so the zh-tw stored above has to survive update(). Clearing it
    // takes an explicit updateLocale(std::nullopt).
    SettingsUpdate values;
    values.baseUrl = current.baseUrl;
    values.llmMode = QStringLiteral("REPLAY");
    values.maxTokens = 1234;
    values.model = QStringLiteral("m-2");
    values.reasoningEffort = QStringLiteral("low");
    values.timeoutSeconds = 30;
    controller.update(values);
    EXPECT_EQ(controller.settings()->model, QStringLiteral("m-2"));
    EXPECT_EQ(controller.settings()->maxTokens, 1234);
    EXPECT_EQ(controller.settings()->locale, QStringLiteral("zh-tw"));

    controller.updateLocale(std::nullopt);
    EXPECT_EQ(controller.settings()->locale, std::nullopt);
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(SettingsControllerTest, AFailingWriteReachesTheCallerKeepsTheRowAndNotifiesNobody)
{
    SettingsController controller(repository);
    ASSERT_TRUE(test::waitUntil([&] { return !controller.isLoading(); }));
    const AppSetting before = *controller.settings();
    // A second row makes every load, and so every write, fail.
    AppSettingsCompanion second{.baseUrl = before.baseUrl, .model = before.model, .timeoutSeconds = 1,
                                .maxTokens = 1, .ttsInitialDelayMs = 1, .ttsTextLeadMs = 1,
                                .studyModeEnabled = false, .llmMode = before.llmMode,
                                .updatedAt = before.updatedAt};
    // Inserted behind the controller's back after its load, so it still holds the first row while
    // the table has two.
    db->appSettings().insert(second);
    QSignalSpy changed(&controller, &SettingsController::changed);

    EXPECT_THROW(controller.updateLocale(QStringLiteral("zh")), StateError);
    EXPECT_THROW(controller.update(SettingsUpdate{}), StateError);
    // Compares the whole row, so a value applied before the throw would show up.
    EXPECT_EQ(controller.settings(), before);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(SettingsControllerTest, AFailingFirstLoadLeavesTheControllerLoading)
{
    AppSettingsCompanion row{.baseUrl = QStringLiteral("https://a.test"), .model = QStringLiteral("m"),
                             .timeoutSeconds = 1, .maxTokens = 1, .ttsInitialDelayMs = 1, .ttsTextLeadMs = 1,
                             .studyModeEnabled = false, .llmMode = QStringLiteral("LIVE"),
                             .updatedAt = QDateTime::currentDateTime()};
    db->appSettings().insert(row);
    db->appSettings().insert(row);
    // Both rows exist before the controller does, so its very first load fails.
    SettingsController controller(repository);
    QSignalSpy changed(&controller, &SettingsController::changed);
    // A failed load leaves isLoading() true, so there is no condition to wait for. Turning the
    // loop by hand gives the load its chance to run and fail before the checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.isLoading());
    EXPECT_FALSE(controller.settings().has_value());
    EXPECT_EQ(changed.count(), 0);
}

} // namespace
} // namespace corvida
