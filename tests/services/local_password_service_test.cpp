// Local password changes from the account settings, without the page.

#include "services/device/local_password_service.h"

#include "security/pin_hasher.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

class LocalPasswordServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    qint64 teacher = addUser(QStringLiteral("tess"), QStringLiteral("teacher"), QStringLiteral(" pw 7"));
    qint64 student = addUser(QStringLiteral("kim"), QStringLiteral("student"), QStringLiteral("old"));
    LocalPasswordService passwords{*db};

    qint64 addUser(const QString &name, const QString &role, const QString &password)
    {
        return db->createUser({.username = name, .pinHash = PinHasher::hash(password), .role = role});
    }
    QString hashOf(qint64 userId) { return db->getUserById(userId)->pinHash; }
};

TEST_F(LocalPasswordServiceTest, TheOwnPasswordChangesOnlyWithTheCurrentOneAsTyped)
{
    using Result = LocalPasswordService::Result;
    EXPECT_EQ(passwords.changeOwnPassword(teacher, QStringLiteral("pw 7"), QStringLiteral("new")), Result::WrongPassword);
    EXPECT_EQ(hashOf(teacher), PinHasher::hash(QStringLiteral(" pw 7")));
    EXPECT_EQ(passwords.changeOwnPassword(teacher + 100, QStringLiteral(" pw 7"), QStringLiteral("new")),
              Result::UnknownUser);
    EXPECT_EQ(passwords.changeOwnPassword(teacher, QStringLiteral(" pw 7"), QStringLiteral(" pear 9")),
              Result::Changed);
    EXPECT_EQ(hashOf(teacher), PinHasher::hash(QStringLiteral(" pear 9")));
    EXPECT_EQ(hashOf(student), PinHasher::hash(QStringLiteral("old")));
}

TEST_F(LocalPasswordServiceTest, AStudentsPasswordChangesOnlyWithTheTeachersPassword)
{
    using Result = LocalPasswordService::Result;
    EXPECT_EQ(passwords.changeStudentPassword(teacher, QStringLiteral("old"), student, QStringLiteral("new")),
              Result::WrongPassword);
    EXPECT_EQ(hashOf(student), PinHasher::hash(QStringLiteral("old")));
    EXPECT_EQ(passwords.changeStudentPassword(teacher, QStringLiteral(" pw 7"), student, QStringLiteral("new")),
              Result::Changed);
    EXPECT_EQ(hashOf(student), PinHasher::hash(QStringLiteral("new")));
    EXPECT_EQ(hashOf(teacher), PinHasher::hash(QStringLiteral(" pw 7")));
}

} // namespace
} // namespace corvida
