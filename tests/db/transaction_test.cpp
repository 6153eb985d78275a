#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvida;

namespace {

class TransactionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = AppDatabase::open();
        db->execute(QStringLiteral("SELECT 1")); // open before recording statements
        db->setStatementObserver([this](const QString &sql) {
            if (sql.contains(QStringLiteral("TRANSACTION")) || sql.contains(QStringLiteral("SAVEPOINT"))) {
                control << sql;
            }
        });
    }

    QStringList names()
    {
        QStringList result;
        for (const User &user : db->users().select({}, {db->users().col.id.asc()})) {
            result << user.username;
        }
        return result;
    }

    std::unique_ptr<AppDatabase> db;
    QStringList control;
};

} // namespace

TEST_F(TransactionTest, CommitsTheWorkAndReturnsItsResult)
{
    const qint64 id = db->transaction([&] {
        db->users().insert(test::userNamed(QStringLiteral("ann")));
        return db->users().insert(test::userNamed(QStringLiteral("bob")));
    });
    EXPECT_EQ(id, 2);
    EXPECT_EQ(names(), (QStringList{QStringLiteral("ann"), QStringLiteral("bob")}));
    EXPECT_EQ(control, (QStringList{QStringLiteral("BEGIN TRANSACTION"), QStringLiteral("COMMIT TRANSACTION")}));
    EXPECT_FALSE(db->inTransaction());
}

TEST_F(TransactionTest, FailedWorkRollsBackAndItsOwnErrorReachesTheCaller)
{
    try {
        db->transaction([&] {
            db->users().insert(test::userNamed(QStringLiteral("ann")));
            throw std::logic_error("work failed");
        });
        FAIL() << "the transaction swallowed the error";
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "work failed");
    }
    EXPECT_TRUE(names().isEmpty());
    EXPECT_EQ(control, (QStringList{QStringLiteral("BEGIN TRANSACTION"), QStringLiteral("ROLLBACK TRANSACTION")}));

    // An engine error inside the work is rolled back the same way.
    db->users().insert(test::userNamed(QStringLiteral("kim")));
    EXPECT_THROW(db->transaction([&] {
        db->users().insert(test::userNamed(QStringLiteral("lee")));
        db->users().insert(test::userNamed(QStringLiteral("kim"))); // UNIQUE (username)
    }),
                 DatabaseError);
    EXPECT_EQ(names(), QStringList{QStringLiteral("kim")});
}

TEST_F(TransactionTest, InnerTransactionIsASavepointRolledBackAlone)
{
    db->transaction([&] {
        db->users().insert(test::userNamed(QStringLiteral("outer-before")));
        try {
            db->transaction([&] {
                db->users().insert(test::userNamed(QStringLiteral("inner")));
                EXPECT_EQ(db->transactionDepth(), 2);
                throw std::runtime_error("inner failed");
            });
        } catch (const std::runtime_error &) {
        }
        db->transaction([&] { db->users().insert(test::userNamed(QStringLiteral("inner-kept"))); });
        db->users().insert(test::userNamed(QStringLiteral("outer-after")));
    });
    EXPECT_EQ(names(), (QStringList{QStringLiteral("outer-before"), QStringLiteral("inner-kept"),
                                    QStringLiteral("outer-after")}));
    EXPECT_EQ(control.first(), QStringLiteral("BEGIN TRANSACTION"));
    EXPECT_EQ(control.last(), QStringLiteral("COMMIT TRANSACTION"));
    EXPECT_TRUE(control.contains(QStringLiteral("ROLLBACK TO SAVEPOINT corvida_savepoint_1")));
}

TEST_F(TransactionTest, OuterFailureUndoesReleasedSavepointsToo)
{
    EXPECT_THROW(db->transaction([&] {
        db->transaction([&] { db->users().insert(test::userNamed(QStringLiteral("inner"))); });
        throw std::runtime_error("outer failed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(names().isEmpty());
}

TEST_F(TransactionTest, BatchWritesAllOrNothing)
{
    std::vector<UsersCompanion> rows{test::userNamed(QStringLiteral("a")), test::userNamed(QStringLiteral("b")),
                                     test::userNamed(QStringLiteral("a"))};
    EXPECT_THROW(db->users().insertAll(rows), DatabaseError);
    EXPECT_TRUE(names().isEmpty());
    rows.pop_back();
    db->users().insertAll(rows);
    EXPECT_EQ(names(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(TransactionTest, AfterTheEngineRollsBackOnAFullDiskNothingOfTheWorkCommits)
{
    db->execute(QStringLiteral("CREATE TABLE filler (data BLOB)"));
    const qint64 pages = db->select({QStringLiteral("PRAGMA page_count"), {}, {}}).front().integer(u"page_count");
    db->execute(QStringLiteral("PRAGMA max_page_count = %1").arg(pages + 2));

    QString innerError;
    QString laterError;
    QString commitError;
    try {
        db->transaction([&] {
            db->users().insert(test::userNamed(QStringLiteral("ann")));
            try {
                db->transaction([&] {
                    for (int i = 0; i < 100; ++i) {
                        db->execute(QStringLiteral("INSERT INTO filler VALUES (zeroblob(4000))"));
                    }
                });
            } catch (const DatabaseError &error) {
                innerError = error.message();
            }
            // The work goes on after its savepoint failed: with the whole
            // transaction gone, this would otherwise commit on its own.
            try {
                db->users().insert(test::userNamed(QStringLiteral("bob")));
            } catch (const DatabaseError &error) {
                laterError = error.message();
            }
        });
    } catch (const DatabaseError &error) {
        commitError = error.message();
    }
    const QString lost = QLatin1String(SqlDatabase::kTransactionLostMessage);
    EXPECT_FALSE(innerError.isEmpty());
    EXPECT_EQ(laterError, lost);
    EXPECT_EQ(commitError, lost);
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(names(), QStringList());

    // The next transaction starts clean.
    db->execute(QStringLiteral("PRAGMA max_page_count = 1000000"));
    db->transaction([&] { db->users().insert(test::userNamed(QStringLiteral("cy"))); });
    EXPECT_EQ(names(), QStringList{QStringLiteral("cy")});
}
