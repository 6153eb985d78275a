// The signed-out screens: the welcome page's three tabs (the sign-in also
// with its failure on show, waiting for a busy server and locked out), the two password recovery dialogs, the pending
// and rejected teacher pages, and the three dialogs of the quit flow (PIN,
// final sync, failed final sync).

#include "common/errors.h"
#include "services/client/api_http_client.h"
#include "services/client/auth_api_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/password_recovery_dialogs.h"
#include "ui/pages/welcome_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"

#include <QLineEdit>
#include <QTabWidget>

namespace corvida {
namespace {

// Looks the page up anew on each call, so it follows a setHome(). The result is null when the home
// page is of another type, for instance once a sign-in has replaced it.
WelcomePage *welcomePage(test::PageHarness &harness)
{
    return qobject_cast<WelcomePage *>(harness.navigator().home());
}

// Finds the tab widget by object name on the current home page and does nothing if there is none.
// The scenes below use index 1 for teacher registration and 2 for student registration; the
// sign-in scenes leave the tab as it opens.
void showTab(test::PageHarness &harness, int index)
{
    if (auto *tabs = harness.navigator().home()->findChild<QTabWidget *>(QStringLiteral("welcome_tabs"))) {
        tabs->setCurrentIndex(index);
    }
}

CORVIDA_SCREENSHOT(welcomeLogin, {
    .name = QStringLiteral("welcome-login"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Fills in the user name alone. Nothing is submitted, so the form is shown before any
        // attempt.
        auto *name = harness.navigator().home()->findChild<QLineEdit *>(QStringLiteral("login_username"));
        name->setText(QStringLiteral("kai.ng"));
        return nullptr;
    },
});

// A failed sign-in stays on show until it is closed or the user tries again.
CORVIDA_SCREENSHOT(welcomeLoginUntrustedServer, {
    .name = QStringLiteral("welcome-login-untrusted-server"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        QWidget *page = harness.navigator().home();
        page->findChild<QLineEdit *>(QStringLiteral("login_username"))->setText(QStringLiteral("kai.ng"));
        // The failure is built by hand and no connection is made. Wrapping it in an exception_ptr
        // gives describeTransportFailure the form it takes, so the picture shows the text that
        // function produces for a TLS error and not a copy of it.
        const std::exception_ptr untrusted = std::make_exception_ptr(
            FirstPartyTransportError(FirstPartyTransportError::Kind::Tls, QStringLiteral("SSL handshake failed")));
        SnackBar::showPersistent(page,
                                 describeTransportFailure(untrusted, QUrl(QStringLiteral("https://school.example.org"))));
        return nullptr;
    },
});

// A sign-in that waits for a busy server says so until it goes again.
CORVIDA_SCREENSHOT(welcomeLoginWaitingForServer, {
    .name = QStringLiteral("welcome-login-waiting-for-server"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.navigator().home()->findChild<QLineEdit *>(QStringLiteral("login_username"))->setText(QStringLiteral("kai.ng"));
        // Raises the controller's signal directly, without a login request, so the waiting state
        // can be drawn without a server that is really busy. The page has to be listening to this
        // signal for anything to change.
        emit harness.context().auth->waitingForServer(3000);
        return nullptr;
    },
});

// A sign-in locked out after too many wrong passwords says for how long.
CORVIDA_SCREENSHOT(welcomeLoginLockedOut, {
    .name = QStringLiteral("welcome-login-locked-out"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        QWidget *page = harness.navigator().home();
        page->findChild<QLineEdit *>(QStringLiteral("login_username"))->setText(QStringLiteral("kai.ng"));
        // A hand-made 429 answer. Retry-After counts seconds in this form, so 883 stands for 14
        // min 43 s, and the wording comes from busyRefusalText.
        const ApiHttpResponse lockedOut{429, {{"Retry-After", "883"}}, {}};
        // busyRefusalText returns an optional. If it did not recognise the response, the scene
        // would show an empty message instead of throwing, so a blank bar in the picture points to
        // that function.
        SnackBar::showPersistent(page, busyRefusalText(lockedOut).value_or(QString()));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(welcomeRegisterTeacher, {
    .name = QStringLiteral("welcome-register-teacher"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The page asks for the labels after its first frame: a fresh page
        // over seeded labels.
        for (const auto &[slug, name] : {std::pair{"mathematics", "Mathematics"}, std::pair{"physics", "Physics"},
                                         std::pair{"chinese", "Chinese"}, std::pair{"english", "English"},
                                         std::pair{"history", "History"}, std::pair{"others", "Others"}}) {
            // The labels have to be on the server before the new page below is created, since that
            // page is the one that will fetch them.
            harness.server().seedSubjectLabel(QString::fromLatin1(slug), QString::fromLatin1(name));
        }
        harness.navigator().setHome(new WelcomePage(harness.context()));
        test::PageHarness::settle();
        // The tab is switched after the new page is in place. Done earlier, it would switch the
        // tabs of the page that setHome() replaces, and the new one would open on its default tab.
        showTab(harness, 1);
        // Nothing in this scene picks a subject, so a non-empty selection means that the labels
        // have arrived and the page has preselected from them. Without this wait the picture could
        // be taken before the list is filled.
        test::waitUntil([&] { return !welcomePage(harness)->selectedSubjectLabelIds().empty(); });
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(welcomeRegisterStudent, {
    .name = QStringLiteral("welcome-register-student"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Unlike the teacher scene, this one seeds no labels and waits for nothing, so the
        // existing home page will do.
        showTab(harness, 2);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(recoveryRequest, {
    .name = QStringLiteral("recovery-request-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The dialog is built directly, not by a click on the page, and its address is filled in
        // before present(), so it is already complete when it appears. No recovery request is
        // sent.
        auto *dialog = new RecoveryRequestDialog(harness.context().auth, harness.navigator().home());
        dialog->emailField()->setText(QStringLiteral("kai@example.com"));
        dialog->present();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(passwordReset, {
    .name = QStringLiteral("password-reset-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Here the address goes in through the constructor, because the reset step continues a
        // recovery that was asked for one address. The fields are left as they open.
        auto *dialog =
            new PasswordResetDialog(harness.context().auth, QStringLiteral("kai@example.com"), harness.navigator().home());
        dialog->present();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherPending, {
    .name = QStringLiteral("teacher-pending"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The scene does no navigation of its own. The seeded role decides what the sign-in leads
        // to, so the account must be created with TeacherPending before signIn().
        harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::TeacherPending);
        harness.signIn(QStringLiteral("lin.wei"));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherRejected, {
    .name = QStringLiteral("teacher-rejected"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The same path as the pending scene; the role alone makes the difference.
        harness.server().seedAccount(QStringLiteral("lin.wei"), server::Role::TeacherRejected);
        harness.signIn(QStringLiteral("lin.wei"));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherPin, {
    .name = QStringLiteral("teacher-pin-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The PIN is entered without being submitted, so no check runs and the dialog stays open.
        auto *dialog = new TeacherPinDialog(harness.navigator().home());
        dialog->field()->setText(QStringLiteral("1234"));
        dialog->present();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(finalSyncFailed, {
    .name = QStringLiteral("final-sync-failed-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        harness.signIn(QStringLiteral("sam"));
        // Replaces the sync with one that fails. It has to be in place before the close button is
        // clicked, since the quit flow is what runs it.
        harness.services()->sessionSyncHooks.syncNow = [](User, SyncProgressCallback,
                                                          SessionSyncMode) -> QCoro::Task<void> {
            throw StateError(QStringLiteral("Artifact conflict requires explicit delete resolution for "
                                            "student_kp:3:7:2.1."));
            // Never reached, but it makes the lambda a coroutine. Without it the error would be
            // thrown by the call itself; as it is, the task holds the error and throws it where
            // the task is awaited, as a failing sync would.
            co_return;
        };
        harness.click(QStringLiteral("app_bar_close_button"));
        // Waits for this dialog by name, because the quit flow can show another one first, such as
        // its progress dialog, and a plain wait for any dialog could stop there. The null check
        // covers moments with no dialog open.
        test::waitUntil([&] {
            PageDialog *dialog = harness.dialog();
            return dialog && dialog->objectName() == QStringLiteral("final_sync_failed_dialog");
        });
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(finalSync, {
    .name = QStringLiteral("final-sync-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Shows the dialog on its own with its default stage. No sync runs behind it, so it cannot
        // finish and close before the picture is taken.
        auto *dialog = new FinalSyncDialog(LeaveAction::Quit, harness.navigator().home());
        dialog->present();
        return nullptr;
    },
});

// What a quit shows from the click while it waits on the server.
CORVIDA_SCREENSHOT(quitCheckingStudyMode, {
    .name = QStringLiteral("quit-checking-study-mode-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The stage is given to the constructor, so the dialog opens with this stage's text and no
        // study-mode request has to be kept waiting.
        auto *dialog =
            new FinalSyncDialog(LeaveAction::Quit, harness.navigator().home(), LeaveStage::CheckingStudyMode);
        dialog->present();
        return nullptr;
    },
});

// After the student typed the teacher's PIN, while the server checks it.
CORVIDA_SCREENSHOT(quitCheckingTeacherPin, {
    .name = QStringLiteral("quit-checking-teacher-pin-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *dialog =
            new FinalSyncDialog(LeaveAction::Quit, harness.navigator().home(), LeaveStage::CheckingTeacherPin);
        dialog->present();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(logoutWaitingForRun, {
    .name = QStringLiteral("logout-waiting-for-sync-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // This is a logout, while the other scenes that build this dialog quit, so the picture
        // covers the logout wording together with the stage that waits for a sync already under
        // way.
        auto *dialog =
            new FinalSyncDialog(LeaveAction::Logout, harness.navigator().home(), LeaveStage::WaitingForRunInFlight);
        dialog->present();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
