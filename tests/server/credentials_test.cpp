// Password hashes, tokens and recovery codes.

#include "server/credentials.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Two hashes of one password have to differ and still both verify, so the salt must be read back
// from the stored text. The second argument is the number of rounds, which appears as the "3" in
// the prefix.
TEST(Credentials, PasswordHashIsSaltedAndVerifiesOnlyTheSamePassword)
{
    const QString password = QStringLiteral(" Pass wörd ");
    const QString first = server::hashPassword(password, 3);
    const QString second = server::hashPassword(password, 3);
    EXPECT_NE(first, second); // a fresh salt each time
    EXPECT_TRUE(first.startsWith(QStringLiteral("pbkdf2_sha256$3$")));
    // Sections count from 0: scheme, rounds, salt, hash. Section 2 is the salt, 16 bytes once
    // decoded.
    EXPECT_EQ(QByteArray::fromBase64(first.section(QLatin1Char('$'), 2, 2).toLatin1()).size(), 16);
    EXPECT_FALSE(first.contains(password));
    EXPECT_TRUE(server::verifyPassword(password, first));
    EXPECT_TRUE(server::verifyPassword(password, second));
    // Not trimmed, not folded.
    for (const QString &other : {QStringLiteral("Pass wörd"), QStringLiteral(" pass wörd "), QString()}) {
        EXPECT_FALSE(server::verifyPassword(other, first)) << other.toStdString();
    }
}

TEST(Credentials, MalformedStoredHashesMatchNothing)
{
    const QString good = server::hashPassword(QStringLiteral("pw"), 2);
    const QStringList parts = good.split(QLatin1Char('$'));
    // Each entry that reuses parts spoils one thing: the scheme, the rounds (zero, negative, or
    // too large for a 32-bit int), an empty salt, a hash that is not base64, or a fifth field. All
    // must give false for the right password.
    const QStringList damaged = {
        QString(),
        QStringLiteral("pw"),
        QStringLiteral("sha1$2$%1$%2").arg(parts[2], parts[3]),
        QStringLiteral("pbkdf2_sha256$0$%1$%2").arg(parts[2], parts[3]),
        QStringLiteral("pbkdf2_sha256$-2$%1$%2").arg(parts[2], parts[3]),
        QStringLiteral("pbkdf2_sha256$99999999999$%1$%2").arg(parts[2], parts[3]),
        QStringLiteral("pbkdf2_sha256$2$$%1").arg(parts[3]),
        QStringLiteral("pbkdf2_sha256$2$%1$not*base64").arg(parts[2]),
        good + QStringLiteral("$extra"),
    };
    for (const QString &hash : damaged) {
        EXPECT_FALSE(server::verifyPassword(QStringLiteral("pw"), hash)) << hash.toStdString();
    }
}

// 43 characters are what 32 bytes take in base64url without padding.
TEST(Credentials, TokensAndCodesHaveTheirShapesAndDoNotRepeat)
{
    QSet<QString> tokens;
    QSet<QString> codes;
    for (int i = 0; i < 200; ++i) {
        const QString token = server::newToken();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(token).hasMatch()) << token.toStdString();
        tokens.insert(token);
        const QString code = server::newRecoveryCode();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch()) << code.toStdString();
        codes.insert(code);
    }
    EXPECT_EQ(tokens.size(), 200);
    // Two of 200 codes drawn from a million can coincide by chance, so a few repeats are allowed;
    // tokens get no such leeway.
    EXPECT_GT(codes.size(), 190);
    // The well-known SHA-256 value of "abc" in lower-case hex, which pins the digest as plain and
    // unsalted.
    EXPECT_EQ(server::tokenDigest(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_TRUE(server::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abc")));
    EXPECT_FALSE(server::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abd")));
    // A matching beginning must not count as equal when the lengths differ.
    EXPECT_FALSE(server::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abcd")));
}

} // namespace
} // namespace corvida
