/*
 * Tests the backup card of the settings page and the student's "reset from server" copy, from the
 * button press to the files and rows left behind. press() queues the answer of the file dialog,
 * clicks, and answers the confirmation. A restore closes the live database and ends in a restart,
 * which the fixture counts and does not perform; the tests then read the file through a new
 * connection. The server copy runs in stages, so its tests wait for texts of the status label.
 */
#include "ui/settings_page_fixture.h"

#include "db/app_database.h"
#include "server/server.h"
#include "services/device/backup_service.h"
#include "services/session_sync_probe.h"
#include "services/sync/session_sync_service.h"
#include "state/app_services.h"
#include "ui/pages/backup_restore_section.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/widgets/page_dialogs.h"

#include <QDir>
#include <QFile>
#include <QTimer>

namespace corvida {
namespace {

using test::PageHarness;

// Builds the path and creates nothing. The export tests need that, because an export to a file
// that already exists is refused.
QString tempFile(const QString &name)
{
    return QDir(test::testRoot()).filePath(name);
}

void writeFile(const QString &path, const QByteArray &content)
{
    // WriteOnly empties an existing file. The file is closed when the object goes out of scope, so
    // the content is on disk when the function returns.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing with the expected content also
    // catches a file that has been deleted.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class BackupTest : public test::SettingsPageTest {
protected:
    BackupTest()
    {
        // Replaces the restart of the app with a counter. It is set in the constructor, before a
        // test calls open(), so the page finds it in place.
        harness.context().restartApp = [this](QWidget *) { ++restarts; };
    }

    // Looked up on each call, since a test may close the page and open another.
    corvida::BackupRestoreSection *section() { return page->findChild<corvida::BackupRestoreSection *>(); }
    // Presses the button, answering the file dialog with `file` and the
    // confirmation (if one opens) with `answer`.
    void press(const QString &button, const std::optional<QString> &file, const QString &answer = {})
    {
        // Has to be queued before the click, because the click is what asks for the file. An empty
        // optional stands for a user who cancels the file dialog.
        harness.folderPicker().enqueue(file);
        clearSnack();
        click(button);
        // An empty answer means that no confirmation is expected, as with an export.
        if (!answer.isEmpty()) {
            ASSERT_TRUE(harness.waitForDialog());
            ASSERT_TRUE(harness.answerDialog(answer));
        }
        PageHarness::settle();
    }
    bool databaseAnswers()
    {
        // Reads from the live connection. The select throws when the database has been closed, so
        // true means that a refused restore left the app with a working one.
        try {
            harness.services()->database->select({QStringLiteral("SELECT COUNT(*) FROM users"), {}, {}});
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    int restarts = 0;
};

// The suites' names; the section itself is corvida::BackupRestoreSection.
using BackupRestoreSection = BackupTest;
using ServerCopySection = BackupTest;

TEST_F(BackupRestoreSection, ExportWritesTheChosenFileAndReportsARefusedTarget)
{
    open();
    press(QStringLiteral("export_db_button"), std::nullopt);
    EXPECT_EQ(snack(), QString());
    // Compared after the first press, while the lists hold one entry each; the later exports would
    // add more.
    EXPECT_EQ(harness.folderPicker().suggestedNames(), std::vector<QString>{QStringLiteral("corvida_backup.db")});
    EXPECT_EQ(harness.folderPicker().titles(), std::vector<QString>{QStringLiteral("Export database")});

    // The name contains a space and an apostrophe, the character that ends a string in SQL, so a
    // path put into a statement without escaping would fail here.
    const QString target = tempFile(QStringLiteral("it's mine.db"));
    press(QStringLiteral("export_db_button"), target);
    EXPECT_EQ(snack(), QStringLiteral("Backup exported."));
    {
        // Opens the exported file as a database in its own right, beside the live one, and closes
        // it again before the next export.
        auto copy = AppDatabase::open({.locateFile = [target] { return target; }});
        const std::vector<SqlRow> version = copy->select({QStringLiteral("PRAGMA user_version"), {}, {}});
        EXPECT_EQ(version.front().at(0).integer(), AppDatabase::kSchemaVersion);
        copy->close();
    }

    const QString taken = tempFile(QStringLiteral("taken.db"));
    writeFile(taken, "keep me");
    press(QStringLiteral("export_db_button"), taken);
    EXPECT_TRUE(snack().startsWith(QStringLiteral("Backup export failed: "))) << snack().toStdString();
    // Longer than the bare prefix, so the message has to give a reason for the failure. The file
    // that was in the way must keep its content.
    EXPECT_GT(snack().size(), QStringLiteral("Backup export failed: ").size());
    EXPECT_EQ(readFile(taken), QByteArray("keep me"));
}

TEST_F(BackupRestoreSection, ARefusedFileRestoresNothingAndAGoodBackupRestarts)
{
    open();
    const QString text = tempFile(QStringLiteral("notes.txt"));
    writeFile(text, "not a database");
    // The file is chosen but the confirmation is cancelled: no message appears, not even about the
    // file being no database.
    press(QStringLiteral("restore_db_button"), text, QStringLiteral("dialog_cancel_button"));
    EXPECT_EQ(snack(), QString());

    press(QStringLiteral("restore_db_button"), text, QStringLiteral("dialog_confirm_button"));
    EXPECT_TRUE(snack().startsWith(QStringLiteral("Restore failed: "))) << snack().toStdString();
    // This file is refused while the connection is still open, so no restart is needed and the
    // database goes on answering. The next test covers a failure after the close, which does
    // restart.
    EXPECT_EQ(restarts, 0);
    EXPECT_TRUE(databaseAnswers());

    AppDatabase &db = *harness.services()->database;
    const qint64 teacher = db.createUser(
        {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    db.createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Kept course"), .granularity = 1});
    const QString backup = tempFile(QStringLiteral("backup.db"));
    // Exported through the service after the course was inserted, so the backup contains it.
    harness.services()->backupService->exportTo(backup);
    press(QStringLiteral("restore_db_button"), backup, QStringLiteral("dialog_confirm_button"));
    EXPECT_EQ(snack(), QStringLiteral("Database restored. Restarting..."));
    EXPECT_EQ(restarts, 1);
    const QString live = db.filePath();
    // The restore closed the app's own connection, and with the restart merely counted nothing
    // reopens it. The test therefore opens the live path itself.
    auto restored = AppDatabase::open({.locateFile = [live] { return live; }});
    EXPECT_EQ(restored->select({QStringLiteral("SELECT subject FROM course_versions"), {}, {}}).size(), 1u);
    restored->close();
}

TEST_F(BackupRestoreSection, AFailureAfterTheCloseIsReportedAndRestartsOnTheOldFile)
{
    open();
    AppDatabase &db = *harness.services()->database;
    const QString backup = tempFile(QStringLiteral("empty-backup.db"));
    // Taken before the course is inserted, so the two files can be told apart at the end: one
    // course means the old file is still in place, none would mean the backup.
    harness.services()->backupService->exportTo(backup);
    const qint64 teacher = db.createUser(
        {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    db.createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Live course"), .granularity = 1});
    // A side file that cannot be removed stops the restore once the
    // connection is closed.
    const QString live = db.filePath();
    // A directory with another one inside it stands where SQLite's journal file would be. Removing
    // it as a file fails, which is the error the restore runs into.
    ASSERT_TRUE(QDir().mkpath(live + QStringLiteral("-journal/held")));

    press(QStringLiteral("restore_db_button"), backup, QStringLiteral("dialog_confirm_button"));
    EXPECT_TRUE(snack().startsWith(QStringLiteral("Restore failed: Could not remove "))) << snack().toStdString();
    // The restore failed, yet the app restarts: its connection is already closed, and a restart is
    // the way back to a working database.
    EXPECT_EQ(restarts, 1);
    // Cleared away before the reopening, because SQLite uses this very name for the journal of the
    // live file.
    ASSERT_TRUE(QDir(live + QStringLiteral("-journal")).removeRecursively());
    auto old = AppDatabase::open({.locateFile = [live] { return live; }});
    EXPECT_EQ(old->select({QStringLiteral("SELECT subject FROM course_versions"), {}, {}}).size(), 1u);
    old->close();
}

TEST_F(BackupRestoreSection, InStudyModeARefusedTeacherPinRestoresNothing)
{
    test::TestServer &server = harness.server();
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
    const test::SeededAccount student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}), student.userId);
    // The PIN must be set before the override further down, which sends the same "2468" to switch
    // study mode on for this student.
    ASSERT_EQ(server.post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status, 200);
    harness.signIn(QStringLiteral("kai.ng"));
    ASSERT_EQ(server
                  .post("/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
                        Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken)
                  .status,
              200);
    const QString backup = tempFile(QStringLiteral("backup.db"));
    harness.services()->backupService->exportTo(backup);
    open();
    press(QStringLiteral("restore_db_button"), backup, QStringLiteral("dialog_confirm_button"));
    TeacherPinDialog *pin = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        // The PIN dialog comes after the restore confirmation and is looked for under the page's
        // window. The pointer is used after the wait, so the condition also requires it to be
        // visible.
        pin = page->window()->findChild<TeacherPinDialog *>();
        return pin && pin->isVisible();
    }));
    pin->field()->setText(QStringLiteral("1111"));
    QTest::mouseClick(pin->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    // Waits until the dialog object is gone, not just hidden; then settling lets whatever follows
    // the wrong PIN run before the checks.
    ASSERT_TRUE(test::waitUntil([&] { return page->window()->findChild<TeacherPinDialog *>() == nullptr; }));
    PageHarness::settle();
    EXPECT_EQ(restarts, 0);
    EXPECT_TRUE(databaseAnswers());
    EXPECT_NE(snack(), QStringLiteral("Database restored. Restarting..."));
}

TEST_F(ServerCopySection, IsOfferedToSignedInStudentsOnly)
{
    struct Case {
        std::optional<server::Role> role;
        bool offered;
    };
    // The first case has no user at all, so it signs in nobody and skips the logout. The backup
    // card itself shows in all four cases; what changes is the part about the server copy.
    const std::vector<Case> cases{
        {std::nullopt, false},
        {server::Role::Teacher, false},
        {server::Role::Admin, false},
        {server::Role::Student, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        if (c.role) {
            const QString name = QStringLiteral("user%1").arg(++n);
            harness.server().seedAccount(name, *c.role);
            harness.signIn(name);
        }
        open();
        EXPECT_TRUE(child<QWidget>(QStringLiteral("backup_restore_section"))->isVisibleTo(page));
        EXPECT_EQ(child<QWidget>(QStringLiteral("reset_from_server_button"))->isVisibleTo(page), c.offered);
        EXPECT_EQ(child<QWidget>(QStringLiteral("server_copy_explanation"))->isVisibleTo(page), c.offered);
        close();
        if (c.role) {
            test::run(harness.context().auth->logout());
            PageHarness::settle();
        }
    }
}

TEST_F(ServerCopySection, TwoPressesRunOneCopyThatEndsInSuccess)
{
    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    harness.signIn(QStringLiteral("sam"));
    open();
    auto *button = child<QPushButton>(QStringLiteral("reset_from_server_button"));
    button->click();
    // The second press comes before any event is processed. It must not open a second
    // confirmation, and the button stays disabled until the copy has ended.
    button->click();
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(PageDialog::openDialogs(page->window()).size(), 1);
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    const QString done =
        QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data.");
    ASSERT_TRUE(test::waitUntil([&] { return label(QStringLiteral("server_copy_status")) == done; }));
    EXPECT_EQ(snack(), done);
    EXPECT_TRUE(button->isEnabled());
    // The caption is checked together with the enabled state, so the button is back as it was and
    // another copy can be started.
    EXPECT_EQ(button->text(), QStringLiteral("Reset Local Cache From Server"));
}

TEST_F(ServerCopySection, AStudentWithoutAServerIdSeesTheFailureInRed)
{
    open();
    AppDatabase &db = *harness.services()->database;
    // No server id is given, which is what the copy refuses. The user is handed to the section
    // directly because a sign-in would produce an account that has one.
    const qint64 local = db.createUser(
        {.username = QStringLiteral("offline"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    section()->showUser(db.getUserById(local));
    click(QStringLiteral("reset_from_server_button"));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    const QString failed = QStringLiteral(
        "Take server copy failed: Bad state: Take server copy requires a synced student account.");
    ASSERT_TRUE(test::waitUntil([&] { return label(QStringLiteral("server_copy_status")) == failed; }));
    EXPECT_EQ(snack(), failed);
    // The colour is compared as well as the text, since the same label also shows progress and
    // success.
    EXPECT_EQ(child<QLabel>(QStringLiteral("server_copy_status"))->palette().color(QPalette::WindowText),
              QColor(0xb3, 0x26, 0x1e));
    EXPECT_TRUE(child<QPushButton>(QStringLiteral("reset_from_server_button"))->isEnabled());
}

TEST_F(ServerCopySection, ACopyDuringAHeldSessionRunWaitsForItThenTakesTheServersCopy)
{
    test::TestServer &server = harness.server();
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), server::Role::Teacher);
    const test::SeededAccount student = server.seedAccount(QStringLiteral("sam"), server::Role::Student);
    const qint64 remoteCourse = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    server.seedEnrollment(remoteCourse, student.userId);
    harness.signIn(QStringLiteral("sam"));
    SessionSyncService &sync = *harness.services()->sessionSyncService;
    // The sign-in may have started a sync of its own. It has to be over before the test adds
    // sessions and counts uploads.
    ASSERT_TRUE(test::waitUntil([&] { return !sync.isRunning(); }));
    const User sam = *harness.currentUser();
    AppDatabase &db = *harness.services()->database;
    const std::optional<User> known = db.findUserByRemoteId(teacher.userId);
    // The sign-in may already have brought the teacher into the local database. That row is reused
    // if it exists; otherwise one is created with the same server id.
    const qint64 localTeacher =
        known ? known->id
              : db.createUser({.username = QStringLiteral("ada"), .pinHash = QStringLiteral("h"),
                               .role = QStringLiteral("teacher"), .remoteUserId = teacher.userId});
    const qint64 course = harness.seedLocalCourse({.studentId = sam.id, .subject = QStringLiteral("Algebra"),
                                                   .remoteCourseId = remoteCourse, .teacherId = localTeacher});
    const auto addSession = [&](const QString &syncId) {
        db.chatSessions().insert({.studentId = sam.id, .courseVersionId = course, .kpKey = QStringLiteral("1.1"),
                                  .title = syncId, .startedAt = QDateTime::currentDateTimeUtc(), .syncId = syncId});
    };
    const auto sessions = [&] {
        // Sorted, so comparisons do not depend on the order of the rows: "local-only" comes before
        // "on-server". A session without a sync id would appear as an empty string.
        QStringList ids;
        for (const ChatSession &row : db.chatSessions().select(db.chatSessions().col.studentId == sam.id)) {
            ids << row.syncId.value_or(QString());
        }
        ids.sort();
        return ids;
    };
    // The server keeps one session; the other is made on this device while a run holds the service.
    addSession(QStringLiteral("on-server"));
    // One upload means that the first session has reached the server, so the copy can bring it
    // back later.
    ASSERT_EQ(test::run(sync.syncNow(sam)).uploadedCount(), 1);
    SessionSyncServiceProbe probe(sync);
    SharedResult<SyncRunStats> held = probe.holdRun();
    // Added while the run is held, so this session has not been uploaded. It exists on this device
    // alone and must vanish when the server's copy takes over.
    addSession(QStringLiteral("local-only"));

    open();
    // Every status the section shows, in order.
    QStringList statuses;
    // With an interval of 0 the timer fires on each pass of the event loop, which catches stages
    // that last a moment. A text is added only when it differs from the last one, so the list
    // gives the order of the stages.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString shown = label(QStringLiteral("server_copy_status"));
        if (!shown.isEmpty() && (statuses.isEmpty() || statuses.back() != shown)) {
            statuses << shown;
        }
    });
    watch.start(0);
    click(QStringLiteral("reset_from_server_button"));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    const QString downloading = QStringLiteral("Taking server copy: downloading sessions/progress...");
    ASSERT_TRUE(test::waitUntil([&] { return statuses.contains(downloading); }));
    // Gives the copy a chance to run ahead. The status must still read "downloading" and both
    // sessions must still be there, because the held run has not ended.
    PageHarness::settle();
    EXPECT_EQ(label(QStringLiteral("server_copy_status")), downloading);
    EXPECT_EQ(sessions(), (QStringList{QStringLiteral("local-only"), QStringLiteral("on-server")}))
        << "nothing is wiped under the held run";

    probe.releaseRun(held);
    const QString done =
        QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data.");
    ASSERT_TRUE(test::waitUntil([&] { return label(QStringLiteral("server_copy_status")) == done; }));
    watch.stop();
    EXPECT_EQ(sessions(), QStringList{QStringLiteral("on-server")});
    // Fatal, because front(), back() and at(1) below need the entries to exist.
    ASSERT_GE(statuses.size(), 3) << statuses.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(statuses.front(), QStringLiteral("Taking server copy: syncing enrollments..."));
    EXPECT_EQ(statuses.at(1), downloading);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Syncing student per-KP artifacts...")))
        << statuses.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(statuses.back(), done);
    EXPECT_EQ(snack(), done);
}

} // namespace
} // namespace corvida
