/*
 * Drives the account part of the settings page against a test server: the masked recovery email,
 * the buttons offered to each role, and the dialogs for the recovery email, the passwords and the
 * control PIN. signedIn() seeds an account on the server, signs the app in and opens the page;
 * openDialog(), fill() and confirm() then work one dialog. Outcomes are read from the snack bar,
 * the error labels, the server's request counts and the hashes in the local database. The password
 * dialogs change the local hash, while the recovery email and the PIN are sent to the server.
 */
#include "ui/settings_page_fixture.h"

#include "db/app_database.h"
#include "security/password_hash.h"
#include "server/credentials.h"
#include "server/server.h"
#include "server/server_database.h"
#include "server/study_mode_tables.h"
#include "services/logs/llm_log_repository.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/account_section.h"
#include "ui/widgets/page_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace corvida {
namespace {

using test::PageHarness;

TEST(RecoveryEmailMask, MasksThePartBeforeTheFirstAtByItsLength)
{
    // The text is trimmed and split at its first "@". Three or more characters before it keep the
    // first and last, two keep the first, one is hidden: "pqrstu" becomes "p", four stars, "u". In
    // " abc@x@y " the part is "abc", so "a*c" is followed by "@x@y" unchanged. With nothing on one
    // side of the "@", or no "@", the text is shown as it is, and a blank one reads "Not set".
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("pqrstu@mail.test"), QStringLiteral("p****u@mail.test")},
        {QStringLiteral("jo@m.t"), QStringLiteral("j*@m.t")},
        {QStringLiteral("q@m.t"), QStringLiteral("*@m.t")},
        {QStringLiteral(" abc@x@y "), QStringLiteral("a*c@x@y")},
        {QStringLiteral("@m.t"), QStringLiteral("@m.t")},
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QStringLiteral("me@"), QStringLiteral("me@")},
        {QStringLiteral("  "), QStringLiteral("Not set")},
    };
    for (const auto &[email, shown] : cases) {
        EXPECT_EQ(maskRecoveryEmail(email), shown) << email.toStdString();
    }
}

// Adds to the settings page fixture what the account tests share. The two aliases below give the
// suites their names, so both run on this same class.
class AccountTest : public test::SettingsPageTest {
protected:
    // Signs the account in and opens the settings page with its profile loaded.
    test::SeededAccount signedIn(const QString &name, server::Role role,
                                 const QString &password = QStringLiteral("correct horse battery"),
                                 const std::optional<QString> &email = std::nullopt)
    {
        // The account must exist on the server before the sign-in that uses it. The returned
        // record keeps the server's user id and the password for later checks.
        test::SeededAccount account = harness.server().seedAccount(name, role, password, email);
        harness.signIn(name, password);
        open();
        // The progress widget is hidden once the profile request has ended. isVisibleTo(page) asks
        // whether the widget would show with its page, so the answer does not depend on the window
        // being on screen.
        test::waitUntil([&] { return !child<QWidget>(QStringLiteral("account_profile_progress"))->isVisibleTo(page); });
        return account;
    }
    // Opens the dialog of that button and fills its fields.
    void openDialog(const QString &button, const std::vector<std::pair<QString, QString>> &fields = {})
    {
        click(button);
        ASSERT_TRUE(harness.waitForDialog());
        fill(fields);
    }
    // Fields that are not named keep what they held, and several tests rely on that: after a
    // refused attempt they retype just the entry that was wrong.
    void fill(const std::vector<std::pair<QString, QString>> &fields)
    {
        for (const auto &[name, typed] : fields) {
            auto *field = harness.dialog()->findChild<QLineEdit *>(name);
            ASSERT_NE(field, nullptr) << name.toStdString();
            field->setText(typed);
        }
    }
    void confirm()
    {
        // The old message goes first, so a wait for the same text after this press cannot be
        // satisfied by the press before it.
        clearSnack();
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    }
    QString dialogError(const QString &name)
    {
        // An empty result covers three cases: no dialog, no such label, or a label that is hidden.
        // Tests can therefore wait for it to become non-empty.
        auto *label = harness.dialog() ? harness.dialog()->findChild<QLabel *>(name) : nullptr;
        return label && label->isVisible() ? label->text() : QString();
    }
    // Counts requests as they arrive at the server, refused ones included, which tells a check
    // made in the dialog from one made by the server.
    int posts(const char *path) { return harness.server().requestCount("POST", path); }
    QString localHash(qint64 userId) { return harness.services()->database->getUserById(userId)->pinHash; }
};

using AccountSection = AccountTest;
using AccountDialogs = AccountTest;

TEST_F(AccountSection, ShowsTheMaskedRecoveryEmailAndTheTeacherButtonsOnlyToTeachers)
{
    struct Case {
        server::Role role;
        bool teacherButtons;
    };
    const std::vector<Case> cases{
        {server::Role::Teacher, true},
        {server::Role::Student, false},
        {server::Role::Admin, false},
        {server::Role::TeacherPending, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The trace shows the number before it is raised in the next line, so trace 0 belongs to
        // "user1".
        SCOPED_TRACE(n);
        const QString name = QStringLiteral("user%1").arg(++n);
        // Each round has its own address, so a masked email left over from the previous user would
        // not match the expected one.
        signedIn(name, c.role, QStringLiteral("correct horse battery"), QStringLiteral("pqrstu@%1.test").arg(name));
        EXPECT_TRUE(child<QWidget>(QStringLiteral("account_section"))->isVisibleTo(page));
        EXPECT_EQ(text(QStringLiteral("current_recovery_email")), QStringLiteral("p****u@%1.test").arg(name));
        EXPECT_EQ(child<QWidget>(QStringLiteral("change_student_password_button"))->isVisibleTo(page),
                  c.teacherButtons);
        EXPECT_EQ(child<QWidget>(QStringLiteral("set_control_pin_button"))->isVisibleTo(page), c.teacherButtons);
        // The page is closed and the user logged out at the end of each round, so the next one
        // signs in afresh and gets a page built for its own role.
        close();
        test::run(harness.context().auth->logout());
        PageHarness::settle();
    }
    // Four rounds, four requests: opening the page loads the profile once and not again.
    EXPECT_EQ(harness.server().requestCount("GET", "/api/account/profile"), 4);
}

TEST_F(AccountSection, AFailedProfileLoadShowsItsTextInRed)
{
    signedIn(QStringLiteral("ana"), server::Role::Student);
    // The tokens the client holds are gone: the server refuses them.
    harness.services()->secureStorage->deleteAuthTokens();
    // The qualified name means the page's widget; plain AccountSection is the fixture alias in
    // this file. Loading a second time shows what happens when a good profile is followed by a
    // failure.
    test::run(page->findChild<corvida::AccountSection *>()->loadProfile());
    const QString error = label(QStringLiteral("account_profile_error"));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(child<QWidget>(QStringLiteral("account_profile_error"))->isVisibleTo(page));
    // The address from the first load is hidden along with the error, so an outdated value does
    // not stand beside it.
    EXPECT_FALSE(child<QWidget>(QStringLiteral("current_recovery_email"))->isVisibleTo(page));
}

TEST_F(AccountDialogs, RecoveryEmailIsCheckedSentOnceAsTypedAndReloaded)
{
    // The spaces at both ends belong to the password. They let the test tell a password sent as
    // typed from a trimmed one.
    signedIn(QStringLiteral("ana"), server::Role::Student, QStringLiteral(" pw 7 "), QStringLiteral("old@mail.test"));
    openDialog(QStringLiteral("change_recovery_email_button"));
    // The field starts with the full address, not the masked form shown on the page.
    EXPECT_EQ(harness.dialog()->findChild<QLineEdit *>(QStringLiteral("new_recovery_email_field"))->text(),
              QStringLiteral("old@mail.test"));
    struct Case {
        QString email;
        QString password;
        QString error;
    };
    // Both are refused in the dialog itself, the second because a password of three spaces counts
    // as missing. The request count after the loop is still 0.
    const std::vector<Case> refused{
        {QString(), QStringLiteral("x"), QStringLiteral("Recovery email is required.")},
        {QStringLiteral("new@mail.test"), QStringLiteral("   "), QStringLiteral("Current password is required.")},
    };
    for (const Case &c : refused) {
        fill({{QStringLiteral("new_recovery_email_field"), c.email},
              {QStringLiteral("current_password_field"), c.password}});
        confirm();
        EXPECT_EQ(dialogError(QStringLiteral("recovery_email_error")), c.error);
    }
    EXPECT_EQ(posts("/api/account/recovery-email"), 0);

    // The password without its spaces is a different one. The dialog cannot know that, so one
    // request goes out, the server refuses it and the dialog stays open with the error.
    fill({{QStringLiteral("current_password_field"), QStringLiteral("pw 7")}});
    confirm();
    ASSERT_TRUE(test::waitUntil([&] { return !dialogError(QStringLiteral("recovery_email_error")).isEmpty(); }));
    ASSERT_NE(harness.dialog(), nullptr);
    EXPECT_EQ(posts("/api/account/recovery-email"), 1);

    fill({{QStringLiteral("new_recovery_email_field"), QStringLiteral("  jo@new.test ")},
          {QStringLiteral("current_password_field"), QStringLiteral(" pw 7 ")}});
    auto *button = harness.dialog()->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"));
    button->click();
    EXPECT_FALSE(button->isEnabled());
    // Clicking a disabled button does nothing, so this second press must not send a request. The
    // total of 2 below is one refused attempt and one accepted.
    button->click();
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Recovery email updated."); }));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(posts("/api/account/recovery-email"), 2);
    // The label shows the new address without the page being opened again. "jo" has two
    // characters, hence one letter and one star.
    EXPECT_EQ(text(QStringLiteral("current_recovery_email")), QStringLiteral("j*@new.test"));
}

TEST_F(AccountDialogs, PasswordChangeComparesAsTypedAndChangesOnlyTheLocalHash)
{
    const test::SeededAccount account = signedIn(QStringLiteral("lee"), server::Role::Student, QStringLiteral("  lime42"));
    const qint64 userId = harness.currentUser()->id;
    const QString before = localHash(userId);
    openDialog(QStringLiteral("change_password_button"));
    struct Case {
        QString current;
        QString next;
        QString repeated;
        QString message;
    };
    // In the first row the current password lacks its two leading spaces and is therefore wrong.
    // In the second the new entries differ in the last digit. In the third they agree but are
    // blank, which keeps the dialog open without a message.
    const std::vector<Case> refused{
        {QStringLiteral("lime42"), QStringLiteral("pear 9"), QStringLiteral("pear 9"),
         QStringLiteral("Current password is incorrect.")},
        {QStringLiteral("  lime42"), QStringLiteral("pear 9"), QStringLiteral("pear 8"),
         QStringLiteral("Passwords do not match.")},
        {QStringLiteral("  lime42"), QStringLiteral("   "), QStringLiteral("   "), QString()},
    };
    for (const Case &c : refused) {
        fill({{QStringLiteral("current_password_field"), c.current},
              {QStringLiteral("new_password_field"), c.next},
              {QStringLiteral("confirm_password_field"), c.repeated}});
        confirm();
        EXPECT_TRUE(test::waitUntil([&] { return snack() == c.message; })) << snack().toStdString();
        EXPECT_NE(harness.dialog(), nullptr);
        EXPECT_EQ(localHash(userId), before);
    }
    // The current password is still the right one from the last refused row, so just the new
    // entries are typed. The leading space in " pear 9" has to survive into the hash.
    fill({{QStringLiteral("new_password_field"), QStringLiteral(" pear 9")},
          {QStringLiteral("confirm_password_field"), QStringLiteral(" pear 9")}});
    confirm();
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Password updated."); }));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(PasswordHash::verify(QStringLiteral(" pear 9"), localHash(userId)), PasswordHash::Match::Yes);
    // The signed-in user held in memory must carry the new hash as well, or it would disagree with
    // the row in the database.
    EXPECT_EQ(harness.currentUser()->pinHash, localHash(userId));
    // The server keeps the account's password.
    EXPECT_EQ(harness.server()
                  .post("/api/auth/login", Json{{"username", "lee"}, {"password", account.password.toStdString()}})
                  .status,
              200);

    // The log keeps the key of the sign-in: a row written now is read after
    // the next sign-in, which keys the log from the server's password.
    LlmLogRepository &log = *harness.services()->llmLogRepository;
    LlmLogAppend row;
    row.action = QStringLiteral("learn");
    row.baseUrl = fakeUrl();
    row.mode = QStringLiteral("LIVE");
    row.model = QStringLiteral("m");
    row.promptName = QStringLiteral("after-change");
    row.status = QStringLiteral("ok");
    row.studentId = userId;
    // The order matters: the row is written after the password change and before the logout, in
    // the very session whose log key is being tested.
    test::run(log.appendEntry(row));
    close();
    test::run(harness.context().auth->logout());
    harness.signIn(QStringLiteral("lee"), account.password);
    QStringList prompts;
    for (const LlmLogEntry &entry : test::run(log.loadEntries())) {
        prompts << entry.promptName;
    }
    EXPECT_TRUE(prompts.contains(QStringLiteral("after-change"))) << prompts.join(',').toStdString();
}

TEST_F(AccountDialogs, ATeacherSetsTheFirstStudentsLocalPassword)
{
    signedIn(QStringLiteral("tia"), server::Role::Teacher);
    // With no students there is nobody to set a password for, so the press gives a message and
    // opens no dialog.
    click(QStringLiteral("change_student_password_button"));
    EXPECT_EQ(snack(), QStringLiteral("No students yet."));
    EXPECT_EQ(harness.dialog(), nullptr);

    AppDatabase &db = *harness.services()->database;
    const qint64 teacherId = harness.currentUser()->id;
    // "a" and "b" are plain markers, not real hashes. They are enough to see which row was
    // rewritten: amy, first both by creation and by name, gets a hash, and bob keeps "b".
    const qint64 first = db.createUser({.username = QStringLiteral("amy"), .pinHash = QStringLiteral("a"),
                                        .role = QStringLiteral("student"), .teacherId = teacherId});
    const qint64 second = db.createUser({.username = QStringLiteral("bob"), .pinHash = QStringLiteral("b"),
                                         .role = QStringLiteral("student"), .teacherId = teacherId});
    openDialog(QStringLiteral("change_student_password_button"),
               {{QStringLiteral("new_student_password_field"), QStringLiteral("kiwi 1")},
                {QStringLiteral("teacher_password_field"), QStringLiteral("wrong")}});
    confirm();
    EXPECT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Current password is incorrect."); }));
    // Just the teacher's password is typed again; "kiwi 1" is still in the dialog from the refused
    // attempt and is what amy ends up with.
    fill({{QStringLiteral("teacher_password_field"), QStringLiteral("correct horse battery")}});
    confirm();
    EXPECT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Password updated."); }));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("kiwi 1"), localHash(first)), PasswordHash::Match::Yes);
    EXPECT_EQ(localHash(second), QStringLiteral("b"));
}

TEST_F(AccountDialogs, PasswordDialogsHashOnAWorkerWhileTheyShowTheyAreBusy)
{
    signedIn(QStringLiteral("tia"), server::Role::Teacher);
    AppDatabase &db = *harness.services()->database;
    const qint64 teacherId = harness.currentUser()->id;
    const qint64 student = db.createUser({.username = QStringLiteral("amy"), .pinHash = QStringLiteral("a"),
                                          .role = QStringLiteral("student"), .teacherId = teacherId});
    struct Case {
        QString button;
        std::vector<std::pair<QString, QString>> typed;
        // The user whose local hash has to change, which is not always the one signed in: the
        // teacher in the first case, the student in the second.
        qint64 changedUser;
        QString changedTo;
    };
    const QString teacherPassword = QStringLiteral("correct horse ") + QStringLiteral("battery");
    const QString next = QStringLiteral("pear ") + QString::number(9);
    // The cases build on each other and cannot change places. The first gives the teacher a new
    // password, and the second has to confirm with that new one.
    const std::vector<Case> cases{
        {QStringLiteral("change_password_button"),
         {{QStringLiteral("current_password_field"), teacherPassword},
          {QStringLiteral("new_password_field"), next},
          {QStringLiteral("confirm_password_field"), next}},
         teacherId,
         next},
        {QStringLiteral("change_student_password_button"),
         {{QStringLiteral("new_student_password_field"), QStringLiteral("kiwi ") + QString::number(1)},
          {QStringLiteral("teacher_password_field"), next}},
         student,
         QStringLiteral("kiwi 1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button.toStdString());
        openDialog(c.button);
        for (const auto &[name, text] : c.typed) {
            QTest::keyClicks(harness.dialog()->findChild<QLineEdit *>(name), text);
        }
        const QString before = localHash(c.changedUser);
        clearSnack();
        // The dialog may be deleted when it closes, so it is held by a QPointer; the check at the
        // end of the round accepts both a deleted and a hidden dialog.
        QPointer<QDialog> dialog = harness.dialog();
        auto *button = dialog->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"));
        button->click();
        // The click came back before the hashing was done: the dialog is busy.
        EXPECT_EQ(localHash(c.changedUser), before);
        EXPECT_FALSE(button->isEnabled());
        auto *busy = dialog->findChild<QProgressBar *>(QStringLiteral("dialog_busy"));
        ASSERT_NE(busy, nullptr);
        EXPECT_TRUE(busy->isVisible());
        EXPECT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Password updated."); }));
        EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
        EXPECT_EQ(PasswordHash::verify(c.changedTo, localHash(c.changedUser)), PasswordHash::Match::Yes);
    }
}

TEST_F(AccountDialogs, TheControlPinIsSetOnTheServerOnceBothEntriesAgree)
{
    const test::SeededAccount teacher = signedIn(QStringLiteral("tia"), server::Role::Teacher);
    // The teacher works in the app's window.
    harness.app().activateWindow();
    // Keyboard focus exists only in an active window, so without this wait the focus check below
    // could fail for reasons unrelated to the dialog.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.app()));
    openDialog(QStringLiteral("set_control_pin_button"));
    // The PIN is typed as soon as the dialog opens.
    ASSERT_EQ(QApplication::focusWidget(), harness.dialog()->findChild<QLineEdit *>(QStringLiteral("new_pin_field")));
    // The keys go to whichever widget has the focus and not to a field looked up by name, so they
    // land in the PIN field only if the dialog put the focus there.
    QTest::keyClicks(QApplication::focusWidget(), QString(QStringLiteral("12")));
    fill({{QStringLiteral("confirm_pin_field"), QStringLiteral("21")}});
    confirm();
    EXPECT_EQ(snack(), QStringLiteral("PINs do not match."));
    EXPECT_EQ(posts("/api/teacher/control-pin"), 0);

    // " 4321 " and "4321" count as equal, so a PIN is trimmed, unlike a password. The stored hash
    // then matches the four digits without spaces.
    fill({{QStringLiteral("new_pin_field"), QStringLiteral(" 4321 ")}, {QStringLiteral("confirm_pin_field"), QStringLiteral("4321")}});
    confirm();
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Remote study control PIN updated."); }));
    EXPECT_EQ(harness.dialog(), nullptr);
    const std::optional<server::TeacherControlPin> stored =
        harness.server().database().transact([&](server::ServerDatabase &db) {
            auto pins = db.table<server::TeacherControlPins>();
            // The row is found by the account's id on the server, which is a different number
            // space from the local user ids used in the other tests.
            return pins.selectFirst(pins.col.teacherId == teacher.userId);
        });
    ASSERT_TRUE(stored);
    EXPECT_TRUE(server::verifyPassword(QStringLiteral("4321"), stored->pinHash));
    // A wrong PIN is tried too, since a check that accepted anything would also pass the line
    // before.
    EXPECT_FALSE(server::verifyPassword(QStringLiteral("1234"), stored->pinHash));
}

} // namespace
} // namespace corvida
