/*
 * Drives the welcome page as a user would, through its fields and buttons, against a server run by
 * the harness, and judges it by the snack bar, the page shown and the requests the server counted.
 * Most checks follow one path: seed an account or labels, fill a form, click, then spin the event
 * loop until a message or a new home page appears. The fixtures share one default harness per
 * test, while the tests for TLS, a busy server and lockout build their own, because their options
 * must be set before the harness is constructed. Work started by a click finishes later, so
 * results are waited for, and old snack bar text is cleared where it could pass for a new result.
 */
#include "ui/pages/welcome_page.h"

#include "../server/tls_client.h"
#include "ui/pages/password_recovery_dialogs.h"
#include "ui/widgets/page_dialogs.h"

#include "app/corvida_app.h"
#include "common/errors.h"
#include "server/server.h"
#include "server/server_options.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/app_version_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_snack_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace corvida {
namespace {

using test::PageHarness;

// GoogleTest constructs a new fixture object for each TEST_F, so the harness, its request counts
// and its signed-in state do not carry over from one test to the next. The helpers look up the
// home page on each call, so they follow a change of route without being told.
class WelcomePageTest : public ::testing::Test {
protected:
    // Null as soon as another page has become home, for example after a successful sign-in, so
    // call it only while the welcome page is still showing.
    WelcomePage *page() { return qobject_cast<WelcomePage *>(harness.navigator().home()); }
    QString homeName() { return harness.navigator().home()->objectName(); }

    // Searches by object name below whatever page is home now. A missing name records a failure
    // but still returns null, and callers that dereference the result at once would then crash.
    // EXPECT is used because ASSERT needs a function that returns void.
    template <typename T = QWidget>
    T *child(const QString &name)
    {
        T *found = harness.navigator().home()->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // Replaces the whole text in one step, so values left by an earlier call do not mix in. No key
    // events are sent, and QLineEdit does not emit textEdited for setText.
    void type(const QString &field, const QString &text) { child<QLineEdit>(field)->setText(text); }
    void click(const QString &button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }

    QString snack() { return harness.app().snackBars()->currentMessage(); }
    // Compares the whole message and returns false on timeout. Callers print snack() on failure so
    // that the log shows what was there instead.
    bool waitForSnack(const QString &text)
    {
        return test::waitUntil([&] { return snack() == text; });
    }
    int posts(const char *path) { return harness.server().requestCount("POST", path); }

    // The server's answer to an admin asking for a teacher's subject labels.
    std::vector<qint64> serverLabelsOf(const QString &username)
    {
        // The account name takes a new number on each call, root1, then root2, so one test can ask
        // more than once without seeding the same username twice.
        const test::SeededAccount admin =
            harness.server().seedAccount(QStringLiteral("root%1").arg(++m_admins), server::Role::Admin);
        const test::HttpAnswer users = harness.server().get("/api/admin/users", admin.accessToken);
        // Ids stay in the order the server lists them, which lets callers compare order too. The
        // result is empty both for a teacher without labels and for a username that is not found,
        // so check separately that the registration went through.
        std::vector<qint64> ids;
        for (const Json &user : users.json) {
            if (QString::fromStdString(user.value("username", "")) == username) {
                for (const Json &label : user["teacher_subject_labels"]) {
                    ids.push_back(label["subject_label_id"].get<qint64>());
                }
            }
        }
        return ids;
    }

    PageHarness harness;
    int m_admins = 0;
};

TEST_F(WelcomePageTest, FieldChecksStopEachFormBeforeItSendsAnything)
{
    // Fields are filled in the order given and are not reset between cases, so a case lists only
    // what it changes. The last one relies on this: its username "lin" and password "pw" are still
    // there from the case before it.
    struct Case {
        QString button;
        std::vector<std::pair<QString, QString>> fields;
        QString message;
    };
    // The texts of spaces show that a blank value counts as missing, not just an empty one. Where
    // several fields are missing, the expected message is for the first: the fourth case empties
    // both username and display name and expects the username message.
    const std::vector<Case> cases{
        {QStringLiteral("login_button"), {{QStringLiteral("login_username"), QStringLiteral("  ")}},
         QStringLiteral("Username is required.")},
        {QStringLiteral("login_button"),
         {{QStringLiteral("login_username"), QStringLiteral("kai")}, {QStringLiteral("login_password"), QStringLiteral("   ")}},
         QStringLiteral("Password is required.")},
        {QStringLiteral("register_student_button"),
         {{QStringLiteral("student_username"), QStringLiteral("kai")},
          {QStringLiteral("student_password"), QStringLiteral("pw")},
          {QStringLiteral("student_email"), QString()}},
         QStringLiteral("Recovery email is required.")},
        {QStringLiteral("register_teacher_button"),
         {{QStringLiteral("teacher_username"), QString()}, {QStringLiteral("teacher_display_name"), QString()}},
         QStringLiteral("Username is required.")},
        {QStringLiteral("register_teacher_button"),
         {{QStringLiteral("teacher_username"), QStringLiteral("lin")},
          {QStringLiteral("teacher_password"), QStringLiteral("pw")},
          {QStringLiteral("teacher_email"), QStringLiteral(" ")}},
         QStringLiteral("Recovery email is required.")},
        {QStringLiteral("register_teacher_button"),
         {{QStringLiteral("teacher_email"), QStringLiteral("lin@example.com")},
          {QStringLiteral("teacher_display_name"), QStringLiteral("   ")}},
         QStringLiteral("Display name is required.")},
    };
    for (const Case &c : cases) {
        for (const auto &[field, text] : c.fields) {
            type(field, text);
        }
        // Blanks the snack bar first, so a click that shows nothing fails the comparison instead
        // of passing on a message left from before.
        harness.app().snackBars()->showMessage(QString());
        click(c.button);
        PageHarness::settle();
        EXPECT_EQ(snack(), c.message) << c.message.toStdString();
    }
    // Checked once after the loop, so a request sent by any of the six cases would show up here.
    EXPECT_EQ(posts("/api/auth/login"), 0);
    EXPECT_EQ(posts("/api/auth/register-student"), 0);
    EXPECT_EQ(posts("/api/auth/register-teacher"), 0);
}

TEST_F(WelcomePageTest, ADoubleClickSignsInWithOneRequestAndTheRouteChanges)
{
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    // The capitals and the trailing space are deliberate: the seeded name is "kai.ng", and the
    // signed-in user must carry that form, not the typed one.
    type(QStringLiteral("login_username"), QStringLiteral("Kai.Ng "));
    type(QStringLiteral("login_password"), QStringLiteral("correct horse battery"));
    QPushButton *login = child<QPushButton>(QStringLiteral("login_button"));
    QTest::mouseClick(login, Qt::LeftButton);
    // No event loop runs between the click and these checks, so the page has to disable the button
    // and change its text inside the click handler. That is what makes the second click harmless;
    // disabling it later would let two requests out.
    EXPECT_FALSE(login->isEnabled());
    EXPECT_EQ(login->text(), QStringLiteral("Loading..."));
    QTest::mouseClick(login, Qt::LeftButton);
    // This must be an ASSERT, because the lines below dereference the current user, which has no
    // value until sign-in succeeds.
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("StudentHomePage"); }));
    EXPECT_EQ(posts("/api/auth/login"), 1);
    EXPECT_EQ(harness.context().auth->currentUser()->username, QStringLiteral("kai.ng"));
}

TEST_F(WelcomePageTest, AWrongPasswordShowsTheServersMessageAndAStoppedServerTheRequestFailure)
{
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    // Asks the server directly with the same wrong password, so the expected text is the server's
    // own and a change of its wording does not break the test.
    const test::HttpAnswer refusal = harness.server().post(
        "/api/auth/login", Json{{"username", "kai.ng"}, {"password", "wrong"}, {"device_key", "probe"}});
    const QString serverMessage = QString::fromStdString(refusal.json.value("message", ""));
    // An empty expectation would match a blank snack bar at once, and the wait below would prove
    // nothing.
    ASSERT_FALSE(serverMessage.isEmpty());

    type(QStringLiteral("login_username"), QStringLiteral("kai.ng"));
    type(QStringLiteral("login_password"), QStringLiteral("wrong"));
    click(QStringLiteral("login_button"));
    ASSERT_TRUE(waitForSnack(serverMessage)) << snack().toStdString();
    EXPECT_TRUE(page()->findChild<QPushButton *>(QStringLiteral("login_button"))->isEnabled());

    // The form still holds the name and password, so the same click now fails at the connection
    // and not at the password. The two messages differ, so the old one cannot satisfy the next
    // wait.
    harness.server().server().stop();
    click(QStringLiteral("login_button"));
    ASSERT_TRUE(waitForSnack(QStringLiteral(
        "Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry.")))
        << snack().toStdString();
    // Read right after the message appears, with no further wait: by then the page must have left
    // its busy state and given the button its normal text back, or the user could not retry.
    EXPECT_FALSE(page()->isBusy());
    EXPECT_EQ(child<QPushButton>(QStringLiteral("login_button"))->text(), QStringLiteral("Login"));
    EXPECT_FALSE(harness.context().auth->currentUser().has_value());
}

TEST_F(WelcomePageTest, AStudentRegistersReachesTheStudentRouteAndEverySuccessPreparesAutoSync)
{
    int prepared = 0;
    // Replaces the real preparation with a counter. The co_return is needed even though it returns
    // nothing, since it is what makes the lambda a coroutine.
    harness.services()->sessionSyncHooks.prepareForAutoSync = [&]() -> QCoro::Task<void> {
        ++prepared;
        co_return;
    };
    type(QStringLiteral("student_username"), QStringLiteral("kai.ng"));
    type(QStringLiteral("student_password"), QStringLiteral("s3cret pass"));
    type(QStringLiteral("student_email"), QStringLiteral("kai@example.com"));
    // Submits with Return in the last field in place of a click, so this also covers the keyboard
    // path. The count at the end shows that it sends one request.
    QTest::keyClick(child<QLineEdit>(QStringLiteral("student_email")), Qt::Key_Return);
    // The counter is part of the wait because the new page alone does not show that the hook has
    // run.
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("StudentHomePage") && prepared == 1; }));
    EXPECT_EQ(harness.context().auth->currentUser()->role, QStringLiteral("student"));
    EXPECT_EQ(posts("/api/auth/register-student"), 1);
}

TEST_F(WelcomePageTest, TheRealSyncSetupAfterSignInKeepsWhatWasWrittenSinceStartUp)
{
    // The cut-over ran at start-up; a session written since then is the
    // user's own and must survive every later sign-in.
    AppDatabase &db = *harness.services()->database;
    // The earlier user is a different person from the one who signs in below, with a remote id of
    // their own. A sign-in that cleared local data would therefore take this session with it.
    const qint64 earlier = db.users().insert({.username = QStringLiteral("mia"), .pinHash = QStringLiteral("h"),
                                              .role = QStringLiteral("student"), .remoteUserId = 77});
    const qint64 course = db.createCourseVersion({.teacherId = earlier, .subject = QStringLiteral("Algebra"),
                                                  .granularity = 1, .textbookText = QStringLiteral("1.1 One\n")});
    db.chatSessions().insert({.studentId = earlier, .courseVersionId = course, .kpKey = QStringLiteral("1.1"),
                              .title = QStringLiteral("Kept"), .syncId = QStringLiteral("sync-kept")});
    // The precondition of the whole test: the marker is already set before anyone signs in.
    // Without it, a later cut-over would be legitimate and the surviving row would mean something
    // else.
    ASSERT_TRUE(StudentKpArtifactStoreService().isCutoverInitialized());

    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    type(QStringLiteral("login_username"), QStringLiteral("kai.ng"));
    type(QStringLiteral("login_password"), QStringLiteral("correct horse battery"));
    click(QStringLiteral("login_button"));
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("StudentHomePage"); }));
    SessionSyncService &sync = *harness.services()->sessionSyncService;
    // The page changing does not prove that the preparation begun by the sign-in has finished.
    // Running it here as well means at least one full pass is over before the database is read,
    // and repeats it on a store that is already cut over.
    test::run(sync.prepareForAutoSync());
    PageHarness::settle();

    EXPECT_FALSE(snack().startsWith(QStringLiteral("Sync setup failed"))) << snack().toStdString();
    ASSERT_EQ(db.chatSessions().select().size(), 1u);
    EXPECT_EQ(db.chatSessions().select()[0].title, QStringLiteral("Kept"));
    EXPECT_TRUE(StudentKpArtifactStoreService().isCutoverInitialized());
}

TEST_F(WelcomePageTest, AFailedSyncSetupIsShownAndTheUserStaysSignedIn)
{
    // The co_return after the throw is never reached, but without it the lambda would not be a
    // coroutine. As one, it hands the exception to whoever awaits the task, not to whoever calls
    // the hook.
    harness.services()->sessionSyncHooks.prepareForAutoSync = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("cut-over marker cannot be written"));
        co_return;
    };
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    type(QStringLiteral("login_username"), QStringLiteral("kai.ng"));
    type(QStringLiteral("login_password"), QStringLiteral("correct horse battery"));
    click(QStringLiteral("login_button"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Sync setup failed: Bad state: cut-over marker cannot be written")))
        << snack().toStdString();
    // Failed preparation must not undo the sign-in: the student page stays and the user is still
    // set, although the message reports an error.
    EXPECT_EQ(homeName(), QStringLiteral("StudentHomePage"));
    EXPECT_TRUE(harness.context().auth->currentUser().has_value());
}

TEST_F(WelcomePageTest, ATeacherRegistersWithOthersPreselectedAndAChosenLabelInOrderThenWaitsForApproval)
{
    const qint64 maths = harness.server().seedSubjectLabel(QStringLiteral("mathematics"), QStringLiteral("Mathematics"));
    const qint64 others = harness.server().seedSubjectLabel(QStringLiteral("others"), QStringLiteral("Others"));
    // A page opened after the labels exist.
    harness.navigator().setHome(new WelcomePage(harness.context()));
    // The labels arrive after the page is built, so the preselection has to be waited for. It must
    // be settled before the click below, which adds to it.
    ASSERT_TRUE(test::waitUntil([&] { return page()->selectedSubjectLabelIds() == std::vector<qint64>{others}; }));
    ASSERT_TRUE(child<QPushButton>(QStringLiteral("subject_label_%1").arg(others))->isChecked());
    click(QStringLiteral("subject_label_%1").arg(maths));
    // Vector comparison includes order. Mathematics was seeded first but chosen second, so it
    // comes after the preselected label, and the server must later report the same order.
    EXPECT_EQ(page()->selectedSubjectLabelIds(), (std::vector<qint64>{others, maths}));

    type(QStringLiteral("teacher_username"), QStringLiteral("lin.wei"));
    type(QStringLiteral("teacher_password"), QStringLiteral("t3acher pass"));
    type(QStringLiteral("teacher_email"), QStringLiteral("lin@example.com"));
    type(QStringLiteral("teacher_display_name"), QStringLiteral("  Lin Wei "));
    child<QCheckBox>(QStringLiteral("contact_public_switch"))->setChecked(true);
    click(QStringLiteral("register_teacher_button"));
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("TeacherPendingPage"); }));
    EXPECT_EQ(serverLabelsOf(QStringLiteral("lin.wei")), (std::vector<qint64>{others, maths}));
    auto *bar = harness.navigator().home()->findChild<AppBar *>();
    EXPECT_EQ(bar->title(), QStringLiteral("Teacher Registration Pending"));
    // The greeting uses the username and not the display name typed above with spaces around it.
    EXPECT_EQ(child<QLabel>(QStringLiteral("pending_greeting"))->text(), QStringLiteral("Hello, lin.wei"));
}

TEST_F(WelcomePageTest, WithoutSubjectLabelsTheTeacherStillRegistersWithNone)
{
    // Gives the server a label that would normally be preselected, so the empty selection further
    // down comes from the failed load and not from a lack of labels.
    harness.server().seedSubjectLabel(QStringLiteral("others"), QStringLiteral("Others"));
    // A Qt message handler is a plain function pointer, so the lambda cannot capture and has to
    // reach static variables. The lock is there because messages can come from any thread, and the
    // clear keeps a repeated run in one process from seeing old warnings.
    static std::mutex logged;
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context,
                                                                const QString &text) {
        // Collects only the page's own category. Messages of other categories are dropped while
        // this handler is installed, as it does not pass them on to the previous one.
        if (QLatin1String(context.category) == QLatin1String("corvida.welcome")) {
            std::lock_guard lock(logged);
            warnings.append(text);
        }
    });
    // Nothing answers where the page looks for its labels.
    qputenv("CORVIDA_SERVER_URL", "http://127.0.0.1:9");
    harness.navigator().setHome(new WelcomePage(harness.context()));
    const bool failureLogged = test::waitUntil([&] {
        std::lock_guard lock(logged);
        return !warnings.isEmpty();
    });
    // The handler and the URL are put back before the first ASSERT, since a failing ASSERT leaves
    // the test at once and would leak both into the tests that follow.
    qInstallMessageHandler(previous);
    qputenv("CORVIDA_SERVER_URL", harness.server().baseUrl().toUtf8());
    ASSERT_TRUE(failureLogged);
    EXPECT_TRUE(warnings.first().startsWith(QStringLiteral("Loading subject labels failed:")));
    // Uses isHidden, which reports only whether the label itself was hidden, so the answer does
    // not depend on whether its parents are on screen. After a failed load the loading text stays.
    EXPECT_FALSE(child<QLabel>(QStringLiteral("subject_labels_loading"))->isHidden());
    EXPECT_TRUE(page()->selectedSubjectLabelIds().empty());

    type(QStringLiteral("teacher_username"), QStringLiteral("lin.wei"));
    type(QStringLiteral("teacher_password"), QStringLiteral("t3acher pass"));
    type(QStringLiteral("teacher_email"), QStringLiteral("lin@example.com"));
    type(QStringLiteral("teacher_display_name"), QStringLiteral("Lin Wei"));
    click(QStringLiteral("register_teacher_button"));
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("TeacherPendingPage"); }));
    EXPECT_TRUE(serverLabelsOf(QStringLiteral("lin.wei")).empty());
}

TEST_F(WelcomePageTest, PickingChineseRetitlesThePageAndTheVersionLineShowsTheBuildsVersion)
{
    const AppVersionInfo version = test::run(AppVersionService::load());
    // The page loads its version asynchronously, so the line is waited for. The expected number
    // comes from the same service, which spares the test an edit at each new version.
    ASSERT_TRUE(test::waitUntil([&] {
        return child<QLabel>(QStringLiteral("version_line"))->text() == QStringLiteral("App version: ") + version.version;
    }));
    QComboBox *languages = child<QWidget>(QStringLiteral("language-selector-"))->findChild<QComboBox *>();
    const int chinese = languages->findText(QStringLiteral("简体中文"));
    // findText returns -1 when the entry is missing, and setting that index would merely clear the
    // selection.
    ASSERT_GE(chinese, 0);
    languages->setCurrentIndex(chinese);
    // QComboBox emits activated only when a user picks an entry, not on setCurrentIndex, so the
    // signal is raised by hand to complete the imitation of a real choice.
    languages->activated(chinese);
    PageHarness::settle();
    EXPECT_EQ(harness.navigator().home()->findChild<AppBar *>()->title(), QStringLiteral("科维达"));
    // The confirmation is already in the language just chosen, so the switch has to take effect
    // before the message is composed.
    EXPECT_EQ(snack(), QStringLiteral("语言已更新。"));
    EXPECT_EQ(child<QLabel>(QStringLiteral("version_line"))->text(), QStringLiteral("应用版本: ") + version.version);
}

class PasswordRecoveryTest : public WelcomePageTest {
protected:
    // Polls because a dialog opens only after the event loop has run, and for the reset dialog
    // after the server has answered. It searches below the app window and needs the dialog to be
    // visible. After a timeout it returns the last lookup, null if nothing was found, so callers
    // assert on it.
    template <typename Dialog>
    Dialog *openDialog()
    {
        Dialog *dialog = nullptr;
        test::waitUntil([&] {
            dialog = harness.app().window()->findChild<Dialog *>();
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
    // An error counts only while its label is not hidden. The result is also empty when no label
    // has that name, so a mistyped name looks like "no error".
    QString errorOf(QDialog *dialog, const QString &name)
    {
        auto *label = dialog->findChild<QLabel *>(name);
        return label && !label->isHidden() ? label->text() : QString();
    }
    // Takes the code from the newest message in the server's outbox, so call it after the request
    // has been confirmed. It returns an empty string when there is no mail or no six digits after
    // "code is", which the caller catches by checking the length.
    QString issuedCode()
    {
        const QStringList mail = harness.server().outboxMessages();
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("code is (\\d{6})")).match(mail.isEmpty() ? QString() : mail.last());
        return match.captured(1);
    }
};

TEST_F(PasswordRecoveryTest, RequestThenResetWithTheIssuedCodeAndSignInWithTheNewPassword)
{
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student, QStringLiteral("old password"),
                                 QStringLiteral("kai@example.com"));
    click(QStringLiteral("forgot_password_button"));
    auto *request = openDialog<RecoveryRequestDialog>();
    ASSERT_NE(request, nullptr);
    // The dialog lives inside the app window and is not a top-level window of its own.
    EXPECT_FALSE(request->isWindow());
    QLineEdit *email = request->findChild<QLineEdit *>(QStringLiteral("recovery_email"));
    QTest::keyClick(email, Qt::Key_Return);
    EXPECT_EQ(errorOf(request, QStringLiteral("recovery_email_error")), QStringLiteral("Recovery email is required."));
    EXPECT_EQ(posts("/api/auth/request-recovery"), 0);

    email->setText(QStringLiteral(" kai@example.com "));
    QTest::keyClick(email, Qt::Key_Return);
    // The second Return comes while the first request is still under way and must be ignored; the
    // count of 1 below would otherwise be 2.
    QTest::keyClick(email, Qt::Key_Return);
    ASSERT_TRUE(waitForSnack(QStringLiteral("If that recovery email exists, a 6-digit recovery code has been sent. "
                                            "If you do not see it, check Spam.")));
    EXPECT_EQ(posts("/api/auth/request-recovery"), 1);

    auto *reset = openDialog<PasswordResetDialog>();
    ASSERT_NE(reset, nullptr);
    // The address was typed with spaces around it and must reach the second dialog trimmed.
    EXPECT_EQ(reset->findChild<QLineEdit *>(QStringLiteral("reset_email"))->text(), QStringLiteral("kai@example.com"));
    const auto fill = [&](const QString &code, const QString &password, const QString &confirmation) {
        reset->findChild<QLineEdit *>(QStringLiteral("reset_code"))->setText(code);
        reset->findChild<QLineEdit *>(QStringLiteral("reset_new_password"))->setText(password);
        reset->findChild<QLineEdit *>(QStringLiteral("reset_confirm_password"))->setText(confirmation);
        QTest::mouseClick(reset->findChild<QPushButton *>(QStringLiteral("reset_password_button")), Qt::LeftButton);
    };
    // Each row passes the checks of the rows before it and fails the next. In the last one the
    // confirmation differs only by a trailing space, so the passwords are compared as typed,
    // without trimming.
    const std::vector<std::tuple<QString, QString, QString, QString>> checks{
        {QStringLiteral(" "), QStringLiteral("new pass"), QStringLiteral("new pass"),
         QStringLiteral("Recovery code is required.")},
        {QStringLiteral("123456"), QStringLiteral("  "), QStringLiteral("  "), QStringLiteral("Password is required.")},
        {QStringLiteral("123456"), QStringLiteral("new pass"), QStringLiteral("new pass "),
         QStringLiteral("Passwords do not match.")},
    };
    for (const auto &[code, password, confirmation, message] : checks) {
        fill(code, password, confirmation);
        // Read without waiting: these checks are local and must answer within the click, which the
        // count of zero below confirms.
        EXPECT_EQ(errorOf(reset, QStringLiteral("reset_error")), message);
    }
    EXPECT_EQ(posts("/api/auth/reset-password"), 0);

    const QString code = issuedCode();
    ASSERT_EQ(code.size(), 6);
    // Picks a code sure to differ from the issued one: 000000 normally, and 111111 in the rare
    // case that 000000 was issued.
    const QString wrong = code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    fill(wrong, QStringLiteral("new pass"), QStringLiteral("new pass"));
    // The count alone is not enough, because the server counts the request before the page has
    // handled the answer. The button being enabled again marks the point where the error text can
    // be read.
    ASSERT_TRUE(test::waitUntil([&] { return posts("/api/auth/reset-password") == 1 && reset->findChild<QPushButton *>(QStringLiteral("reset_password_button"))->isEnabled(); }));
    // Uses an address without an account to fetch the expected text. The dialog must show the same
    // words for a wrong code on a real account, so the reply does not reveal whether an address is
    // registered.
    const test::HttpAnswer refusal = harness.server().post(
        "/api/auth/reset-password",
        Json{{"email", "nobody@example.com"}, {"recovery_token", "000000"}, {"new_password", "x"}});
    EXPECT_EQ(errorOf(reset, QStringLiteral("reset_error")), QString::fromStdString(refusal.json.value("message", "")));
    EXPECT_TRUE(reset->isVisible());

    // The same dialog is used again, so one wrong attempt neither closes it nor uses up the issued
    // code.
    fill(code, QStringLiteral("new pass"), QStringLiteral("new pass"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Password reset. Log in with your username and new password.")));
    // A reset does not sign the user in; the new password is then proved by an ordinary login.
    EXPECT_FALSE(harness.context().auth->currentUser().has_value());

    type(QStringLiteral("login_username"), QStringLiteral("kai.ng"));
    type(QStringLiteral("login_password"), QStringLiteral("new pass"));
    click(QStringLiteral("login_button"));
    ASSERT_TRUE(test::waitUntil([&] { return homeName() == QStringLiteral("StudentHomePage"); }));
}

TEST_F(PasswordRecoveryTest, CancellingTheResetDialogShowsNothingMore)
{
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student, QStringLiteral("old password"),
                                 QStringLiteral("kai@example.com"));
    click(QStringLiteral("forgot_password_button"));
    auto *request = openDialog<RecoveryRequestDialog>();
    ASSERT_NE(request, nullptr);
    request->findChild<QLineEdit *>(QStringLiteral("recovery_email"))->setText(QStringLiteral("kai@example.com"));
    QTest::mouseClick(request->findChild<QPushButton *>(QStringLiteral("send_recovery_button")), Qt::LeftButton);
    auto *reset = openDialog<PasswordResetDialog>();
    ASSERT_NE(reset, nullptr);
    // Keeps the message of the recovery request before the bar is blanked, to show later that the
    // request did report something and that the silence afterwards belongs to the cancel.
    const QString first = snack();
    harness.app().snackBars()->showMessage(QString());
    QTest::mouseClick(reset->findChild<QPushButton *>(QStringLiteral("reset_cancel_button")), Qt::LeftButton);
    // Waits until no dialog at all is open in the window, so a message shown while the dialog
    // closes is more likely to be caught by the check below.
    ASSERT_TRUE(test::waitUntil([&] { return PageDialog::openDialogs(harness.app().window()).isEmpty(); }));
    EXPECT_FALSE(first.isEmpty());
    EXPECT_EQ(snack(), QString());
    EXPECT_EQ(posts("/api/auth/reset-password"), 0);
}

// A server whose certificate the system does not trust: sign-in and both
// registrations say what failed and what to check, in the sync's own words,
// and keep saying it until the user closes it or tries again.
const QString kUntrusted = QStringLiteral(
    "Secure connection to 127.0.0.1 failed. Check system time, proxy, VPN, or certificate settings and retry.");

TEST(WelcomeUntrustedServerTest, SignInAndRegistrationSayTheSecureConnectionFailedUntilClosed)
{
    const test::TlsFiles tls = test::selfSignedCertificate();
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    test::PageHarness::Options options;
    options.server.configure = [tls](server::ServerOptions &server) {
        server.tlsCertFile = tls.certificate;
        server.tlsKeyFile = tls.key;
    };
    test::PageHarness harness(std::move(options));
    // Makes sure the server really speaks TLS. Over plain HTTP the forms would fail or succeed for
    // other reasons, and the cases below would mislead.
    ASSERT_TRUE(harness.server().baseUrl().startsWith(QStringLiteral("https://")));
    SnackBarHost *snack = harness.app().snackBars();

    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> fields;
        const char *button;
    };
    const std::vector<Case> cases = {
        {"sign-in", {{"login_username", "kai.ng"}, {"login_password", "s3cret pass"}}, "login_button"},
        {"student registration",
         {{"student_username", "kai.ng"}, {"student_password", "s3cret pass"}, {"student_email", "kai@example.com"}},
         "register_student_button"},
        {"teacher registration",
         {{"teacher_username", "tess"},
          {"teacher_password", "s3cret pass"},
          {"teacher_email", "tess@example.com"},
          {"teacher_display_name", "Tess"}},
         "register_teacher_button"},
    };
    for (const Case &c : cases) {
        // Looked up again for each case and checked by type, since a form that got through in
        // spite of the certificate would have replaced the page.
        QWidget *welcome = harness.navigator().home();
        ASSERT_TRUE(qobject_cast<WelcomePage *>(welcome)) << c.name;
        for (const auto &[field, text] : c.fields) {
            auto *edit = welcome->findChild<QLineEdit *>(QString::fromLatin1(field));
            ASSERT_NE(edit, nullptr) << field;
            edit->clear();
            QTest::keyClicks(edit, QString::fromUtf8(QByteArray(text)));
        }
        QTest::mouseClick(welcome->findChild<QPushButton *>(QString::fromLatin1(c.button)), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return snack->currentMessage() == kUntrusted; }))
            << c.name << ": " << snack->currentMessage().toStdString();
        // The message has no time limit, unlike one that fades by itself, so the user has time to
        // act on it.
        EXPECT_EQ(snack->displayMs(), SnackBar::kPersistentMs) << c.name;
        EXPECT_FALSE(harness.context().auth->currentUser().has_value()) << c.name;
        // Closing the message is part of the check and also prepares the next case: all three
        // expect the same text, so one left open would satisfy the next wait at once.
        ASSERT_TRUE(harness.click(QStringLiteral("snack_bar_action"))) << c.name;
        EXPECT_EQ(snack->currentMessage(), QString()) << c.name;
    }

    // The marketplace's client gives the same words.
    MarketplaceApiService api(harness.services()->secureStorage);
    try {
        test::run(api.listSubjectLabels());
        // Reached only if the call succeeds, which would otherwise let the test pass without
        // comparing anything.
        ADD_FAILURE() << "no failure";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.message(), kUntrusted);
    }
}

// Types into a field of the page as a user does, key by key.
void typeInto(QWidget *page, const char *field, const char *text)
{
    auto *edit = page->findChild<QLineEdit *>(QString::fromLatin1(field));
    ASSERT_NE(edit, nullptr) << field;
    edit->clear();
    QTest::keyClicks(edit, QString::fromUtf8(QByteArray(text)));
}

// Connections to the real server, but the first sign-in is answered here as
// a server too busy to check its password answers it.
class BusyAtFirstSignIn : public ApiHttpClient {
public:
    BusyAtFirstSignIn(std::shared_ptr<int> refusalsLeft, std::shared_ptr<ApiHttpClient> server)
        : m_refusalsLeft(std::move(refusalsLeft)), m_server(std::move(server))
    {
    }
    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        if (request.url.path() == QLatin1String("/api/auth/login") && *m_refusalsLeft > 0) {
            --*m_refusalsLeft;
            // Answered without touching the wrapped client, so the real server never counts this
            // attempt. Retry-After asks for a wait of 2 seconds.
            co_return ApiHttpResponse{503, {{"Retry-After", "2"}}, R"({"message":"The server is busy."})"};
        }
        QCoro::Task<ApiHttpResponse> sending = m_server->send(std::move(request));
        co_return co_await std::move(sending);
    }
    void close() override { m_server->close(); }

private:
    std::shared_ptr<int> m_refusalsLeft;
    std::shared_ptr<ApiHttpClient> m_server;
};

TEST(WelcomeBusyServerTest, ASignInTheServerIsTooBusyForSaysItWaitsThenSignsIn)
{
    // One refusal in total. The test keeps its own reference to the counter so that it can check
    // at the end that the refusal was used.
    auto refusalsLeft = std::make_shared<int>(1);
    test::PageHarness::Options options;
    options.signInConnections = [refusalsLeft] {
        return std::make_shared<BusyAtFirstSignIn>(refusalsLeft, buildFirstPartyApiHttpClient());
    };
    test::PageHarness harness(std::move(options));
    harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    QWidget *welcome = harness.navigator().home();
    typeInto(welcome, "login_username", "kai.ng");
    typeInto(welcome, "login_password", "correct horse battery");
    QPushButton *login = welcome->findChild<QPushButton *>(QStringLiteral("login_button"));
    QTest::mouseClick(login, Qt::LeftButton);

    SnackBarHost *snack = harness.app().snackBars();
    ASSERT_TRUE(test::waitUntil([&] {
        return snack->currentMessage().startsWith(QLatin1String("The server is busy. Trying again in "));
    })) << snack->currentMessage().toStdString();
    // The server asked for 2 seconds, and a shown wait of either 2 or 3 is accepted.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^The server is busy\\. Trying again in [23] seconds\\.\\.\\.$"))
                    .match(snack->currentMessage())
                    .hasMatch())
        << snack->currentMessage().toStdString();
    EXPECT_EQ(login->text(), QStringLiteral("Waiting for the server..."));
    EXPECT_FALSE(login->isEnabled());
    // Still zero, because the only attempt so far was refused before it reached the real server.
    // The later count of 1 is thus the page's own retry, made without a second click.
    EXPECT_EQ(harness.server().requestCount("POST", "/api/auth/login"), 0);

    // The pause, then the sign-in's own work (slow under valgrind).
    ASSERT_TRUE(test::waitUntil(
        [&] { return harness.navigator().home()->objectName() == QStringLiteral("StudentHomePage"); }, 60000));
    EXPECT_EQ(harness.server().requestCount("POST", "/api/auth/login"), 1);
    EXPECT_EQ(*refusalsLeft, 0);
}

// The real server locks the account out after its failures: the page says
// for how long, from the server's Retry-After, and does not wait it out.
TEST(WelcomeBusyServerTest, ALockedOutSignInSaysHowLongInWordsInEitherLanguage)
{
    const struct {
        const char *systemLanguage;
        QString lockedOut;
    } cases[] = {
        {"en-US", QStringLiteral("Too many attempts. Try again in 15 minutes.")},
        {"zh-CN", QStringLiteral("尝试次数过多，请在 15 分钟后重试。")},
    };
    // A new harness for each language, as the language is a start-up option and the lockout from
    // the first round must not carry over into the second.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.systemLanguage);
        test::PageHarness::Options options;
        options.systemLanguages = {QString::fromLatin1(c.systemLanguage)};
        options.server.configure = [](server::ServerOptions &server) {
            // One failure is enough to lock the account, so the second click meets the lockout.
            // The window of 883 seconds is 14 minutes 43 seconds, and the page is expected to give
            // it in whole minutes as 15.
            server.maxSignInFailuresPerAccount = 1;
            server.signInFailureWindow = std::chrono::seconds(883);
        };
        test::PageHarness harness(std::move(options));
        harness.server().seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
        QWidget *welcome = harness.navigator().home();
        typeInto(welcome, "login_username", "kai.ng");
        typeInto(welcome, "login_password", "not the password");
        QPushButton *login = welcome->findChild<QPushButton *>(QStringLiteral("login_button"));
        QTest::mouseClick(login, Qt::LeftButton);
        // Waits for the button as well as the count, since a click on a button that is still
        // disabled would be lost and the second attempt never sent.
        ASSERT_TRUE(test::waitUntil([&] {
            return harness.server().requestCount("POST", "/api/auth/login") == 1 && login->isEnabled();
        }));
        QTest::mouseClick(login, Qt::LeftButton);
        SnackBarHost *snack = harness.app().snackBars();
        ASSERT_TRUE(test::waitUntil([&] { return snack->currentMessage() == c.lockedOut; }))
            << snack->currentMessage().toStdString();
        // With a busy server the button stays disabled during the wait; here it is free at once.
        // The count of 2 shows that each click sent one request and that the lockout was not
        // retried.
        EXPECT_TRUE(login->isEnabled());
        EXPECT_EQ(harness.server().requestCount("POST", "/api/auth/login"), 2);
    }
}

} // namespace
} // namespace corvida
