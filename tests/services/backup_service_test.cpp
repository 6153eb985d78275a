/*
 * Exports a live database to a backup file and restores backups over it, using real SQLite files
 * below the test root. The helpers build backups from a second database, read results through
 * plain SQLite connections, and keep a watched query running so that unwanted wake-ups and ended
 * streams can be seen. A successful restore closes the connection it was given, so its result is
 * read from the file or through a new AppDatabase::open(). A refused export or restore must leave
 * both the connection and the files as they were.
 */
#include "services/device/backup_service.h"

#include "db/app_database.h"
#include "db/db_path_provider.h"

#include "db/db_test_util.h"
#include "support/old_schema_files.h"
#include "support/test_env.h"

#include <SQLiteCpp/Database.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvida;
using test::documentsPath;

namespace {

QString currentFile() { return documentsPath(QStringLiteral("corvida.db")); }
QString legacyFile() { return documentsPath(DbPathProvider::legacyDatabaseFileName()); }

// A file that cannot be opened reads as empty bytes, so a comparison with known content fails
// instead of throwing.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // ASSERT_TRUE returns from this helper only, which is why it must return void; the calling
    // test goes on with its failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList usernamesIn(const QString &path)
{
    // A plain read-only connection runs none of the application's upgrade steps and does not
    // create a missing file, so the names come from the file just as the export or restore left
    // it.
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement select(file, "SELECT username FROM users ORDER BY id");
    QStringList names;
    while (select.executeStep()) {
        names << QString::fromStdString(select.getColumn(0).getString());
    }
    return names;
}

// A backup made by this build from another database holding `name`.
QString makeBackupHolding(const QString &name)
{
    // This path lies apart from the documents directory, so building a backup does not touch the
    // database under test.
    const QString path = test::testRoot() + QStringLiteral("/other/") + name + QStringLiteral(".db");
    auto other = AppDatabase::open({.locateFile = [path] { return path; }});
    other->users().insert(test::userNamed(name));
    const QString backup = test::testRoot() + QStringLiteral("/backups/") + name + QStringLiteral("_backup.db");
    // The target's directory is made first, because SQLite does not create missing directories.
    QDir().mkpath(QFileInfo(backup).absolutePath());
    BackupService(*other).exportTo(backup);
    return backup;
}

// A database with one user and a listened-to stream over users.
struct LiveDatabase {
    LiveDatabase()
    {
        db = AppDatabase::open();
        db->users().insert(test::userNamed(QStringLiteral("ann")));
        stream = db->users().watch();
        // The counter is connected before listening starts, so an early end would be counted too.
        // Settling afterwards lets the first result arrive, and tests start from a quiet stream.
        QObject::connect(stream.get(), &QueryStreamBase::finished, &context, [this] { ++finished; });
        stream->listen(&context, [](const std::vector<User> &) {});
        test::settle();
    }

    // Members are destroyed in reverse order: the context goes first and takes its connections
    // along, then the stream, and the database it watches last.
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<QueryStream<std::vector<User>>> stream;
    QObject context;
    int finished = 0;
};

// Rows written in one transaction, which the write-ahead log holds until a checkpoint.
void addMessages(AppDatabase &db, int first, int count)
{
    // Contents are numbered from `first`: a call with 20 and 5 writes "message 20" to "message
    // 24".
    db.transaction([&] {
        for (int i = first; i < first + count; ++i) {
            db.chatMessages().insert(
                {.sessionId = 1, .role = QStringLiteral("user"), .content = QStringLiteral("message %1").arg(i)});
        }
    });
}

} // namespace

TEST(BackupService, ExportWritesTheWholeDatabaseToAPathHoldingQuotes)
{
    LiveDatabase live;
    const int runs = live.stream->runCount();
    // A single quote ends an SQL string literal, so a path placed in a statement unescaped would
    // break it.
    const QString target = test::testRoot() + QStringLiteral("/it's a 'backup'.db");

    BackupService(*live.db).exportTo(target);

    EXPECT_EQ(usernamesIn(target), QStringList{QStringLiteral("ann")});
    EXPECT_EQ(test::userVersionOf(target), AppDatabase::kSchemaVersion);
    // A wake-up would arrive through the event loop, so the count means something only after the
    // loop has settled.
    test::settle();
    EXPECT_EQ(live.stream->runCount(), runs) << "an export wakes no watched query";
    EXPECT_EQ(live.db->users().select().size(), 1u);
}

TEST(BackupService, RefusedExportsLeaveTheTargetAsItWas)
{
    LiveDatabase live;
    const QString occupied = test::testRoot() + QStringLiteral("/occupied.db");
    writeFile(occupied, "keep me");
    EXPECT_THROW(BackupService(*live.db).exportTo(occupied), DatabaseError);
    EXPECT_EQ(readAll(occupied), QByteArray("keep me"));

    // A C string ends at the NUL, so a path passed on unchecked would name the file "a". The
    // listing below looks for that shortened name, and StateError sets this refusal apart from the
    // DatabaseError of an occupied target.
    const QString withNul = test::testRoot() + QStringLiteral("/a") + QChar(u'\0') + QStringLiteral("b.db");
    EXPECT_THROW(BackupService(*live.db).exportTo(withNul), StateError);
    EXPECT_EQ(QDir(test::testRoot()).entryList({QStringLiteral("a*")}, QDir::Files), QStringList{});

    EXPECT_EQ(live.db->state(), SqlDatabase::State::Open);
    EXPECT_EQ(live.db->users().select().size(), 1u);
}

TEST(BackupService, RestoreWithOnlyTheLegacyFileInUseReplacesThatFile)
{
    const QString backup = makeBackupHolding(QStringLiteral("bob"));
    test::makeDatabaseFile(legacyFile(), 0);
    auto db = AppDatabase::open();
    db->users().insert(test::userNamed(QStringLiteral("ann")));
    // The rest of the test depends on this: with no current file present, opening has to settle on
    // the legacy one.
    ASSERT_EQ(db->filePath(), legacyFile());

    BackupService(*db).restoreFrom(backup);

    // The restore must write to the file that was open and not create one under the current name,
    // which later openings could pick instead.
    EXPECT_FALSE(QFileInfo::exists(currentFile()));
    EXPECT_EQ(usernamesIn(legacyFile()), QStringList{QStringLiteral("bob")});
    auto reopened = AppDatabase::open();
    EXPECT_EQ(reopened->users().select().front().username, QStringLiteral("bob"));
    EXPECT_EQ(reopened->filePath(), legacyFile());
}

TEST(BackupService, AfterARestoreTheOldDatabaseFailsAndItsStreamsHaveEnded)
{
    const QString backup = makeBackupHolding(QStringLiteral("bob"));
    LiveDatabase live;

    BackupService(*live.db).restoreFrom(backup);

    // Exactly one: the stream ends once with the restore, and the closed database then throws on
    // use instead of reading the new file.
    EXPECT_EQ(live.finished, 1);
    EXPECT_TRUE(live.stream->isFinished());
    EXPECT_EQ(live.db->state(), SqlDatabase::State::Closed);
    EXPECT_THROW(live.db->users().select(), StateError);
    EXPECT_EQ(usernamesIn(currentFile()), QStringList{QStringLiteral("bob")});
}

TEST(BackupService, RestoreOfAnOlderBackupIsUpgradedAtTheNextOpening)
{
    const QString backup = test::testRoot() + QStringLiteral("/old_backup.db");
    test::makeOldSchemaFile(backup, 24);
    {
        // The block closes this connection before the restore reads the file.
        SQLite::Database file(backup.toStdString(), SQLite::OPEN_READWRITE);
        file.exec("INSERT INTO users (username, pin_hash, role) VALUES ('carl', 'h', 'teacher')");
    }
    LiveDatabase live;
    BackupService(*live.db).restoreFrom(backup);

    auto reopened = AppDatabase::open();
    EXPECT_EQ(reopened->users().select().front().username, QStringLiteral("carl"));
    // Closing the database first makes sure the upgraded version is read from a file no longer in
    // use.
    reopened.reset();
    EXPECT_EQ(test::userVersionOf(currentFile()), AppDatabase::kSchemaVersion);
}

TEST(BackupService, RestoreOfAFileThatIsNotOurDatabaseIsRefusedBeforeAnythingIsClosed)
{
    const QString folder = test::testRoot() + QStringLiteral("/picks/");
    // 14 bytes repeated 400 times give 5600, well past the 100-byte SQLite header, so the text is
    // not refused merely for being short.
    writeFile(folder + QStringLiteral("notes.txt"), QByteArray("shopping list\n").repeated(400));
    {
        SQLite::Database other((folder + QStringLiteral("foreign.db")).toStdString(),
                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, path TEXT)");
    }
    const QString good = makeBackupHolding(QStringLiteral("bob"));
    // With 4096-byte pages this keeps page one and 100 bytes of page two: the header is valid, but
    // the pages it counts on are missing.
    writeFile(folder + QStringLiteral("torn.db"), readAll(good).left(4096 + 100));
    // Whole, with its users table present, but that table's pages overwritten.
    {
        QByteArray bytes = readAll(good);
        SQLite::Database file(good.toStdString(), SQLite::OPEN_READONLY);
        const int pageSize = file.execAndGet("PRAGMA page_size;").getInt();
        const int usersRoot = file.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'users'").getInt();
        // SQLite numbers pages from 1, so root page 3 with 4096-byte pages starts at byte 8192.
        // The replacement has the same length, so the file size stays right, and the schema on
        // page one still lists the table; only reading the table's content shows the damage.
        bytes.replace(qsizetype(usersRoot - 1) * pageSize, pageSize, QByteArray(pageSize, 'x'));
        writeFile(folder + QStringLiteral("damaged.db"), bytes);
    }

    LiveDatabase live;
    const QByteArray before = readAll(currentFile());
    // The last name is never created: a missing file has to be refused with the same message as a
    // foreign one.
    for (const QString &name : {QStringLiteral("notes.txt"), QStringLiteral("foreign.db"), QStringLiteral("torn.db"),
                                QStringLiteral("damaged.db"), QStringLiteral("missing.db")}) {
        SCOPED_TRACE(name.toStdString());
        try {
            // Every pick is tried on the same live database, so the checks below also show that it
            // is fit for the next attempt.
            BackupService(*live.db).restoreFrom(folder + name);
            ADD_FAILURE() << "the restore was not refused";
        } catch (const StateError &error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("is not a database of this application")))
                << error.message().toStdString();
        }
        EXPECT_EQ(live.db->state(), SqlDatabase::State::Open);
        EXPECT_EQ(live.finished, 0);
        EXPECT_EQ(live.db->users().select().size(), 1u);
        EXPECT_EQ(readAll(currentFile()), before);
    }
}

TEST(BackupService, RestoreRefusesAFileTheApplicationCouldNotOpenOrUpgrade)
{
    const QString folder = test::testRoot() + QStringLiteral("/picks/");
    const QString usersOnly = QStringLiteral("CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT)");
    // Both files are intact and hold a users table, so finding that table cannot be enough to
    // accept a file.
    test::makeDatabaseFile(folder + QStringLiteral("v0.db"), 0, usersOnly);
    test::makeDatabaseFile(folder + QStringLiteral("v5.db"), 5, usersOnly);

    LiveDatabase live;
    const QByteArray before = readAll(currentFile());
    for (const QString &name : {QStringLiteral("v0.db"), QStringLiteral("v5.db")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_THROW(BackupService(*live.db).restoreFrom(folder + name), StateError);
        EXPECT_EQ(live.db->state(), SqlDatabase::State::Open);
        EXPECT_EQ(live.db->users().select().size(), 1u);
        EXPECT_EQ(readAll(currentFile()), before);
        // The search covers the directory of the live database, and the closing star also catches
        // side files of such a copy, whose names add a suffix.
        EXPECT_EQ(QDir(test::documentsPath(QString())).entryList({QStringLiteral("*.restoring*")}, QDir::Files),
                  QStringList{})
            << "the refused copy is removed";
    }
}

TEST(BackupService, RestoreReplacesTheFileTheConnectionOpenedAndLeavesNoSideFiles)
{
    const QString backup = makeBackupHolding(QStringLiteral("bob"));
    const QString elsewhere = test::testRoot() + QStringLiteral("/elsewhere/live.db");
    auto db = AppDatabase::open({.locateFile = [elsewhere] { return elsewhere; }});
    db->execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    db->users().insert(test::userNamed(QStringLiteral("ann")));
    // Without a log file at this point, the later check for leftover side files would prove
    // nothing.
    ASSERT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("-wal")));

    BackupService(*db).restoreFrom(backup);

    EXPECT_FALSE(QFileInfo::exists(currentFile()));
    // SQLite pairs a "-wal" file with a database by name, so a log left from the old file could be
    // applied to the restored one. The listing comes before usernamesIn(), since opening a
    // database in write-ahead mode may itself create side files.
    EXPECT_EQ(QDir(QFileInfo(elsewhere).path()).entryList(QDir::Files), QStringList{QStringLiteral("live.db")});
    EXPECT_EQ(usernamesIn(elsewhere), QStringList{QStringLiteral("bob")});
}

TEST(BackupService, BackupAndRestoreCarryWritesStillInTheWriteAheadLog)
{
    auto db = AppDatabase::open();
    addMessages(*db, 0, 20);
    const QString backup = test::documentsPath(QStringLiteral("backup.db"));
    BackupService(*db).exportTo(backup);
    addMessages(*db, 20, 5); // not in the backup
    // The log has to exist when the restore begins, so that the five later messages could wrongly
    // survive in it.
    EXPECT_TRUE(QFile::exists(db->filePath() + QStringLiteral("-wal")));

    BackupService(*db).restoreFrom(backup);
    auto reopened = AppDatabase::open();
    // 20 and not 25: messages 0 to 19 were carried over from the log into the backup, and 20 to 24
    // went with the replaced database.
    EXPECT_EQ(reopened->chatMessages().select().size(), 20u);
    EXPECT_EQ(reopened->select({QStringLiteral("PRAGMA journal_mode"), {}, {}}).front().at(0).text(),
              QStringLiteral("wal"));
}
