#include "ui/shell/app_quit_flow.h"

#include "app/corvida_app.h"
#include "common/async.h"
#include "common/json.h"
#include "common/zip_archive.h"
#include "server/artifact_tables.h"
#include "server/marketplace_tables.h"
#include "server/server.h"
#include "server/server_database.h"
#include "services/client/first_party_request_runner.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_failure.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/study_mode_controller.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/pages/chat_session_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_environment.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvida {
namespace {

using test::PageHarness;

// Counts final-sync dialogs that were shown, however briefly.
class ShownDialogs : public QObject {
public:
    ShownDialogs() { qApp->installEventFilter(this); }
    ~ShownDialogs() override { qApp->removeEventFilter(this); }
    int finalSync = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<FinalSyncDialog *>(watched)) {
            ++finalSync;
        }
        return false;
    }
};

// Once the home's login run has ended and its timer is armed (at once for a
// home without a sync cycle): a quit waits for a run under way.
void waitForTheLoginRun(PageHarness &harness)
{
    SessionSyncService &sync = *harness.services()->sessionSyncService;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto *cycle = harness.navigator().home()->findChild<HomeSyncCycle *>();
            return (!cycle || (cycle->periodicArmed() && !cycle->busy())) && !sync.isRunning();
        },
        20000));
}

// The quit flow over the harness app, with the process exit recorded and the
// session sync replaced by a stand-in the test drives.
class AppQuitFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }});
        SessionSyncHooks &hooks = harness.services()->sessionSyncHooks;
        hooks.syncNow = [this](User user, SyncProgressCallback, SessionSyncMode mode) -> QCoro::Task<void> {
            FinalSyncDialog *dialog = finalSyncDialog();
            syncRuns.push_back({user.username, mode, dialog && dialog->isVisible()});
            if (syncFailure) {
                std::rethrow_exception(syncFailure);
            }
            co_return;
        };
        hooks.runInFlight = [this] { return runInFlight; };
    }
    void TearDown() override { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }

    void signIn(const QString &username)
    {
        harness.signIn(username);
        corvida::waitForTheLoginRun(harness);
    }
    FinalSyncDialog *finalSyncDialog() { return harness.app().window()->findChild<FinalSyncDialog *>(); }
    void clickClose()
    {
        auto *close = harness.navigator().home()->findChild<QToolButton *>(QStringLiteral("app_bar_close_button"));
        ASSERT_NE(close, nullptr);
        QTest::mouseClick(close, Qt::LeftButton);
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    // The text of the dialog a failed final sync shows, once it is open.
    QString failedSyncText() { return harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog")); }

    struct SyncRun {
        QString username;
        SessionSyncMode mode;
        bool dialogShown;
    };

    PageHarness harness;
    std::vector<int> exitCodes;
    std::vector<SyncRun> syncRuns;
    std::exception_ptr syncFailure;
    std::optional<SharedResult<SyncRunStats>> runInFlight;
};

TEST_F(AppQuitFlowTest, AnAdministratorsQuitShowsTheSyncDialogThenLetsTheWindowCloseAndExitsWithZero)
{
    harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
    signIn(QStringLiteral("root"));
    ShownDialogs shown;
    clickClose();
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(shown.finalSync, 1);
    EXPECT_TRUE(syncRuns.empty());
    EXPECT_EQ(harness.windowBridge().count(QStringLiteral("setPreventClose(false)")), 1);
    EXPECT_EQ(harness.app().window()->findChild<TeacherPinDialog *>(), nullptr);
    PageHarness::settle();
    EXPECT_EQ(finalSyncDialog(), nullptr);
}

TEST_F(AppQuitFlowTest, ATeachersQuitSyncsOnceUnderTheBlockingDialogThatRefusesEscape)
{
    harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::Teacher);
    signIn(QStringLiteral("lin.wei"));
    // Held until the test has looked at the dialog.
    SharedResult<SyncRunStats> gate;
    runInFlight = gate;
    clickClose();
    ASSERT_TRUE(test::waitUntil([&] {
        return finalSyncDialog() && finalSyncDialog()->isVisible() &&
               finalSyncDialog()->stage() == LeaveStage::WaitingForRunInFlight;
    }));
    FinalSyncDialog *dialog = finalSyncDialog();
    EXPECT_TRUE(dialog->isModal());
    EXPECT_FALSE(dialog->isWindow());
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("final_sync_title"))->text(), QStringLiteral("Sync before quit"));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("final_sync_message"))->text(),
              QStringLiteral("Waiting for a sync already running..."));
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(2, 2));
    PageHarness::settle();
    EXPECT_TRUE(dialog->isVisible());

    gate.setValue(SyncRunStats());
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    ASSERT_EQ(syncRuns.size(), 1u);
    EXPECT_EQ(syncRuns[0].username, QStringLiteral("lin.wei"));
    EXPECT_EQ(syncRuns[0].mode, SessionSyncMode::full);
    EXPECT_TRUE(syncRuns[0].dialogShown);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(AppQuitFlowTest, AQuitDuringASessionSyncRunWaitsForItThenRunsItsOwn)
{
    harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::Teacher);
    signIn(QStringLiteral("lin.wei"));
    SharedResult<SyncRunStats> timerRun;
    runInFlight = timerRun;
    clickClose();
    ASSERT_TRUE(test::waitUntil([&] { return finalSyncDialog() && finalSyncDialog()->isVisible(); }));
    PageHarness::settle();
    EXPECT_TRUE(syncRuns.empty());
    EXPECT_TRUE(exitCodes.empty());

    // The run in flight fails; that is its own business, the quit still
    // needs a run of its own.
    timerRun.setException(std::make_exception_ptr(HomeSyncException(QStringLiteral("offline"), QString())));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(syncRuns.size(), 1u);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

// A run in flight that never ends (a peer that never answers) does not keep
// the user in: past the wait's limit the failed sync's choice appears, and
// the user may stay, or quit without a run of the quit's own.
TEST_F(AppQuitFlowTest, AQuitWaitsForARunInFlightThatNeverEndsOnlyUpToItsLimit)
{
    harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::Teacher);
    signIn(QStringLiteral("lin.wei"));
    harness.services()->sessionSyncHooks.runsInFlightLimit = std::chrono::milliseconds(50);
    SharedResult<SyncRunStats> stuck;
    runInFlight = stuck;
    const QString message = QStringLiteral("Could not quit: A sync that was already running did not finish in time.");

    clickClose();
    EXPECT_TRUE(failedSyncText().contains(message)) << failedSyncText().toStdString();
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == message; }));
    EXPECT_TRUE(exitCodes.empty());

    clickClose();
    EXPECT_TRUE(failedSyncText().contains(message)) << failedSyncText().toStdString();
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(syncRuns.empty());
    // The run ends after all; nothing of the quits waits on it any more.
    stuck.setValue(SyncRunStats());
    PageHarness::settle();
}

TEST_F(AppQuitFlowTest, AFailedFinalSyncKeepsTheAppOpenAndSignedInWithItsText)
{
    harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::Teacher);
    signIn(QStringLiteral("lin.wei"));
    QWidget *home = harness.navigator().home();
    struct Case {
        bool quit;
        QString errorText;
        QString message;
    };
    const std::vector<Case> cases{
        {true, QStringLiteral(" Session sync failed: upload refused "),
         QStringLiteral("Could not quit: Session sync failed: upload refused")},
        {false, QStringLiteral("Session sync failed: offline"),
         QStringLiteral("Could not logout: Session sync failed: offline")},
        {false, QStringLiteral("   "), QStringLiteral("Could not logout because the final sync failed.")},
    };
    for (const Case &c : cases) {
        syncFailure = std::make_exception_ptr(HomeSyncException(c.errorText, QString()));
        QCoro::Task<bool> flow = c.quit ? AppQuitFlow::handleQuit(home, &harness.context())
                                        : AppQuitFlow::handleLogout(home, &harness.context());
        // The failure is shown with the choice to leave; the user stays.
        EXPECT_TRUE(failedSyncText().contains(c.message)) << failedSyncText().toStdString();
        // The progress dialog is deleted later than it closes; a slow
        // (sanitizer) build can still find it here.
        EXPECT_TRUE(test::waitUntil([&] { return finalSyncDialog() == nullptr; }));
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
        EXPECT_FALSE(test::run(std::move(flow)));
        EXPECT_EQ(snack(), c.message);
    }
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());
    EXPECT_EQ(harness.navigator().home(), home);
}

// A final sync that cannot succeed never keeps the user in: after its
// failure the user may quit or log out all the same.
TEST_F(AppQuitFlowTest, AfterAFailedFinalSyncTheUserMayLeaveAnyway)
{
    harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::Teacher);
    signIn(QStringLiteral("lin.wei"));
    syncFailure = std::make_exception_ptr(HomeSyncException(QStringLiteral("Session sync failed: refused"), QString()));
    QCoro::Task<bool> loggingOut = AppQuitFlow::handleLogout(harness.navigator().home(), &harness.context());
    const QString logoutText = failedSyncText();
    EXPECT_TRUE(logoutText.contains(QStringLiteral("Final sync failed"))) << logoutText.toStdString();
    EXPECT_TRUE(logoutText.contains(QStringLiteral("Could not logout: Session sync failed: refused")))
        << logoutText.toStdString();
    EXPECT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_TRUE(test::run(std::move(loggingOut)));
    EXPECT_FALSE(harness.context().auth->currentUser().has_value());
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("WelcomePage"));

    signIn(QStringLiteral("lin.wei"));
    QCoro::Task<bool> quitting = AppQuitFlow::handleQuit(harness.navigator().home(), &harness.context());
    EXPECT_TRUE(failedSyncText().contains(QStringLiteral("Could not quit: Session sync failed: refused")));
    EXPECT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_TRUE(test::run(std::move(quitting)));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(syncRuns.size(), 2u);
}

TEST_F(AppQuitFlowTest, ThePendingTeacherLogsOutToTheWelcomePageAndSeesARejectionAtTheNextSignIn)
{
    const test::HttpAnswer registered = harness.server().post(
        "/api/auth/register-teacher", Json{{"username", "lin.wei"},
                                           {"password", "correct horse battery"},
                                           {"email", "lin@example.com"},
                                           {"display_name", "Lin Wei"},
                                           {"device_key", "registration-device"}});
    ASSERT_EQ(registered.status, 200) << registered.body;
    signIn(QStringLiteral("lin.wei"));
    ASSERT_EQ(harness.navigator().home()->objectName(), QStringLiteral("TeacherPendingPage"));
    EXPECT_EQ(harness.navigator().home()->findChild<AppBar *>()->title(), QStringLiteral("Teacher Registration Pending"));

    auto *logout = harness.navigator().home()->findChild<QToolButton *>(QStringLiteral("logout_button"));
    QTest::mouseClick(logout, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().home()->objectName() == QStringLiteral("WelcomePage"); }));
    EXPECT_FALSE(harness.context().auth->currentUser().has_value());
    EXPECT_TRUE(syncRuns.empty());

    // An administrator rejects the registration.
    const test::SeededAccount admin = harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
    const test::HttpAnswer requests =
        harness.server().get("/api/admin/teacher-registration-requests", admin.accessToken);
    qint64 requestId = 0;
    for (const Json &request : requests.json) {
        if (request.value("username", "") == "lin.wei") {
            requestId = request["request_id"].get<qint64>();
        }
    }
    ASSERT_GT(requestId, 0) << requests.body;
    ASSERT_EQ(harness.server()
                  .post("/api/admin/teacher-registration-requests/" + std::to_string(requestId) + "/reject",
                        Json::object(), admin.accessToken)
                  .status,
              200);

    signIn(QStringLiteral("lin.wei"));
    QWidget *page = harness.navigator().home();
    ASSERT_EQ(page->objectName(), QStringLiteral("TeacherPendingPage"));
    EXPECT_EQ(page->findChild<AppBar *>()->title(), QStringLiteral("Teacher Registration Rejected"));
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("pending_greeting"))->text(), QStringLiteral("Hello, lin.wei"));
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("pending_explanation"))->text(),
              QStringLiteral("Your teacher account is currently rejected. Ask the admin or a matching subject admin to "
                             "review it again after updating the subject labels."));
}

// The app on a network that stops answering: every request the app sends
// after hold() goes unanswered (the server itself stays up, for the test's
// own requests and for the answers released when the harness closes). The
// quit's bound is scaled down; the requests' own deadline stays as it is.
class AppQuitFlowSilentNetworkTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kLimit{1500};

    void SetUp() override
    {
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }, kLimit});
    }
    void TearDown() override
    {
        // The requests the quits gave up on are answered now and end.
        EXPECT_TRUE(harness.close());
        AppQuitFlow::setHooks(AppQuitFlow::defaultHooks());
    }

    void signInAndGoSilent(const QString &username, server::Role role)
    {
        harness.server().seedAccount(username, role);
        harness.signIn(username);
        waitForTheLoginRun();
        harness.relay().hold();
    }
    // The home's login run has ended and its timer is armed.
    void waitForTheLoginRun() { corvida::waitForTheLoginRun(harness); }
    void clickOn(const QString &button)
    {
        auto *widget = harness.navigator().home()->findChild<QToolButton *>(button);
        ASSERT_NE(widget, nullptr) << button.toStdString();
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    int shownDialogs()
    {
        int shown = 0;
        for (auto *dialog : harness.app().window()->findChildren<FinalSyncDialog *>()) {
            shown += dialog->isVisible() ? 1 : 0;
        }
        return shown;
    }
    TeacherPinDialog *openPinDialog()
    {
        for (auto *dialog : harness.app().window()->findChildren<TeacherPinDialog *>()) {
            if (dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    FinalSyncDialog *shownDialog()
    {
        auto *dialog = harness.app().window()->findChild<FinalSyncDialog *>();
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }
    // The shown dialog's title and message, "<none>" without one.
    QString shownWait()
    {
        FinalSyncDialog *dialog = shownDialog();
        if (!dialog) {
            return QStringLiteral("<none>");
        }
        return dialog->findChild<QLabel *>(QStringLiteral("final_sync_title"))->text() + QStringLiteral(": ") +
               dialog->findChild<QLabel *>(QStringLiteral("final_sync_message"))->text();
    }
    // Clicks the window's close button: the wait is on screen at once, and
    // within the bound it gives way to the failed sync's choice, which says
    // why (when `why` is given).
    void quitAndExpectTheChoice(const QString &firstWait, const std::optional<QString> &why = std::nullopt)
    {
        auto *close = harness.navigator().home()->findChild<QToolButton *>(QStringLiteral("app_bar_close_button"));
        ASSERT_NE(close, nullptr);
        QElapsedTimer sinceClick;
        sinceClick.start();
        QTest::mouseClick(close, Qt::LeftButton);
        test::waitUntil([&] { return shownWait() == firstWait; }, 500);
        EXPECT_EQ(shownWait(), firstWait);
        const QString choice =
            harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog"), int(kLimit.count()) + 5000);
        EXPECT_TRUE(choice.contains(QStringLiteral("Could not quit: "))) << choice.toStdString();
        if (why) {
            EXPECT_TRUE(choice.contains(QStringLiteral("Could not quit: ") + *why + QStringLiteral("\n")))
                << choice.toStdString();
        }
        EXPECT_TRUE(choice.contains(QStringLiteral("Quit anyway?"))) << choice.toStdString();
        // It waited for the server as long as it may, and no longer.
        EXPECT_GE(sinceClick.elapsed(), kLimit.count() - 50);
        EXPECT_EQ(shownDialog(), nullptr);
    }

    PageHarness harness{PageHarness::Options{.holdingRelay = true}};
    std::vector<int> exitCodes;
};

TEST_F(AppQuitFlowSilentNetworkTest, AStudentsQuitShowsItsWaitFromTheClickEndsInTheChoiceWithinItsBoundAndBothChoicesWork)
{
    signInAndGoSilent(QStringLiteral("sam"), server::Role::Student);

    // First the study-mode check, which the server never answers; staying
    // keeps the app open and signed in.
    quitAndExpectTheChoice(QStringLiteral("Preparing to quit: Checking study mode with the server..."));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    ASSERT_TRUE(test::waitUntil([&] { return harness.app().snackBars()->currentMessage().startsWith("Could not quit"); }));
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());

    // The second quit ends the same way; this time the user leaves.
    quitAndExpectTheChoice(QStringLiteral("Preparing to quit: Checking study mode with the server..."));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(AppQuitFlowSilentNetworkTest, ATeachersQuitDuringASyncThatNeverEndsShowsThatWaitAndEndsInTheChoiceWithinItsBound)
{
    signInAndGoSilent(QStringLiteral("lin.wei"), server::Role::Teacher);
    // A timer's run starts and waits on the server for good.
    SessionSyncService &sync = *harness.services()->sessionSyncService;
    QCoro::Task<SyncRunStats> running = sync.syncNow(*harness.context().auth->currentUser());
    ASSERT_TRUE(sync.isRunning());

    quitAndExpectTheChoice(QStringLiteral("Sync before quit: Waiting for a sync already running..."),
                           QStringLiteral("A sync that was already running did not finish in time."));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    harness.relay().release();
    ASSERT_TRUE(test::waitUntil([&] { return !sync.isRunning(); }, 20000));
}

// Logging out waits under the same bound.
TEST_F(AppQuitFlowSilentNetworkTest, ATeachersLogoutOnASilentNetworkEndsInTheChoiceWithinItsBoundAndMayLogOutAnyway)
{
    signInAndGoSilent(QStringLiteral("lin.wei"), server::Role::Teacher);
    QElapsedTimer sinceClick;
    sinceClick.start();
    QCoro::Task<bool> loggingOut = AppQuitFlow::handleLogout(harness.navigator().home(), &harness.context());
    const QString wait = QStringLiteral("Sync before logout: Syncing local and server changes...");
    test::waitUntil([&] { return shownWait() == wait; }, 500);
    EXPECT_EQ(shownWait(), wait);
    const QString choice =
        harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog"), int(kLimit.count()) + 5000);
    EXPECT_TRUE(choice.contains(QStringLiteral("Could not logout: The server did not answer in time.")))
        << choice.toStdString();
    EXPECT_GE(sinceClick.elapsed(), kLimit.count() - 50);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_TRUE(test::run(std::move(loggingOut)));
    EXPECT_FALSE(harness.context().auth->currentUser().has_value());
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("WelcomePage"));
}

// A network that answers, with refusals, until the bound: a proxy whose
// server is gone closes every connection it accepts, or a gateway turns
// every request away (503 without Retry-After). A student's study-mode
// check is tried again until the bound passes, and the final sync then
// fails at once: the choice gives the reason of the last refusal in the
// sync's own words, not that the server did not answer.
struct RefusingNetworkCase {
    const char *name;
    bool gateway; // else: closed connections
};

void PrintTo(const RefusingNetworkCase &c, std::ostream *out)
{
    *out << c.name;
}

class AppQuitFlowRefusingNetworkTest : public AppQuitFlowSilentNetworkTest,
                                       public ::testing::WithParamInterface<RefusingNetworkCase> {};

TEST_P(AppQuitFlowRefusingNetworkTest, AQuitEndsInTheChoiceWithinItsBoundAndSaysWhy)
{
    const RefusingNetworkCase &c = GetParam();
    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    harness.signIn(QStringLiteral("sam"));
    waitForTheLoginRun();
    if (c.gateway) {
        harness.relay().refuseConnections(1000000);
    } else {
        harness.relay().closeConnections(1000000);
    }
    const QString why = c.gateway ? firstPartyServerBusyText()
                               : QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall "
                                                "settings and retry.");
    quitAndExpectTheChoice(QStringLiteral("Preparing to quit: Checking study mode with the server..."), why);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AppQuitFlowRefusingNetworkTest,
    ::testing::Values(
        RefusingNetworkCase{"ClosedConnections", false}, RefusingNetworkCase{"AGatewaysRefusals", true}),
    [](const ::testing::TestParamInfo<RefusingNetworkCase> &info) { return std::string(info.param.name); });

// A student in study mode types the teacher's PIN; the server's check of it
// is a stage of the quit's dialog until its answer or the bound. A close or
// a logout meanwhile brings that quit forward instead of starting another.
TEST_F(AppQuitFlowSilentNetworkTest, AStudentInStudyModeSeesThePinCheckAsAStageAndASecondLeaveBringsTheQuitForward)
{
    test::TestServer &server = harness.server();
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
    const test::SeededAccount student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}), student.userId);
    ASSERT_EQ(server.post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status, 200);
    const test::HttpAnswer override = server.post(
        "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
        Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken);
    ASSERT_EQ(override.status, 200) << override.body;
    harness.signIn(student.username);
    waitForTheLoginRun();

    clickOn(QStringLiteral("app_bar_close_button"));
    ASSERT_TRUE(test::waitUntil([&] { return openPinDialog() != nullptr; }, 10000));
    TeacherPinDialog *pinDialog = openPinDialog();
    const QString pin = QStringLiteral("24") + QString::number(68);
    QTest::keyClicks(pinDialog->field(), pin);
    // The check goes out and is never answered.
    harness.relay().hold();
    QTest::mouseClick(pinDialog->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    const QString checking = QStringLiteral("Preparing to quit: Checking the teacher's password with the server...");
    test::waitUntil([&] { return shownWait() == checking; }, 500);
    EXPECT_EQ(shownWait(), checking);

    // Another close, and a logout, while it waits.
    clickOn(QStringLiteral("app_bar_close_button"));
    EXPECT_FALSE(test::run(AppQuitFlow::handleLogout(harness.navigator().home(), &harness.context())));
    PageHarness::settle();
    EXPECT_EQ(shownDialogs(), 1);
    EXPECT_EQ(shownWait(), checking);
    EXPECT_EQ(openPinDialog(), nullptr);

    // At the bound the check fails with the toast; no other quit follows.
    ASSERT_TRUE(test::waitUntil(
        [&] { return snack() == QStringLiteral("Teacher PIN verification failed: The server did not answer in time."); },
        int(kLimit.count()) + 5000))
        << snack().toStdString();
    EXPECT_EQ(shownDialog(), nullptr);
    EXPECT_FALSE(test::waitUntil([&] { return openPinDialog() != nullptr || shownDialog() != nullptr; },
                                 int(kLimit.count()) + 500));
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().studyMode->enabled());
}

// A teacher's timer run that waits on the server in its enrollment step
// holds no flag of the session sync: the quit waits for it all the same,
// and its own sync starts only once that run has ended.
TEST_F(AppQuitFlowSilentNetworkTest, ATeachersQuitWaitsForATimerRunInItsEnrollmentStepThenRunsItsOwnSync)
{
    // Room for the held run to end after the release, on a loaded machine.
    AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }, std::chrono::seconds(60)});
    signInAndGoSilent(QStringLiteral("lin.wei"), server::Role::Teacher);
    const std::shared_ptr<AppServices> services = harness.services();
    SessionSyncService &sync = *services->sessionSyncService;
    // Whether a run was still under way as the quit's own sync started.
    std::vector<bool> ownSyncBesideARun;
    const SessionSyncFunction realSync = services->sessionSyncHooks.syncNow;
    services->sessionSyncHooks.syncNow = [&, realSync](User user, SyncProgressCallback progress, SessionSyncMode mode) {
        ownSyncBesideARun.push_back(services->homeSyncRuns->runInFlight().has_value() || sync.isRunning());
        return realSync(std::move(user), std::move(progress), mode);
    };
    harness.timers().advance(HomeSyncCycle::kPeriod);
    ASSERT_TRUE(services->homeSyncRuns->runInFlight().has_value());
    ASSERT_FALSE(sync.isRunning());

    clickOn(QStringLiteral("app_bar_close_button"));
    const QString waiting = QStringLiteral("Sync before quit: Waiting for a sync already running...");
    ASSERT_TRUE(test::waitUntil([&] { return shownWait() == waiting; })) << shownWait().toStdString();
    PageHarness::settle();
    EXPECT_TRUE(ownSyncBesideARun.empty());

    harness.relay().release();
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }, 30000)) << shownWait().toStdString();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(ownSyncBesideARun, std::vector<bool>{false});
}

// From the click of a quit or a logout no timer starts a sync run; once the
// user stays, the timers start runs again.
TEST_F(AppQuitFlowSilentNetworkTest, FromTheClickOfAQuitOrLogoutNoTimerStartsARunUntilTheUserStays)
{
    signInAndGoSilent(QStringLiteral("sam"), server::Role::Student);
    HomeSyncRuns &runs = *harness.services()->homeSyncRuns;
    const std::vector<std::pair<QString, QString>> leaves{
        {QStringLiteral("app_bar_close_button"), QStringLiteral("Preparing to quit: Checking study mode with the server...")},
        {QStringLiteral("logout_button"), QStringLiteral("Preparing to log out: Checking study mode with the server...")},
    };
    for (const auto &[button, wait] : leaves) {
        clickOn(button);
        ASSERT_TRUE(test::waitUntil([&] { return shownWait() == wait; })) << shownWait().toStdString();
        // The period's tick and a return to the front.
        harness.timers().advance(HomeSyncCycle::kPeriod);
        harness.lifecycle().set(AppLifecycleState::Inactive);
        harness.lifecycle().set(AppLifecycleState::Active);
        harness.timers().advance(HomeSyncCycle::kResumeDelay);
        PageHarness::settle();
        EXPECT_FALSE(runs.runInFlight().has_value()) << button.toStdString();

        const QString choice =
            harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog"), int(kLimit.count()) + 5000);
        EXPECT_TRUE(choice.contains(QStringLiteral("Final sync failed"))) << choice.toStdString();
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
        ASSERT_TRUE(test::waitUntil([&] { return !runs.timersHeld(); }));
        harness.timers().advance(HomeSyncCycle::kPeriod);
        EXPECT_TRUE(runs.runInFlight().has_value()) << button.toStdString();

        // That run ends on an answering network before the next leave.
        harness.relay().release();
        ASSERT_TRUE(test::waitUntil([&] { return !runs.runInFlight().has_value(); }, 20000));
        harness.relay().hold();
    }
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());
}

// A quit from the chat page, or a logout at home after leaving the chat,
// while the tutor's reply still streams in (the engine goes on with a turn
// whose page has gone).
enum class LeaveDuringReply { QuitFromTheChat, LogoutAtHome };

// The quit flow over the harness app with its real session sync: a student
// enrolled on the server in a course installed here.
class AppQuitFlowRealSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }});
        teacher = harness.server().seedAccount(QStringLiteral("ada"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        remoteCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
        harness.server().database().transact([&](server::ServerDatabase &db) {
            db.table<server::Enrollments>().insert(
                {.courseId = remoteCourse, .studentId = student.userId, .assignedAt = harness.server().now()});
        });
        harness.signIn(student.username);
        waitForTheLoginRun(harness);
        user = *harness.context().auth->currentUser();

        AppDatabase &db = *harness.services()->database;
        const qint64 teacherId = db.users().insert({.username = teacher.username, .pinHash = QStringLiteral("h"),
                                                    .role = QStringLiteral("teacher"), .remoteUserId = teacher.userId});
        courseVersionId = db.createCourseVersion({.teacherId = teacherId, .subject = QStringLiteral("Algebra"),
                                                  .granularity = 1, .textbookText = QStringLiteral("1.1 One\n")});
        for (const char *key : {"1.1", "1.2"}) {
            db.courseNodes().insert({.courseVersionId = courseVersionId, .kpKey = QString::fromLatin1(key),
                                     .title = QString::fromLatin1(key), .description = QString(), .orderIndex = 0});
        }
        db.upsertCourseRemoteLink({.courseVersionId = courseVersionId, .remoteCourseId = remoteCourse});
        db.assignStudent({.studentId = user.id, .courseVersionId = courseVersionId});
    }
    void TearDown() override { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }

    void addSession(const QString &kpKey)
    {
        const QDateTime at(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
        AppDatabase &db = *harness.services()->database;
        const qint64 id = db.chatSessions().insert({.studentId = user.id, .courseVersionId = courseVersionId,
                                                    .kpKey = kpKey, .title = QStringLiteral("About ") + kpKey,
                                                    .startedAt = at, .syncId = QStringLiteral("sync-") + kpKey,
                                                    .syncUpdatedAt = at});
        db.chatMessages().insert({.sessionId = id, .role = QStringLiteral("user"), .content = QStringLiteral("hello"),
                                  .createdAt = at});
    }

    // The student's artifact ids the server holds, sorted.
    QStringList serverArtifacts()
    {
        QStringList ids;
        harness.server().database().transact([&](server::ServerDatabase &db) {
            for (const server::ArtifactRow &row : db.table<server::Artifacts>().select()) {
                ids.append(row.artifactId);
            }
        });
        ids.sort();
        return ids;
    }
    QString artifactOf(const QString &kpKey) const
    {
        return QStringLiteral("student_kp:%1:%2:%3").arg(student.userId).arg(remoteCourse).arg(kpKey);
    }
    // The texts of a session's messages as the server holds them, in order.
    QStringList serverMessages(const QString &kpKey, const QString &syncId)
    {
        QString file;
        harness.server().database().transact([&](server::ServerDatabase &db) {
            for (const server::ArtifactRow &row : db.table<server::Artifacts>().select()) {
                if (row.artifactId == artifactOf(kpKey)) {
                    file = QDir(harness.server().dataDir()).filePath(row.file);
                }
            }
        });
        if (file.isEmpty()) {
            return {QStringLiteral("<no artifact>")};
        }
        ZipReader zip = ZipReader::openFile(file);
        QStringList texts;
        for (const ZipEntryInfo &entry : zip.entries()) {
            if (entry.name != QLatin1String("payload.json")) {
                continue;
            }
            const Json payload = parseJson(zip.read(entry));
            for (const Json &session : payload["sessions"]) {
                if (fromStd(session["session_sync_id"].get<std::string>()) == syncId) {
                    for (const Json &message : session["messages"]) {
                        texts.append(fromStd(message["content"].get<std::string>()));
                    }
                }
            }
        }
        return texts;
    }
    // A chat page of a session of "1.1" where the student has typed a
    // question and sent it, and the reply (one word every few milliseconds,
    // for far longer than leaving takes) is partly stored.
    struct StreamingReply {
        qint64 sessionId = 0;
        QString syncId;
        QPointer<ChatSessionPage> chat;
    };
    StreamingReply askWhileTheReplyStreams();
    QString storedReply(const StreamingReply &reply)
    {
        const std::vector<ChatMessage> messages = harness.services()->database->getMessagesForSession(reply.sessionId);
        return messages.size() == 3 ? messages.back().content : QString();
    }
    void leaveWhileAReplyStreams(LeaveDuringReply leave);

    PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    qint64 remoteCourse = 0;
    qint64 courseVersionId = 0;
    User user;
    std::vector<int> exitCodes;
};

AppQuitFlowRealSyncTest::StreamingReply AppQuitFlowRealSyncTest::askWhileTheReplyStreams()
{
    AppDatabase &db = *harness.services()->database;
    const QDateTime at(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    StreamingReply reply;
    reply.syncId = QStringLiteral("sync-streaming");
    reply.sessionId = db.chatSessions().insert({.studentId = user.id, .courseVersionId = courseVersionId,
                                                .kpKey = QStringLiteral("1.1"), .title = QStringLiteral("One"),
                                                .startedAt = at, .syncId = reply.syncId, .syncUpdatedAt = at});
    db.chatMessages().insert({.sessionId = reply.sessionId, .role = QStringLiteral("assistant"),
                              .content = QStringLiteral("Welcome"), .action = QStringLiteral("learn"),
                              .createdAt = at});
    std::vector<std::string> pieces{R"({"text":")"};
    for (int word = 1; word <= 2000; ++word) {
        pieces.push_back("SLOWWORD" + std::to_string(word) + " ");
    }
    pieces.push_back(R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})");
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream(pieces, std::chrono::milliseconds(25)));

    reply.chat = new ChatSessionPage(harness.context(), reply.sessionId, *db.getCourseVersionById(courseVersionId),
                                     *db.getCourseNodeByKey(courseVersionId, QStringLiteral("1.1")), false);
    harness.navigator().push(reply.chat);
    EXPECT_TRUE(test::waitUntil([&] { return !reply.chat->isLoading(); }));
    auto *input = reply.chat->findChild<QPlainTextEdit *>(QStringLiteral("chat_input"));
    EXPECT_NE(input, nullptr);
    if (!input) {
        return reply;
    }
    const auto typed = std::make_unique<QString>(QStringLiteral("What is one?"));
    QTest::keyClicks(input, *typed);
    QTest::mouseClick(reply.chat->findChild<QPushButton *>(QStringLiteral("chat_send_button")), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return storedReply(reply).contains(QStringLiteral("SLOWWORD3 ")); }, 20000));
    return reply;
}

// The turn ends before the final sync, so the server gets the reply as
// this device keeps it, not a shorter one the device goes on writing past.
void AppQuitFlowRealSyncTest::leaveWhileAReplyStreams(LeaveDuringReply leave)
{
    const StreamingReply reply = askWhileTheReplyStreams();
    ASSERT_TRUE(reply.chat && reply.chat->isSending());
    if (leave == LeaveDuringReply::QuitFromTheChat) {
        QTest::mouseClick(reply.chat->findChild<QToolButton *>(QStringLiteral("app_bar_close_button")), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }, 30000));
        EXPECT_EQ(exitCodes, std::vector<int>{0});
    } else {
        harness.navigator().requestBack();
        PageHarness::settle();
        ASSERT_TRUE(reply.chat.isNull());
        ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
        ASSERT_TRUE(test::waitUntil([&] { return !harness.currentUser(); }, 30000));
    }
    // Nothing of the turn is left running: what is stored now stays.
    ASSERT_TRUE(test::waitUntil([&] { return !reply.chat || !reply.chat->isSending(); }));
    ASSERT_TRUE(test::drainDetachedTasks());
    EXPECT_EQ(harness.dialog(), nullptr) << "the turn's end is no failure to show";

    const QString kept = storedReply(reply);
    EXPECT_TRUE(kept.startsWith(QStringLiteral("SLOWWORD1 SLOWWORD2 SLOWWORD3 "))) << kept.toStdString();
    EXPECT_FALSE(kept.contains(QStringLiteral("SLOWWORD2000"))) << "the reply was cut short";
    EXPECT_EQ(serverMessages(QStringLiteral("1.1"), reply.syncId),
              (QStringList{QStringLiteral("Welcome"), QStringLiteral("What is one?"), kept}));
}

TEST_F(AppQuitFlowRealSyncTest, AQuitWhileAReplyStreamsSyncsTheReplyAsThisDeviceKeepsIt)
{
    leaveWhileAReplyStreams(LeaveDuringReply::QuitFromTheChat);
}

TEST_F(AppQuitFlowRealSyncTest, ALogoutWhileAReplyStreamsSyncsTheReplyAsThisDeviceKeepsIt)
{
    leaveWhileAReplyStreams(LeaveDuringReply::LogoutAtHome);
}

// The turn ends only once the quit is sure to go on to its final sync: a
// quit the user gives up at the teacher's PIN leaves the reply streaming.
TEST_F(AppQuitFlowRealSyncTest, AQuitGivenUpAtThePinLeavesTheReplyStreaming)
{
    const test::HttpAnswer pinSet =
        harness.server().post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken);
    ASSERT_EQ(pinSet.status, 200) << pinSet.body;
    const test::HttpAnswer override = harness.server().post(
        "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
        Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken);
    ASSERT_EQ(override.status, 200) << override.body;
    const StreamingReply reply = askWhileTheReplyStreams();
    ASSERT_TRUE(reply.chat && reply.chat->isSending());

    QTest::mouseClick(reply.chat->findChild<QToolButton *>(QStringLiteral("app_bar_close_button")), Qt::LeftButton);
    TeacherPinDialog *pin = nullptr;
    ASSERT_TRUE(
        test::waitUntil([&] { return (pin = harness.app().window()->findChild<TeacherPinDialog *>()); }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return pin->isVisible(); }));
    const QString storedAtTheDialog = storedReply(reply);
    QTest::mouseClick(pin->findChild<QPushButton *>(QStringLiteral("teacher_pin_cancel_button")), Qt::LeftButton);

    ASSERT_TRUE(test::waitUntil([&] { return storedReply(reply).size() > storedAtTheDialog.size() + 20; }, 20000))
        << "the reply goes on streaming";
    EXPECT_TRUE(reply.chat->isSending());
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(serverArtifacts().isEmpty()) << "no final sync ran";
}

TEST_F(AppQuitFlowRealSyncTest, AfterAStudentsQuitTheServerHoldsTheArtifactOfASessionWrittenBeforeIt)
{
    addSession(QStringLiteral("1.1"));
    EXPECT_TRUE(serverArtifacts().isEmpty());

    EXPECT_TRUE(test::run(AppQuitFlow::handleQuit(harness.navigator().home(), &harness.context())));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(serverArtifacts(), QStringList{artifactOf(QStringLiteral("1.1"))});
}

// A server that turns connections away (its port closed): the quit's sync
// fails for that, and the choice says so in the sync's own words, not that
// the server did not answer in time.
TEST_F(AppQuitFlowRealSyncTest, AQuitWhenTheServerRefusesConnectionsSaysItCouldNotBeContacted)
{
    AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }, std::chrono::seconds(5)});
    addSession(QStringLiteral("1.1"));
    harness.server().server().stop();
    QCoro::Task<bool> quitting = AppQuitFlow::handleQuit(harness.navigator().home(), &harness.context());
    const QString choice = harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog"), 20000);
    EXPECT_TRUE(choice.contains(QStringLiteral("Could not quit: Could not contact 127.0.0.1. Check network, proxy, VPN, "
                                               "or firewall settings and retry.")))
        << choice.toStdString();
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    EXPECT_FALSE(test::run(std::move(quitting)));
    EXPECT_TRUE(exitCodes.empty());
}

// Calls `onShow` once, when the final-sync dialog first shows: the quit's
// sync run starts one event-loop turn later.
class OnFinalSyncShown : public QObject {
public:
    explicit OnFinalSyncShown(std::function<void()> onShow) : m_onShow(std::move(onShow))
    {
        qApp->installEventFilter(this);
    }
    ~OnFinalSyncShown() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_onShow && event->type() == QEvent::Show && qobject_cast<FinalSyncDialog *>(watched)) {
            std::exchange(m_onShow, {})();
        }
        return false;
    }

private:
    std::function<void()> m_onShow;
};

TEST_F(AppQuitFlowRealSyncTest, AQuitDuringARealSessionSyncRunWaitsForItThenRunsItsOwn)
{
    addSession(QStringLiteral("1.1"));
    SessionSyncService &sync = *harness.services()->sessionSyncService;
    std::optional<QCoro::Task<SyncRunStats>> running;
    OnFinalSyncShown startRun([&] {
        // A timer's run starts just before the quit's: it has read the local
        // sessions and now waits on the server.
        running.emplace(sync.syncNow(user));
        EXPECT_TRUE(sync.isRunning());
        // Written after that run read the local sessions: only a run of the
        // quit's own takes it to the server.
        addSession(QStringLiteral("1.2"));
    });

    EXPECT_TRUE(test::run(AppQuitFlow::handleQuit(harness.navigator().home(), &harness.context())));
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(sync.isRunning());
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(serverArtifacts(), (QStringList{artifactOf(QStringLiteral("1.1")), artifactOf(QStringLiteral("1.2"))}));
    const SyncRunStats first = test::run(std::move(*running));
    EXPECT_EQ(first.uploadedCount(), 1);
}

} // namespace
} // namespace corvida
