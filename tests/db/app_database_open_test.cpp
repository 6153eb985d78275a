#include "common/legacy_brand.h"
#include "db/app_database.h"
#include "db/db_path_provider.h"
#include "db/schema_upgrade.h"
#include "platform/standard_folders.h"

#include "db_test_util.h"
#include "support/old_schema_files.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

using namespace corvida;
using test::documentsPath;

namespace {

QString currentFile() { return documentsPath(QStringLiteral("corvida.db")); }
QString legacyFile() { return documentsPath(DbPathProvider::legacyDatabaseFileName()); }

QByteArray readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

TEST(DbPathProvider, LegacyNameIsTheBrandTokenWithDbSuffix)
{
    EXPECT_EQ(DbPathProvider::legacyDatabaseFileName(), buildLegacyDatabaseFileName());
    EXPECT_TRUE(DbPathProvider::legacyDatabaseFileName().endsWith(QStringLiteral(".db")));
}

TEST(DbPathProvider, ChoosesCurrentFileElseLegacyFileElseNewCurrentPath)
{
    struct Case {
        const char *name;
        bool current;
        bool legacy;
        bool expectLegacy;
    };
    const Case cases[] = {
        {"neither file", false, false, false},
        {"only the legacy file", false, true, true},
        {"both files", true, true, false},
        {"only the current file", true, false, false},
    };
    for (const Case &c : cases) {
        QFile::remove(currentFile());
        QFile::remove(legacyFile());
        if (c.current) {
            test::makeDatabaseFile(currentFile(), 31);
        }
        if (c.legacy) {
            test::makeDatabaseFile(legacyFile(), 31);
        }
        EXPECT_EQ(DbPathProvider::getDatabaseFile(), c.expectLegacy ? legacyFile() : currentFile()) << c.name;
    }
}

TEST(AppDatabaseOpen, NewFileGetsSeventeenTablesTheIndexesAndVersion31)
{
    auto db = AppDatabase::open();
    EXPECT_TRUE(db->users().select().empty());
    EXPECT_EQ(db->filePath(), currentFile());
    QStringList expected;
    for (SqlTableBase *table : db->allTables()) {
        expected << table->sqlName();
    }
    expected.sort();
    EXPECT_EQ(expected.size(), 17);
    EXPECT_EQ(test::schemaObjects(*db, QStringLiteral("table")), expected);
    EXPECT_EQ(test::schemaObjects(*db, QStringLiteral("index")),
              (QStringList{QStringLiteral("ix_chat_messages_session_id"), QStringLiteral("uq_users_remote_user_id")}));
    db.reset();
    EXPECT_EQ(test::userVersionOf(currentFile()), 31);
}

TEST(AppDatabaseOpen, LegacyFileIsUsedInPlaceAndNoCurrentFileAppears)
{
    test::makeDatabaseFile(legacyFile(), 31, QStringLiteral("CREATE TABLE marker (x INTEGER);"));
    auto db = AppDatabase::open();
    EXPECT_EQ(test::schemaObjects(*db, QStringLiteral("table")), QStringList{QStringLiteral("marker")});
    EXPECT_EQ(db->filePath(), legacyFile());
    EXPECT_FALSE(QFileInfo::exists(currentFile()));
}

TEST(AppDatabaseOpen, CurrentFileWinsAndTheLegacyFileIsLeftUntouched)
{
    {
        auto db = AppDatabase::open({.locateFile = currentFile});
        db->users().insert(test::userNamed(QStringLiteral("ann")));
    }
    test::makeDatabaseFile(legacyFile(), 31);
    const QByteArray legacyBytes = readAll(legacyFile());

    auto db = AppDatabase::open();
    EXPECT_EQ(db->users().select().size(), 1u);
    EXPECT_EQ(db->filePath(), currentFile());
    db.reset();
    EXPECT_EQ(readAll(legacyFile()), legacyBytes);
}

TEST(AppDatabaseOpen, MissingDocumentsFolderIsCreatedWithItsParents)
{
    StandardFolders::setOverrideRoot(test::testRoot() + QStringLiteral("/not/yet/there"));
    ASSERT_FALSE(QDir(StandardFolders::documents()).exists());
    auto db = AppDatabase::open();
    db->users().select();
    EXPECT_TRUE(QFileInfo(QDir(StandardFolders::documents()).filePath(QStringLiteral("corvida.db"))).isFile());
}

TEST(AppDatabaseOpen, OpenTouchesNoFileAndRunsNoSql)
{
    QDir(StandardFolders::documents()).removeRecursively();
    int statements = 0;
    auto db = AppDatabase::open();
    db->setStatementObserver([&](const QString &) { ++statements; });
    auto stream = db->users().watch(); // building a stream runs nothing either
    test::settle();
    EXPECT_EQ(statements, 0);
    EXPECT_FALSE(QDir(StandardFolders::documents()).exists());
    EXPECT_EQ(db->state(), SqlDatabase::State::Built);
}

TEST(AppDatabaseOpen, FailedOpeningFailsEveryLaterOperationWithTheSameError)
{
    QFile garbage(currentFile());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();

    auto db = AppDatabase::open();
    QString first;
    try {
        db->users().select();
        FAIL() << "opening a file that is not a database succeeded";
    } catch (const DatabaseError &error) {
        first = error.message();
    }
    EXPECT_TRUE(first.contains(QStringLiteral("not a database"))) << first.toStdString();
    EXPECT_EQ(db->state(), SqlDatabase::State::Failed);

    // Mending the file does not help: the opener does not run again.
    QFile::remove(currentFile());
    try {
        db->transaction([&] { db->chatMessages().deleteAll(); });
        FAIL() << "a later operation succeeded";
    } catch (const DatabaseError &error) {
        EXPECT_EQ(error.message(), first);
    }
    EXPECT_FALSE(QFileInfo::exists(currentFile()));
}

TEST(AppDatabaseOpen, NoDocumentsFolderFailsTheFirstOperationNotOpen)
{
    int locates = 0;
    auto db = AppDatabase::open({.locateFile = [&]() -> QString {
        ++locates;
        throw StateError(QStringLiteral("no documents folder"));
    }});
    EXPECT_EQ(locates, 0);
    EXPECT_THROW(db->users().select(), StateError);
    EXPECT_THROW(db->execute(QStringLiteral("SELECT 1")), StateError);
    EXPECT_EQ(locates, 1);
}

TEST(AppDatabaseOpen, VersionDecidesBetweenCreationNothingAndUpgrade)
{
    struct Case {
        int fileVersion; // -1: no file
        bool expectCreation;
        bool expectUpgrade;
    };
    const Case cases[] = {{-1, true, false}, {0, true, false}, {31, false, false}, {5, false, true}, {30, false, true},
                          {32, false, false}, {40, false, false}};
    for (const Case &c : cases) {
        QFile::remove(currentFile());
        if (c.fileVersion >= 0) {
            test::makeDatabaseFile(currentFile(), c.fileVersion, QStringLiteral("CREATE TABLE marker (x INTEGER);"));
        }
        std::vector<std::pair<int, int>> upgrades;
        auto db = AppDatabase::open({.upgrade = [&](AppDatabase &target, int from, int to) {
            upgrades.emplace_back(from, to);
            // The step may use the database while the opening runs.
            target.execute(QStringLiteral("CREATE TABLE upgraded (x INTEGER)"));
        }});
        const QStringList tables = test::schemaObjects(*db, QStringLiteral("table"));
        EXPECT_EQ(tables.contains(QStringLiteral("users")), c.expectCreation) << c.fileVersion;
        EXPECT_EQ(test::schemaObjects(*db, QStringLiteral("index")).contains(QStringLiteral("uq_users_remote_user_id")),
                  c.expectCreation);
        if (c.expectUpgrade) {
            EXPECT_EQ(upgrades, (std::vector<std::pair<int, int>>{{c.fileVersion, 31}}));
            EXPECT_TRUE(tables.contains(QStringLiteral("upgraded")));
        } else {
            EXPECT_TRUE(upgrades.empty()) << c.fileVersion;
        }
        db.reset();
        // Only a newer build's file keeps a version above 31.
        EXPECT_EQ(test::userVersionOf(currentFile()), c.fileVersion > 32 ? c.fileVersion : 31) << c.fileVersion;
    }
}

TEST(AppDatabaseOpen, EveryOpeningMakesSureOfTheSessionIndexAndNothingElse)
{
    // A file as the build before the index left it.
    test::makeOldSchemaFile(currentFile(), 31);
    QStringList seen;
    {
        auto db = AppDatabase::open();
        db->setStatementObserver([&](const QString &sql) { seen << sql; });
        db->execute(QStringLiteral("SELECT 1"));
        EXPECT_TRUE(test::schemaObjects(*db, QStringLiteral("index")).contains(QStringLiteral("ix_chat_messages_session_id")));
    }
    EXPECT_EQ(seen.mid(0, 6), (QStringList{QStringLiteral("PRAGMA user_version;"), QStringLiteral("BEGIN TRANSACTION"),
                                           QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                                          "name = 'chat_messages'"),
                                           QLatin1String(kChatMessagesSessionIdIndexStatement),
                                           QStringLiteral("COMMIT TRANSACTION"), QStringLiteral("SELECT 1")}));
    EXPECT_EQ(test::userVersionOf(currentFile()), 31);
}

TEST(AppDatabaseOpen, AFileAtThirtyTwoFromTheIndexBuildOpensAsThirtyOneWithItsData)
{
    test::makeOldSchemaFile(currentFile(), 31);
    {
        SQLite::Database file(currentFile().toStdString(), SQLite::OPEN_READWRITE);
        file.exec(kChatMessagesSessionIdIndexStatement);
        file.exec("INSERT INTO users (username, pin_hash, role) VALUES ('ann', 'h', 'student')");
        file.exec("INSERT INTO chat_messages (session_id, role, content) VALUES (7, 'user', 'hello')");
        file.exec("PRAGMA user_version = 32;");
    }
    {
        auto db = AppDatabase::open();
        ASSERT_EQ(db->users().select().size(), 1u);
        EXPECT_EQ(db->users().select().front().username, QStringLiteral("ann"));
        ASSERT_EQ(db->chatMessages().select().size(), 1u);
        EXPECT_EQ(db->chatMessages().select().front().content, QStringLiteral("hello"));
        EXPECT_TRUE(test::schemaObjects(*db, QStringLiteral("index")).contains(QStringLiteral("ix_chat_messages_session_id")));
    }
    EXPECT_EQ(test::userVersionOf(currentFile()), 31);
    auto again = AppDatabase::open();
    EXPECT_EQ(again->chatMessages().select().size(), 1u);
}

TEST(AppDatabaseOpen, NewerFilesAreOpenedAsTheyAreKeepingTheirVersion)
{
    test::makeDatabaseFile(currentFile(), 40, QStringLiteral("CREATE TABLE marker (x INTEGER);"));
    {
        auto db = AppDatabase::open();
        EXPECT_EQ(test::schemaObjects(*db, QStringLiteral("table")), QStringList{QStringLiteral("marker")});
    }
    EXPECT_EQ(test::userVersionOf(currentFile()), 40);
}

TEST(AppDatabaseOpen, ClosedDatabaseRefusesEveryOperationAndEndsItsStreams)
{
    auto db = AppDatabase::open();
    db->users().insert(test::userNamed(QStringLiteral("ann")));
    auto stream = db->users().watch();
    QObject context;
    int finished = 0;
    QObject::connect(stream.get(), &QueryStreamBase::finished, &context, [&] { ++finished; });
    stream->listen(&context, [](const std::vector<User> &) {});
    test::settle();

    db->close();
    EXPECT_EQ(db->state(), SqlDatabase::State::Closed);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(stream->isFinished());
    try {
        db->users().select();
        FAIL() << "a closed database answered";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The database is closed."));
    }
    EXPECT_THROW(db->transaction([] {}), StateError);
}
