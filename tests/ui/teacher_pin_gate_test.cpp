// The teacher-PIN gate of the quit flow against the real study-mode
// endpoints: a teacher's override found by the refresh, wrong, empty and
// cancelled answers, an override switched off meanwhile, and a server gone.

#include "ui/shell/app_quit_flow.h"

#include "app/corvida_app.h"
#include "server/server.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/study_mode_controller.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/shell/snack_bar.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using test::PageHarness;

// Requests are counted by these two paths: a heartbeat shows that the app refreshed its study-mode
// state, a verify shows that a PIN left the client.
constexpr const char *kHeartbeat = "/api/student/device/heartbeat";
constexpr const char *kVerify = "/api/student/study-mode/verify-control-pin";

// The fixture runs the student's app against an in-process server and plays the teacher through
// direct requests. What the teacher does reaches the app only when the app itself asks the server,
// which is what a quit does first.
class TeacherPinGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The exit hook records the code instead of ending the process, so a finished quit shows
        // up as an entry in exitCodes. It captures this fixture, so it must not outlive it.
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }});
        // Stands in for the real sync: it notes whose data would be synced and ends at once, so
        // the quit does not wait on it.
        harness.services()->sessionSyncHooks.syncNow = [this](User user, SyncProgressCallback,
                                                              SessionSyncMode) -> QCoro::Task<void> {
            syncedUsers.push_back(user.username);
            co_return;
        };
        test::TestServer &server = harness.server();
        teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
        student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
        server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}),
                              student.userId);
        // The PIN 2468 set here is the one setOverride sends and the one the answers in the tests
        // are measured against.
        ASSERT_EQ(server.post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status,
                  200);
        harness.signIn(QStringLiteral("kai.ng"));
    }
    // The hooks are set on the class, not on an object, so they would stay in place for the next
    // test and still point to this fixture.
    void TearDown() override { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }

    // Switches the override on the server alone; the app under test is not told. The ASSERT leaves
    // just this helper when it fails, and the calling test runs on.
    void setOverride(bool enabled)
    {
        const test::HttpAnswer answer = harness.server().post(
            "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
            Json{{"enabled", enabled}, {"control_pin", "2468"}}, teacher.accessToken);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Returns as soon as the click is handled. The refresh, the dialog and the exit come later, so
    // callers have to wait for the result they expect.
    void startQuit()
    {
        auto *close = harness.navigator().home()->findChild<QToolButton *>(QStringLiteral("app_bar_close_button"));
        QTest::mouseClick(close, Qt::LeftButton);
    }
    // The open one: a closed dialog lingers until its deferred delete.
    TeacherPinDialog *openPinDialog()
    {
        for (auto *dialog : harness.app().window()->findChildren<TeacherPinDialog *>()) {
            if (dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }
    // The result of the wait is dropped on purpose: if no dialog appears in time this returns
    // null, which callers check before they use it.
    TeacherPinDialog *pinDialog()
    {
        test::waitUntil([&] { return openPinDialog() != nullptr; });
        return openPinDialog();
    }
    // The text is set even when the answer is a cancel, so a cancelled dialog can still hold a
    // typed value. setText needs no keyboard focus; the test about focus types its keys instead.
    void answer(TeacherPinDialog *dialog, const QString &pin, bool confirm = true)
    {
        dialog->field()->setText(pin);
        QTest::mouseClick(dialog->findChild<QPushButton *>(confirm ? QStringLiteral("teacher_pin_confirm_button")
                                                                   : QStringLiteral("teacher_pin_cancel_button")),
                          Qt::LeftButton);
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    // The PIN dialog has closed and the flow has taken its answer: a quit
    // asked for before that would bring this one forward.
    bool quitEnded()
    {
        const bool closed = test::waitUntil([&] { return openPinDialog() == nullptr; });
        PageHarness::settle();
        return closed;
    }
    // Counts from the start of the server, so tests compare totals: a request made during sign-in
    // is still in the number after a quit.
    int posts(const char *path) { return harness.server().requestCount("POST", path); }

    PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    std::vector<int> exitCodes;
    std::vector<QString> syncedUsers;
};

TEST_F(TeacherPinGateTest, WithStudyModeOffTheRefreshConfirmsItAndTheQuitSyncsAndExits)
{
    // The student home's login run sends its own heartbeat first.
    ASSERT_TRUE(test::waitUntil([&] { return posts(kHeartbeat) == 1; }));
    // With that first heartbeat already counted, the total of 2 below means that the quit sent
    // exactly one of its own.
    startQuit();
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(posts(kHeartbeat), 2);
    EXPECT_EQ(posts(kVerify), 0);
    EXPECT_EQ(syncedUsers, std::vector<QString>{QStringLiteral("kai.ng")});
    // The window's close guard is lifted once, on the way out.
    EXPECT_EQ(harness.windowBridge().count(QStringLiteral("setPreventClose(false)")), 1);
}

TEST_F(TeacherPinGateTest, AnOverrideFoundAtTheRefreshAsksForThePinAndOnlyTheRightOneLetsTheStudentGo)
{
    setOverride(true);
    startQuit();
    TeacherPinDialog *dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    // setOverride changed just the server, so study mode and the screen lock being on here means
    // that the app took over a server answer before it asked for the PIN.
    EXPECT_TRUE(harness.context().studyMode->enabled());
    EXPECT_TRUE(harness.screenLock().isActive());
    EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
    // The dialog is a widget inside the app's window, not a window of its own.
    EXPECT_FALSE(dialog->isWindow());
    answer(dialog, QStringLiteral("1111"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Invalid password."); })) << snack().toStdString();
    EXPECT_EQ(posts(kVerify), 1);

    // Cancelled, or confirmed empty: no verification goes out.
    for (const bool confirm : {false, true}) {
        // Each round starts a new quit, first cancelled and then confirmed, both with three blanks
        // in the field. The verify count stays at the 1 left by the wrong PIN.
        startQuit();
        dialog = pinDialog();
        ASSERT_NE(dialog, nullptr);
        answer(dialog, QStringLiteral("   "), confirm);
        ASSERT_TRUE(quitEnded());
        PageHarness::settle();
    }
    EXPECT_EQ(posts(kVerify), 1);
    EXPECT_TRUE(exitCodes.empty());
    // The sync has not run either: it comes after the PIN is accepted, not before the question.
    EXPECT_TRUE(syncedUsers.empty());
    EXPECT_TRUE(harness.screenLock().isActive());

    startQuit();
    dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    // Blanks around the right PIN do not make it wrong.
    answer(dialog, QStringLiteral(" 2468 "));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(syncedUsers, std::vector<QString>{QStringLiteral("kai.ng")});
}

TEST_F(TeacherPinGateTest, InStudyModeBackMovesBetweenPagesAndOnlyBackAtHomeAsksForThePinInAFocusedField)
{
    setOverride(true);
    // The quit's refresh finds the override; the student stays.
    startQuit();
    // This first quit is needed to bring the override into the app. Cancelling it leaves study
    // mode on, the state the rest of the test depends on.
    ASSERT_NE(pinDialog(), nullptr);
    answer(pinDialog(), QString(), false);
    ASSERT_TRUE(quitEnded());
    ASSERT_TRUE(harness.context().studyMode->enabled());
    PageHarness::settle();
    QWidget *home = harness.navigator().home();
    // Keys reach the pages of the window the user works in.
    auto activate = [&] {
        harness.app().window()->activateWindow();
        return QTest::qWaitForWindowActive(harness.app().window());
    };

    // Escape, the Back key and the mouse's back button on pushed pages.
    const std::vector<std::pair<QString, std::function<void(QWidget *page)>>> backs{
        {QStringLiteral("settings_button"), [](QWidget *page) { QTest::keyClick(page, Qt::Key_Escape); }},
        {QStringLiteral("marketplace_button"), [](QWidget *page) { QTest::keyClick(page, Qt::Key_Back); }},
        {QStringLiteral("settings_button"), [](QWidget *page) { QTest::mouseClick(page, Qt::BackButton, {}, QPoint(4, 200)); }},
    };
    for (const auto &[opener, back] : backs) {
        ASSERT_TRUE(harness.click(opener));
        PageHarness::settle();
        QWidget *page = harness.navigator().top();
        // Makes sure that the page was really pushed; a back step taken at home would ask for the
        // PIN instead.
        ASSERT_NE(page, home);
        ASSERT_TRUE(activate());
        page->setFocus();
        back(page);
        PageHarness::settle();
        EXPECT_EQ(harness.navigator().top(), home) << opener.toStdString();
        EXPECT_EQ(openPinDialog(), nullptr);
    }
    EXPECT_EQ(posts(kVerify), 0);

    // Back at the home page would leave the app: the PIN is asked, typed
    // straight away.
    ASSERT_TRUE(activate());
    // The same Escape that popped the settings page now finds no page to go back to, so it starts
    // a quit.
    home->setFocus();
    QTest::keyClick(home, Qt::Key_Escape);
    TeacherPinDialog *dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), dialog->field());
    const QString pin = QStringLiteral("24") + QString::number(68);
    // The keys go to whichever widget holds the focus, so the PIN arrives in the field only if the
    // dialog focused it by itself.
    QTest::keyClicks(QApplication::focusWidget(), pin);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(posts(kVerify), 1);
}

TEST_F(TeacherPinGateTest, AnOverrideSwitchedOffWhileThePinIsAskedEndsTheLockDownAndTheQuitGoesOn)
{
    setOverride(true);
    startQuit();
    TeacherPinDialog *dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    setOverride(false);
    // 0000 is not the PIN, yet the quit completes. What lets the student go is the override being
    // gone on the server, which the app learns after the answer is given.
    answer(dialog, QStringLiteral("0000"));
    ASSERT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_FALSE(harness.context().studyMode->enabled());
    EXPECT_FALSE(harness.screenLock().isActive());
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(TeacherPinGateTest, AStoppedServerFailsTheRefreshStillAsksAndThenFailsTheVerification)
{
    setOverride(true);
    // This quit, made while the server still answers, puts the override into the app. After the
    // stop the app has only that remembered state to go by.
    startQuit();
    TeacherPinDialog *dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    answer(dialog, QString(), false);
    ASSERT_TRUE(quitEnded());

    harness.server().server().stop();
    startQuit();
    // The client's words for a server that does not answer.
    const QString unreachable =
        QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry.");
    // Only the start of the message is compared, as more text may follow it. The time limit is set
    // explicitly because the client may take a while to give up on the server.
    ASSERT_TRUE(test::waitUntil(
        [&] { return snack().startsWith(QStringLiteral("Failed to refresh study mode state before quit: ") + unreachable); },
        20000))
        << snack().toStdString();
    dialog = pinDialog();
    ASSERT_NE(dialog, nullptr);
    // Even the right PIN does not open the gate here, because the server is what checks it. The
    // student stays signed in and study mode stays on.
    answer(dialog, QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return snack().startsWith(QStringLiteral("Teacher PIN verification failed: ") + unreachable); },
        20000))
        << snack().toStdString();
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(harness.context().studyMode->enabled());
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());
}

} // namespace
} // namespace corvida
