#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "app/single_instance_service.h"
#include "common/async.h"
#include "l10n/app_localizations.h"
#include "security/log_crypto_service.h"
#include "services/device/screen_lock_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "state/study_mode_controller.h"
#include "support/app_services_options.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/stand_in_page.h"
#include "support/test_env.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/auth_gate.h"
#include "ui/shell/language_selector.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/server_sync_overlay.h"
#include "ui/shell/snack_bar.h"
#include "ui/shell/study_mode_exit_guard.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace corvida {
namespace {

User userWithRole(const QString &role)
{
    return User{.id = 7, .username = QStringLiteral("u"), .pinHash = QStringLiteral("h"), .role = role,
                .teacherId = std::nullopt, .remoteUserId = 70};
}

// Records the quit flow's last step instead of ending the test process.
class QuitRecorder {
public:
    QuitRecorder()
    {
        AppQuitFlow::setHooks({[this]() -> QCoro::Task<void> {
                                   ++allowedCloses;
                                   co_return;
                               },
                               [this](int code) { exitCodes.push_back(code); }});
    }
    ~QuitRecorder() { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }

    int allowedCloses = 0;
    std::vector<int> exitCodes;
};

TEST(AuthGateTest, RoutesOnTheExactRole)
{
    const std::vector<std::pair<std::optional<User>, AuthGateRoute>> cases{
        {std::nullopt, AuthGateRoute::Welcome},
        {userWithRole(QStringLiteral("admin")), AuthGateRoute::AdminHome},
        {userWithRole(QStringLiteral("teacher")), AuthGateRoute::TeacherHome},
        {userWithRole(QStringLiteral("teacher_pending")), AuthGateRoute::TeacherPending},
        {userWithRole(QStringLiteral("teacher_rejected")), AuthGateRoute::TeacherPending},
        {userWithRole(QStringLiteral("student")), AuthGateRoute::StudentHome},
        {userWithRole(QStringLiteral("Teacher")), AuthGateRoute::StudentHome},
        {userWithRole(QStringLiteral("admin ")), AuthGateRoute::StudentHome},
        {userWithRole(QString()), AuthGateRoute::StudentHome},
    };
    for (const auto &[user, route] : cases) {
        EXPECT_EQ(authGateRouteFor(user), route) << (user ? user->role.toStdString() : "<none>");
    }
}

TEST(AuthGateTest, ReplacesOnlyTheHomePageWhenTheUserChangesAndGivesThePendingPageTheRole)
{
    std::optional<User> current;
    std::optional<QString> pendingRole;
    AuthGatePages pages;
    pages[AuthGateRoute::TeacherPending] = [&](const std::optional<User> &user) -> QWidget * {
        pendingRole = user->role;
        return new test::StandInPage(QStringLiteral("TeacherPendingPage"));
    };
    PageNavigator navigator;
    AuthGate gate(&navigator, pages, [&] { return current; });
    ASSERT_NE(navigator.home(), nullptr);
    EXPECT_EQ(navigator.home()->objectName(), QStringLiteral("WelcomePage"));

    auto *pushed = new QWidget();
    navigator.push(pushed);
    current = userWithRole(QStringLiteral("teacher_rejected"));
    gate.refresh();
    EXPECT_EQ(navigator.home()->objectName(), QStringLiteral("TeacherPendingPage"));
    EXPECT_EQ(pendingRole, QStringLiteral("teacher_rejected"));
    EXPECT_EQ(navigator.top(), pushed);
    EXPECT_EQ(navigator.depth(), 2);

    current.reset();
    gate.refresh();
    EXPECT_EQ(navigator.home()->objectName(), QStringLiteral("WelcomePage"));
}

TEST(CorvidaAppTest, TheHomePageFollowsTheSignInControllerFromWelcomeToTheRolesHomeAndBack)
{
    test::PageHarness harness;
    harness.server().seedAccount(QStringLiteral("tina"), server::Role::Teacher);
    harness.server().seedAccount(QStringLiteral("rita"), server::Role::TeacherRejected);
    EXPECT_EQ(harness.app().authGate()->route(), AuthGateRoute::Welcome);
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("WelcomePage"));

    harness.signIn(QStringLiteral("tina"));
    EXPECT_EQ(harness.app().authGate()->route(), AuthGateRoute::TeacherHome);
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("TeacherHomePage"));

    test::run(harness.context().auth->logout());
    test::PageHarness::settle();
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("WelcomePage"));

    harness.signIn(QStringLiteral("rita"));
    EXPECT_EQ(harness.app().authGate()->route(), AuthGateRoute::TeacherPending);
}

TEST(StudyModeExitGuardTest, SeesOnlyBackAtTheHomePageAndRunsTheQuitFlowOnceAtATime)
{
    SharedResult<void> finish;
    int runs = 0;
    StudyModeExitGuard guard([&]() -> QCoro::Task<void> {
        ++runs;
        const SharedResult<void> finished = finish;
        co_await finished;
    });
    PageNavigator navigator;
    navigator.setRootBackHandler([&] { guard.handleRootBack(); });
    navigator.setHome(new QWidget());
    navigator.push(new QWidget());
    navigator.push(new QWidget());

    // Pages above the home page go back as usual in study mode.
    guard.setEnabled(true);
    EXPECT_TRUE(navigator.requestBack());
    EXPECT_TRUE(navigator.requestBack());
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_EQ(runs, 0);

    // At the home page back would leave the app: the quit flow runs, once.
    EXPECT_FALSE(navigator.requestBack());
    EXPECT_FALSE(navigator.requestBack());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(guard.quitRunning());
    EXPECT_EQ(navigator.depth(), 1);

    finish.setFinished(); // the flow was cancelled (wrong PIN, failed sync)
    ASSERT_TRUE(test::waitUntil([&] { return !guard.quitRunning(); }));
    finish = SharedResult<void>();
    EXPECT_FALSE(navigator.requestBack());
    EXPECT_EQ(runs, 2);
    finish.setFinished();
    ASSERT_TRUE(test::waitUntil([&] { return !guard.quitRunning(); }));

    guard.setEnabled(false);
    navigator.push(new QWidget());
    EXPECT_TRUE(navigator.requestBack());
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_FALSE(navigator.requestBack()); // the home page stays
    EXPECT_EQ(runs, 2);
}

TEST(AppBarTest, AppendsTheCloseButtonAfterTheGivenActionsAndLeavesTheListAlone)
{
    QWidget context;
    QWidget a;
    QWidget b;
    const QList<QWidget *> given{&a, &b};
    const QList<QWidget *> actions = buildAppBarActionsWithClose(&context, nullptr, given);
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0], &a);
    EXPECT_EQ(actions[1], &b);
    EXPECT_NE(qobject_cast<CloseButton *>(actions[2]), nullptr);
    EXPECT_EQ(given.size(), 2);
    const QList<QWidget *> only = buildAppBarActionsWithClose(&context, nullptr);
    ASSERT_EQ(only.size(), 1);
    EXPECT_EQ(only[0]->toolTip(), QStringLiteral("Close"));
    qDeleteAll(actions.mid(2));
    qDeleteAll(only);
}

TEST(AppBarTest, ACloseButtonThatOutlivesItsContextActsForItself)
{
    test::PageHarness harness;
    harness.setLanguage(QStringLiteral("zh"));
    // Built for a widget outside the app (no localisation there), then
    // placed on a page of the Chinese app.
    auto context = std::make_unique<QWidget>();
    auto *page = new test::StandInPage(QStringLiteral("Page"), &harness.context());
    harness.navigator().push(page);
    auto *close = new CloseButton(context.get(), nullptr, page);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));

    context.reset();
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(close, &change);
    EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));
}

TEST(AppBarTest, CloseOnTheStartUpScreenExitsWithZeroAtOnce)
{
    QuitRecorder quit;
    SharedResult<void> never;
    BootstrapOptions options;
    options.createServices = [&]() -> QCoro::Task<std::shared_ptr<AppServices>> {
        const SharedResult<void> waiting = never;
        co_await waiting;
        co_return std::shared_ptr<AppServices>();
    };
    AppBootstrap bootstrap(options);
    bootstrap.show();
    auto *close = bootstrap.findChild<CloseButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    close->click();
    ASSERT_TRUE(test::waitUntil([&] { return !quit.exitCodes.empty(); }));
    EXPECT_EQ(quit.exitCodes, std::vector<int>{0});
    EXPECT_EQ(quit.allowedCloses, 1);
}

TEST(ServerSyncOverlayTest, ShowsItsTextsAsGivenWithFallbacksAndProgress)
{
    QWidget page;
    page.resize(800, 600);
    ServerSyncOverlay overlay(&page);
    EXPECT_EQ(overlay.geometry(), page.rect());

    overlay.setState(QStringLiteral("   "), std::nullopt, QStringLiteral("  "));
    EXPECT_EQ(overlay.message(), QStringLiteral("Syncing from server..."));
    EXPECT_EQ(overlay.detail(), QString());
    EXPECT_EQ(overlay.progressBar()->maximum(), 0); // indeterminate

    overlay.setState(QStringLiteral(" <b>Pulling</b> "), 0.5, QStringLiteral(" 3 of 6 "));
    EXPECT_EQ(overlay.message(), QStringLiteral("<b>Pulling</b>"));
    EXPECT_EQ(overlay.detail(), QStringLiteral("3 of 6"));
    const QProgressBar *bar = overlay.progressBar();
    EXPECT_EQ(bar->value() * 2, bar->maximum());
}

TEST(ServerSyncOverlayTest, ClicksNeverReachThePageBeneath)
{
    QWidget page;
    page.resize(800, 600);
    auto *button = new QPushButton(QStringLiteral("Start"), &page);
    button->setGeometry(10, 10, 200, 40);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    page.show();
    auto *overlay = new ServerSyncOverlay(&page);
    QTest::mouseClick(page.childAt(QPoint(50, 20)), Qt::LeftButton);
    EXPECT_EQ(page.childAt(QPoint(50, 20)), overlay);
    EXPECT_EQ(clicks, 0);
    delete overlay;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST(LanguageSelectorTest, SelectsTheNormalisedSettingAndPassesNoneForTheSystemDefault)
{
    std::vector<std::optional<QString>> picked;
    LanguageSelector selector(QStringLiteral("ZH_mo"), [&](const std::optional<QString> &code) {
        picked.push_back(code);
    });
    EXPECT_EQ(selector.objectName(), QStringLiteral("language-selector-zh-tw"));
    EXPECT_EQ(selector.comboBox()->currentText(), QStringLiteral("繁體中文"));
    selector.setValue(QStringLiteral("ko"));
    EXPECT_EQ(selector.comboBox()->currentText(), QStringLiteral("한국어"));
    selector.setValue(QStringLiteral("pt"));
    EXPECT_EQ(selector.objectName(), QStringLiteral("language-selector-"));
    EXPECT_EQ(selector.comboBox()->currentText(), QStringLiteral("System default"));
    EXPECT_EQ(selector.comboBox()->count(), 9);

    emit selector.comboBox()->activated(0);
    emit selector.comboBox()->activated(selector.comboBox()->findData(QStringLiteral("de")));
    EXPECT_EQ(picked, (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("de")}));
}

TEST(CorvidaAppTest, ALanguageSwitchReLabelsLiveWidgetsAndKeepsTypedText)
{
    test::PageHarness harness;
    auto *page = new QWidget();
    auto *field = new QLineEdit(page);
    auto *selector = new LanguageSelector(std::nullopt, {}, {}, page);
    harness.navigator().push(page);
    field->setText(QStringLiteral("half-typed answer"));
    auto *close = harness.navigator().home()->findChild<CloseButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    EXPECT_EQ(harness.app().windowTitle(), QStringLiteral("Corvida"));

    harness.setLanguage(QStringLiteral("zh-tw"));
    EXPECT_TRUE(harness.context().localizations->isChinese());
    EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));
    EXPECT_EQ(selector->comboBox()->itemText(0), QStringLiteral("系统默认"));
    EXPECT_EQ(harness.app().windowTitle(), QStringLiteral("科维达"));
    EXPECT_EQ(field->text(), QStringLiteral("half-typed answer"));

    harness.setLanguage(QStringLiteral("ja"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    EXPECT_EQ(field->text(), QStringLiteral("half-typed answer"));
}

TEST(CorvidaAppTest, InStudyModeBackLeavesAPushedPageAndOnlyBackAtTheHomePageRunsTheQuitFlow)
{
    QuitRecorder quit;
    test::PageHarness harness;
    auto *pushed = new test::StandInPage(QStringLiteral("Pushed"), &harness.context());
    harness.navigator().push(pushed);
    test::run(harness.context().studyMode->applyHeartbeat(
        userWithRole(QStringLiteral("student")),
        StudentDeviceHeartbeatResponse{true, QStringLiteral("override"), 9, QStringLiteral("Ms Li"), 0, QString()}));
    ASSERT_TRUE(harness.context().studyMode->enabled());

    // The Escape key on the pushed page, as the user presses it.
    harness.app().window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(harness.app().window()));
    pushed->setFocus();
    QTest::keyClick(pushed, Qt::Key_Escape);
    test::PageHarness::settle();
    EXPECT_EQ(harness.navigator().depth(), 1);
    EXPECT_FALSE(harness.app().exitGuard()->quitRunning());
    EXPECT_TRUE(quit.exitCodes.empty());

    EXPECT_FALSE(harness.navigator().requestBack());
    ASSERT_TRUE(test::waitUntil([&] { return !quit.exitCodes.empty(); }));
    EXPECT_EQ(quit.exitCodes, std::vector<int>{0});
    EXPECT_EQ(harness.navigator().depth(), 1);
    test::run(harness.context().studyMode->clear());
}

TEST(RestartTest, StartsOverSignedOutWithNewServicesKeepsTheLockAndEndsLockDownAndLogKey)
{
    const QString runtime = QDir(test::testRoot()).filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    SingleInstanceService instance(runtime);
    ASSERT_TRUE(instance.acquire());
    test::TestServer server;
    server.seedAccount(QStringLiteral("sam"), server::Role::Student);
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    test::FakeAudioBackend audio;
    auto store = std::make_shared<test::MemoryProtectedStore>();
    const QString dbFile = QDir(test::testRoot()).filePath(QStringLiteral("restart.db"));
    std::vector<std::shared_ptr<AppServices>> built;
    RestartWidget::Options options;
    options.screenLock = &lock;
    options.bootstrap.createServices = [&]() -> QCoro::Task<std::shared_ptr<AppServices>> {
        AppServicesOptions servicesOptions = test::appServicesOptions(store, dbFile, audio);
        QCoro::Task<std::shared_ptr<AppServices>> creating = AppServices::create(servicesOptions);
        std::shared_ptr<AppServices> services = co_await std::move(creating);
        built.push_back(services);
        co_return services;
    };
    options.bootstrap.createApp = [&](std::shared_ptr<AppServices> services) -> QWidget * {
        CorvidaAppOptions appOptions;
        appOptions.screenLock = &lock;
        appOptions.auth.baseUrl = server.baseUrl();
        return new CorvidaApp(std::move(services), appOptions);
    };
    RestartWidget root(options);
    ASSERT_TRUE(test::waitUntil([&] { return root.bootstrap()->app() != nullptr; }));
    auto *app = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
    ASSERT_TRUE(test::run(app->context()->auth->login(QStringLiteral("sam"), QStringLiteral("correct horse battery"))));
    test::run(lock.start());
    ASSERT_TRUE(lock.isActive());
    ASSERT_TRUE(LogCryptoService::instance().activeOwner().has_value());
    ASSERT_EQ(app->authGate()->route(), AuthGateRoute::StudentHome);

    AppBootstrap *first = root.bootstrap();
    RestartWidget::restartApp(app->navigator()->home());
    EXPECT_NE(root.bootstrap(), first);
    ASSERT_TRUE(test::waitUntil([&] { return root.bootstrap()->app() != nullptr && !lock.isActive(); }));
    EXPECT_FALSE(LogCryptoService::instance().activeOwner().has_value());
    ASSERT_EQ(built.size(), 2u);
    EXPECT_NE(built[0]->database.get(), built[1]->database.get());
    auto *restarted = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
    EXPECT_EQ(restarted->authGate()->route(), AuthGateRoute::Welcome);
    EXPECT_TRUE(instance.held());
    EXPECT_FALSE(SingleInstanceService(runtime).acquire());

    QWidget outside;
    RestartWidget::restartApp(&outside); // nothing above it: nothing happens
    EXPECT_EQ(built.size(), 2u);
}

TEST(SnackBarTest, ShowsThePagesMessageAsPlainTextInTheAppWidget)
{
    test::PageHarness harness;
    auto *page = new QWidget();
    harness.navigator().push(page);
    SnackBarHost::show(page, QStringLiteral("<i>Saved</i>"));
    EXPECT_EQ(harness.app().snackBars()->currentMessage(), QStringLiteral("<i>Saved</i>"));
    QWidget gone;
    SnackBarHost::show(&gone, QStringLiteral("dropped"));
    EXPECT_EQ(harness.app().snackBars()->currentMessage(), QStringLiteral("<i>Saved</i>"));
}

} // namespace
} // namespace corvida
