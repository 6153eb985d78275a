/*
 * Compares the PIN digest with two fixed SHA-256 results, then with OpenSSL's SHA256 over the same
 * UTF-8 bytes, so that a change of encoding, letter case or trimming shows up.
 */
#include "security/pin_hasher.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

using namespace corvida;

TEST(PinHasher, HashIsLowerCaseHexSha256OfUtf8)
{
    EXPECT_EQ(PinHasher::hash(QString()), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(PinHasher::hash(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // Non-ASCII text is hashed as UTF-8, and a blank is part of the text.
    for (const QString &text : {QStringLiteral("密码 ü"), QStringLiteral(" 1234"), QStringLiteral("1234")}) {
        // The byte count goes to OpenSSL, not the character count: "密码 ü" has 4 characters but 3 +
        // 3 + 1 + 2 = 9 bytes.
        const QByteArray utf8 = text.toUtf8();
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char *>(utf8.constData()), static_cast<size_t>(utf8.size()), digest);
        const QString expected =
            QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
        const QString hash = PinHasher::hash(text);
        EXPECT_EQ(hash, expected) << text.toStdString();
        EXPECT_EQ(hash.size(), 64);
        EXPECT_EQ(hash, hash.toLower());
    }
}
