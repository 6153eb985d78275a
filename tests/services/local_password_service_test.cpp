// Local password changes from the account settings, without the page.

#include "services/device/local_password_service.h"

#include "security/password_hash.h"
#include "security/pin_hasher.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

using Match = PasswordHash::Match;

class LocalPasswordServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    qint64 teacher =
        addUser(QStringLiteral("tess"), QStringLiteral("teacher"), PasswordHash::hash(QStringLiteral(" pw 7")));
    qint64 student =
        addUser(QStringLiteral("kim"), QStringLiteral("student"), PasswordHash::hash(QStringLiteral("old")));
    LocalPasswordService passwords{*db};

    qint64 addUser(const QString &name, const QString &role, const QString &hash)
    {
        return db->createUser({.username = name, .pinHash = hash, .role = role});
    }
    QString hashOf(qint64 userId) { return db->getUserById(userId)->pinHash; }
    Match matchOf(qint64 userId, const QString &password) { return PasswordHash::verify(password, hashOf(userId)); }
};

TEST(PasswordHashTest, TheStoredFormIsSaltedSlowAndCarriesItsParameters)
{
    const QString first = PasswordHash::hash(QStringLiteral("secret"));
    const QStringList parts = first.split(QLatin1Char('$'));
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[0], "pbkdf2_sha256");
    EXPECT_EQ(parts[1], QString::number(PasswordHash::kIterations));
    EXPECT_EQ(QByteArray::fromBase64(parts[2].toLatin1()).size(), 16);
    EXPECT_EQ(QByteArray::fromBase64(parts[3].toLatin1()).size(), 32);
    // A fresh salt each time: equal passwords do not show as equal rows.
    EXPECT_NE(PasswordHash::hash(QStringLiteral("secret")), first);
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("secret"), first), Match::Yes);
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("Secret"), first), Match::No);
    // The count is read from the text, so a row written with another one still checks.
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("x"), PasswordHash::hash(QStringLiteral("x"), 1000)), Match::Yes);

    const QString legacy = PinHasher::hash(QStringLiteral("secret"));
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("secret"), legacy), Match::YesLegacy);
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("other"), legacy), Match::No);
    for (const QString &damaged :
         {QString(), QStringLiteral("h"), legacy.toUpper(), QStringLiteral("pbkdf2_sha256$0$AAAA$AAAA"),
          QStringLiteral("pbkdf2_sha256$99999999$AAAA$AAAA"), QStringLiteral("pbkdf2_sha256$1000$$AAAA"),
          QStringLiteral("md5$1000$AAAA$AAAA"), first + QStringLiteral("$x")}) {
        EXPECT_EQ(PasswordHash::verify(QStringLiteral("secret"), damaged), Match::No) << damaged.toStdString();
    }
}

TEST_F(LocalPasswordServiceTest, TheOwnPasswordChangesOnlyWithTheCurrentOneAsTyped)
{
    using Result = LocalPasswordService::Result;
    const QString before = hashOf(teacher);
    EXPECT_EQ(test::run(passwords.changeOwnPassword(teacher, QStringLiteral("pw 7"), QStringLiteral("new"))), Result::WrongPassword);
    EXPECT_EQ(hashOf(teacher), before);
    EXPECT_EQ(test::run(passwords.changeOwnPassword(teacher + 100, QStringLiteral(" pw 7"), QStringLiteral("new"))),
              Result::UnknownUser);
    EXPECT_EQ(test::run(passwords.changeOwnPassword(teacher, QStringLiteral(" pw 7"), QStringLiteral(" pear 9"))),
              Result::Changed);
    EXPECT_EQ(matchOf(teacher, QStringLiteral(" pear 9")), Match::Yes);
    EXPECT_EQ(matchOf(student, QStringLiteral("old")), Match::Yes);
}

TEST_F(LocalPasswordServiceTest, AStudentsPasswordChangesOnlyWithTheTeachersPassword)
{
    using Result = LocalPasswordService::Result;
    EXPECT_EQ(test::run(passwords.changeStudentPassword(teacher, QStringLiteral("old"), student, QStringLiteral("new"))),
              Result::WrongPassword);
    EXPECT_EQ(matchOf(student, QStringLiteral("old")), Match::Yes);
    const QString teacherHash = hashOf(teacher);
    EXPECT_EQ(test::run(passwords.changeStudentPassword(teacher, QStringLiteral(" pw 7"), student, QStringLiteral("new"))),
              Result::Changed);
    EXPECT_EQ(matchOf(student, QStringLiteral("new")), Match::Yes);
    EXPECT_EQ(hashOf(teacher), teacherHash);
}

TEST_F(LocalPasswordServiceTest, ALegacyUnsaltedHashIsAcceptedOnceAndReplaced)
{
    using Result = LocalPasswordService::Result;
    const qint64 legacy =
        addUser(QStringLiteral("lee"), QStringLiteral("teacher"), PinHasher::hash(QStringLiteral("pw")));
    EXPECT_EQ(test::run(passwords.changeStudentPassword(legacy, QStringLiteral("wrong"), student, QStringLiteral("new"))),
              Result::WrongPassword);
    EXPECT_EQ(hashOf(legacy), PinHasher::hash(QStringLiteral("pw")));
    // Confirming with it works, and the row keeps the salted form from then on.
    EXPECT_EQ(test::run(passwords.changeStudentPassword(legacy, QStringLiteral("pw"), student, QStringLiteral("new"))),
              Result::Changed);
    EXPECT_EQ(matchOf(legacy, QStringLiteral("pw")), Match::Yes);
    EXPECT_EQ(matchOf(student, QStringLiteral("new")), Match::Yes);
}

} // namespace
} // namespace corvida
