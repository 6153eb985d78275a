// The settings page's two tabs, the APIs tab with a saved configuration in
// its list, a teacher's account section and its dialogs, and a student's
// backup section with its server copy question and after a failed copy.

#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "common/async.h"
#include "server/server.h"
#include "support/test_env.h"
#include "ui/pages/account_section.h"
#include "ui/pages/backup_restore_section.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/page_navigator.h"

#include <QDir>
#include <QTabWidget>

namespace corvida {
namespace {

// Prepares the settings page for its pictures: openSettings pushes it and picks a tab, and
// teacherAccount and askServerCopy build on that to bring one section into a given state. A screen
// that returns a section is pictured as that section alone, while nullptr gives the whole window,
// as the dialog screens do. Work that stops at a dialog is started detached, since these plain
// functions cannot await it, and the harness then waits for the dialog. Rows and queued answers
// have to be in place before the step that reads them.
SettingsPage *openSettings(test::PageHarness &harness, int tab)
{
    auto *page = new SettingsPage(harness.context());
    harness.navigator().push(page);
    test::PageHarness::settle();
    page->tabs()->setCurrentIndex(tab);
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(settingsGeneral, {
    .name = QStringLiteral("settings-general"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSettings(harness, 0);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(settingsApis, {
    .name = QStringLiteral("settings-apis"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Saved before the page opens, so the list finds it on its first load. The row takes a
        // hash of the key, not its text.
        harness.services()->database->insertApiConfig({.apiKeyHash = PinHasher::hash(QStringLiteral("sk-demo")),
                                                        .baseUrl = QStringLiteral("https://api.openai.com/v1"),
                                                        .model = QStringLiteral("gpt-4.1"),
                                                        .reasoningEffort = QStringLiteral("high"),
                                                        .sttModel = QStringLiteral("whisper-1"),
                                                        .ttsModel = QStringLiteral("tts-1")});
        openSettings(harness, 1);
        return nullptr;
    },
});

// A signed-in teacher's settings page, its profile loaded.
AccountSection *teacherAccount(test::PageHarness &harness)
{
    // The account must exist on the test server before the sign-in below, which uses the same
    // name.
    harness.server().seedAccount(QStringLiteral("tia"), server::Role::Teacher, QStringLiteral("correct horse battery"),
                                 QStringLiteral("tia.lopez@school.test"));
    harness.signIn(QStringLiteral("tia"));
    // Two local students of hers, for the student password dialog.
    AppDatabase &db = *harness.services()->database;
    // Created after the sign-in because their teacherId comes from currentUser(), and before the
    // settings page is opened.
    for (const char *student : {"kim", "li_na"}) {
        db.createUser({.username = QString::fromLatin1(student), .pinHash = QStringLiteral("h"),
                       .role = QStringLiteral("student"), .teacherId = harness.currentUser()->id});
    }
    auto *account = openSettings(harness, 0)->findChild<AccountSection *>();
    // Loading the profile takes a server round trip that one settle may not cover, so this waits
    // for the progress widget to go. isVisible() is also false under a hidden parent, so the wait
    // tells something only while tab 0, chosen above, is the one showing.
    test::waitUntil([&] { return !account->findChild<QWidget *>(QStringLiteral("account_profile_progress"))->isVisible(); });
    return account;
}

CORVIDA_SCREENSHOT(settingsAccount, {
    .name = QStringLiteral("settings-account"),
    .inApp = [](test::PageHarness &harness) -> QWidget * { return teacherAccount(harness); },
});

// A local student without a server account asked whether to take the
// server copy.
BackupRestoreSection *askServerCopy(test::PageHarness &harness)
{
    auto *backup = openSettings(harness, 0)->findChild<BackupRestoreSection *>();
    AppDatabase &db = *harness.services()->database;
    const qint64 id =
        db.createUser({.username = QStringLiteral("sam"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    // The section is handed the stored row, read back by id, so it works on sam although nobody
    // has signed in.
    backup->showUser(db.getUserById(id));
    // The task pauses at its question, so this returns with the dialog open and the copy
    // undecided. The caller either pictures it like that or answers it.
    runDetached(backup->takeServerCopy(), QStringLiteral("Screenshot server copy"));
    harness.waitForDialog();
    return backup;
}

CORVIDA_SCREENSHOT(settingsServerCopyDialog, {
    .name = QStringLiteral("settings-server-copy-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The returned section is ignored on purpose: returning it would picture the section
        // instead of the window with the question.
        askServerCopy(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(settingsBackup, {
    .name = QStringLiteral("settings-backup"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Without a server account the copy fails at once.
        BackupRestoreSection *backup = askServerCopy(harness);
        // Confirming lets the waiting task go on. The wait for the progress widget to hide keeps
        // the picture from catching the copy halfway; the renderer also fails a screen whose work
        // is still running when its app closes.
        harness.answerDialog(QStringLiteral("dialog_confirm_button"));
        test::waitUntil([&] { return !backup->findChild<QWidget *>(QStringLiteral("server_copy_progress"))->isVisible(); });
        return backup;
    },
});

CORVIDA_SCREENSHOT(settingsRestoreConfirmation, {
    .name = QStringLiteral("settings-restore-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *backup = openSettings(harness, 0)->findChild<BackupRestoreSection *>();
        // The path is queued before the restore starts, so the picker has an answer ready when
        // asked. The screen ends at the confirmation, which is left unanswered, so no restore is
        // carried out.
        harness.folderPicker().enqueue(QDir(test::testRoot()).filePath(QStringLiteral("Documents/backup.db")));
        runDetached(backup->restoreDatabase(), QStringLiteral("Screenshot restore"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

// Pairs a picture's name with the section's coroutine that opens the dialog. A member pointer lets
// one piece of code serve all rows, provided the coroutine takes no arguments.
struct AccountDialogScreen {
    const char *name;
    QCoro::Task<void> (AccountSection::*open)();
};

// A new row is enough to add a dialog screen. The names are converted with fromLatin1, so they
// have to stay plain ASCII.
const AccountDialogScreen kAccountDialogs[] = {
    {"settings-recovery-email-dialog", &AccountSection::changeRecoveryEmail},
    {"settings-password-dialog", &AccountSection::changePassword},
    {"settings-student-password-dialog", &AccountSection::changeStudentPassword},
    {"settings-control-pin-dialog", &AccountSection::setRemoteControlPin},
};

// Registers one screen for each row while the program's static objects are set up, before any test
// runs. The bool exists only to make the lambda run, hence maybe_unused.
[[maybe_unused]] const bool kAccountDialogsRegistered = [] {
    for (const AccountDialogScreen &screen : kAccountDialogs) {
        // The member pointer is copied into the lambda, which is called long after this loop has
        // ended.
        test::registerScreenshot({
            .name = QString::fromLatin1(screen.name),
            .inApp = [open = screen.open](test::PageHarness &harness) -> QWidget * {
                // Each dialog gets its own signed-in teacher with a loaded profile. The two local
                // students come along for all four rows, though only the student password dialog
                // needs them.
                AccountSection *account = teacherAccount(harness);
                runDetached((account->*open)(), QStringLiteral("Screenshot dialog"));
                harness.waitForDialog();
                test::PageHarness::settle();
                return nullptr;
            },
        });
    }
    return true;
}();

} // namespace
} // namespace corvida
