// A restore from the settings page under the real restart: the application
// is built anew over the restored file and opens signed out.

#include "app/app_pages.h"
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "db/app_database.h"
#include "server/server.h"
#include "services/device/backup_service.h"
#include "services/device/screen_lock_service.h"
#include "state/auth_controller.h"
#include "support/app_services_options.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/page_fakes.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"
#include "support/test_server.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Runs one path from start to restart: write a course, export, write another, sign in, restore
// through the page, then inspect the app that replaced the first. The locals that the options
// capture by reference are declared before the root widget, so they outlive it.
TEST(SettingsRestore, ARestoredBackupRestartsTheAppSignedOutWithTheBackupsCourse)
{
    test::TestServer server;
    server.seedAccount(QStringLiteral("ana"), server::Role::Student);
    qputenv("CORVIDA_SERVER_URL", server.baseUrl().toUtf8());
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    test::FakeAudioBackend audio;
    // Both starts get this same store and the same database path, so being signed out afterwards
    // is not just the effect of a fresh store.
    auto store = std::make_shared<test::MemoryProtectedStore>();
    auto picker = std::make_shared<test::FakeFolderPicker>();
    const QString dbFile = QDir(test::testRoot()).filePath(QStringLiteral("restore.db"));
    std::shared_ptr<AppServices> first;
    RestartWidget::Options options;
    options.screenLock = &lock;
    options.bootstrap.createServices = [&]() -> QCoro::Task<std::shared_ptr<AppServices>> {
        AppServicesOptions servicesOptions = test::appServicesOptions(store, dbFile, audio);
        QCoro::Task<std::shared_ptr<AppServices>> creating = AppServices::create(servicesOptions);
        std::shared_ptr<AppServices> services = co_await std::move(creating);
        // The factory runs again on restart; the test keeps the services of the first start, whose
        // database and backup service it uses directly.
        if (!first) {
            first = services;
        }
        co_return services;
    };
    options.bootstrap.createApp = [&](std::shared_ptr<AppServices> services) -> QWidget * {
        CorvidaAppOptions appOptions;
        appOptions.screenLock = &lock;
        appOptions.auth.baseUrl = server.baseUrl();
        // The options need the lifecycle before the app exists. It is given to the app as a child
        // afterwards, so each app deletes its own.
        auto *lifecycle = new test::FakeAppLifecycle();
        appOptions.environment = PageEnvironment{
            .timers = std::make_shared<test::ManualPageTimers>(), .lifecycle = lifecycle, .folderPicker = picker};
        auto *app = new CorvidaApp(std::move(services), appOptions);
        lifecycle->setParent(app);
        return app;
    };
    RestartWidget root(options);
    root.resize(1024, 768);
    root.show();
    // Services are created in a coroutine, so the app appears some time after show().
    ASSERT_TRUE(test::waitUntil([&] { return root.bootstrap()->app() != nullptr; }));
    auto *app = qobject_cast<CorvidaApp *>(root.bootstrap()->app());

    // The backup holds a course; the live database then gets another one.
    AppDatabase &db = *first->database;
    const qint64 teacher = db.createUser(
        {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    db.createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Backed up"), .granularity = 1});
    const QString backup = QDir(test::testRoot()).filePath(QStringLiteral("backup.db"));
    // The export falls between the two courses, so the backup holds "Backed up" and lacks "Made
    // later".
    first->backupService->exportTo(backup);
    db.createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Made later"), .granularity = 1});
    // Signing in first gives the signed-out check at the end something to prove.
    ASSERT_TRUE(test::run(app->context()->auth->login(QStringLiteral("ana"), QStringLiteral("correct horse battery"))));
    ASSERT_TRUE(test::waitUntil([&] { return app->navigator()->home()->objectName() == QStringLiteral("StudentHomePage"); }));

    auto *page = new SettingsPage(*app->context());
    app->navigator()->push(page);
    test::waitUntil([&] { return page->isVisible(); });
    // The answer is queued before the click, so it is ready when the page asks for a file.
    picker->enqueue(backup);
    page->findChild<QPushButton *>(QStringLiteral("restore_db_button"))->click();
    // Restoring asks for confirmation first; the dialog opened last is the one to confirm.
    ASSERT_TRUE(test::waitUntil([&] { return !PageDialog::openDialogs(page->window()).isEmpty(); }));
    PageDialog::openDialogs(page->window()).last()->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"))->click();

    // The bootstrap can be null in the middle of a restart. The old app is compared by address
    // alone; from here on neither it nor its page may be used.
    ASSERT_TRUE(test::waitUntil([&] {
        QWidget *now = root.bootstrap() ? root.bootstrap()->app() : nullptr;
        return now && now != app;
    }));
    // Carries out pending deleteLater() calls now, so leftovers of the old widget tree are gone
    // before the new app is examined.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto *restarted = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
    ASSERT_NE(restarted, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return restarted->navigator()->home() != nullptr; }));
    EXPECT_EQ(restarted->navigator()->home()->objectName(), QStringLiteral("WelcomePage"));
    EXPECT_EQ(restarted->context()->auth->currentUser(), std::nullopt);
    QStringList subjects;
    for (const SqlRow &row :
         restarted->context()->database().select({QStringLiteral("SELECT subject FROM course_versions"), {}, {}})) {
        subjects << row.at(0).text();
    }
    // Exactly one subject shows both that the backup came in and that the later course was
    // replaced, not merged.
    EXPECT_EQ(subjects, QStringList{QStringLiteral("Backed up")});
    // The requests of the app before the restart and of the welcome page
    // after it are answered while the server is still up.
    EXPECT_TRUE(test::drainDetachedTasks());
    // Lets go of the first start's services after the detached tasks have been drained, not while
    // they may still run.
    first.reset();
    // The variable belongs to the whole process and would otherwise point later tests at a server
    // that is gone.
    qunsetenv("CORVIDA_SERVER_URL");
}

} // namespace
} // namespace corvida
