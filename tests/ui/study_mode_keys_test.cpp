// The navigator's keys while the study-mode lock-down holds the app's own
// window (the desktop bridge, not a fake): the keys arrive where the desktop
// sends them, at the focused window, with nobody re-activating it by hand.

#include "app/corvida_app.h"
#include "server/server.h"
#include "services/device/screen_lock_service.h"
#include "state/study_mode_controller.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/widgets/home_sync_cycle.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace corvida {
namespace {

using test::PageHarness;

class StudyModeKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }});
        test::TestServer &server = harness.server();
        teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
        student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
        server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}),
                              student.userId);
        ASSERT_EQ(server.post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status,
                  200);
    }
    void TearDown() override
    {
        test::run(harness.context().studyMode->clear());
        AppQuitFlow::setHooks(AppQuitFlow::defaultHooks());
    }

    void setOverride(bool enabled)
    {
        const test::HttpAnswer answer = harness.server().post(
            "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
            Json{{"enabled", enabled}, {"control_pin", "2468"}}, teacher.accessToken);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // A timer run of the home's sync cycle: its heartbeat applies the
    // server's study-mode decision.
    StudentHomePage *home() { return qobject_cast<StudentHomePage *>(harness.navigator().home()); }
    void timerRun()
    {
        ASSERT_NE(home(), nullptr);
        harness.timers().advance(HomeSyncCycle::kPeriod);
        ASSERT_TRUE(test::waitUntil([&] { return !home()->syncCycle()->busy(); }));
        PageHarness::settle();
    }
    bool onTop()
    {
        const QWindow *window = harness.app().windowHandle();
        return window && window->flags().testFlag(Qt::WindowStaysOnTopHint);
    }
    // As the desktop delivers a key: to the window that has the focus.
    ::testing::AssertionResult pressEscape()
    {
        QWindow *focused = QGuiApplication::focusWindow();
        if (focused != harness.app().windowHandle()) {
            return ::testing::AssertionFailure() << "the app's window does not have the focus";
        }
        if (!QApplication::focusWidget()) {
            return ::testing::AssertionFailure() << "no widget of the app has the focus";
        }
        QTest::keyClick(focused, Qt::Key_Escape);
        PageHarness::settle();
        return ::testing::AssertionSuccess();
    }
    TeacherPinDialog *openPinDialog()
    {
        for (auto *dialog : harness.app().findChildren<TeacherPinDialog *>()) {
            if (dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }
    // Opens the marketplace over the home, as a click does, then goes back
    // with Escape.
    void escapeFromAPushedPage(const char *when)
    {
        SCOPED_TRACE(when);
        QWidget *homePage = harness.navigator().home();
        auto *marketplace = homePage->findChild<QToolButton *>(QStringLiteral("marketplace_button"));
        ASSERT_NE(marketplace, nullptr);
        QTest::mouseClick(marketplace, Qt::LeftButton);
        PageHarness::settle();
        ASSERT_EQ(harness.navigator().depth(), 2);
        ASSERT_TRUE(pressEscape());
        EXPECT_EQ(harness.navigator().depth(), 1);
        EXPECT_EQ(harness.navigator().top(), homePage);

        // The mouse's back button over a view that takes every button.
        auto *text = new QPlainTextEdit();
        text->setPlainText(QStringLiteral("A page of text"));
        harness.navigator().push(text);
        PageHarness::settle();
        pressBackButton(text->viewport());
        EXPECT_EQ(harness.navigator().depth(), 1);
        EXPECT_EQ(harness.navigator().top(), homePage);
    }
    static void pressBackButton(QWidget *over)
    {
        QTest::mouseClick(over, Qt::BackButton, {}, over->rect().center());
        PageHarness::settle();
    }

    PageHarness harness{PageHarness::Options{.desktopWindowBridge = true}};
    test::SeededAccount teacher;
    test::SeededAccount student;
    std::vector<int> exitCodes;
};

TEST_F(StudyModeKeysTest, EscapeAndTheMouseBackButtonGoBackWhileTheLockDownHoldsTheWindowAndAfterItEnds)
{
    harness.signIn(QStringLiteral("kai.ng"));
    ASSERT_TRUE(test::waitUntil([&] { return home()->syncCycle()->started() && !home()->syncCycle()->busy(); }));
    // The student works in the app's window.
    harness.app().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.app()));
    escapeFromAPushedPage("before study mode");

    setOverride(true);
    timerRun();
    ASSERT_TRUE(harness.context().studyMode->enabled());
    ASSERT_TRUE(test::waitUntil([&] { return harness.screenLock().isActive() && onTop(); }));
    PageHarness::settle();
    EXPECT_TRUE(harness.app().isVisible());

    escapeFromAPushedPage("study mode on");

    // Back at the home page would leave the app: the teacher's PIN is asked,
    // for Escape and for the mouse's back button wherever it is pressed.
    QWidget *homeChild = harness.navigator().home()->findChild<QWidget *>(QStringLiteral("marketplace_button"));
    ASSERT_NE(homeChild, nullptr);
    const std::vector<std::pair<const char *, std::function<void()>>> backs{
        {"Escape", [&] { EXPECT_TRUE(pressEscape()); }},
        {"the back button", [&] { pressBackButton(homeChild); }},
    };
    for (const auto &[name, back] : backs) {
        SCOPED_TRACE(name);
        back();
        ASSERT_TRUE(test::waitUntil([&] { return openPinDialog() != nullptr; }));
        QTest::mouseClick(openPinDialog()->findChild<QPushButton *>(QStringLiteral("teacher_pin_cancel_button")),
                          Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return openPinDialog() == nullptr; }));
        PageHarness::settle();
        EXPECT_TRUE(exitCodes.empty());
    }

    setOverride(false);
    timerRun();
    ASSERT_FALSE(harness.context().studyMode->enabled());
    ASSERT_TRUE(test::waitUntil([&] { return !harness.screenLock().isActive() && !onTop(); }));
    PageHarness::settle();

    escapeFromAPushedPage("study mode over");
}

} // namespace
} // namespace corvida
