/*
 * Checks that encodeUtf8 fills a std::string with the bytes QString::toUtf8 gives, also for
 * unpaired surrogates.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvida;

TEST(EncodeUtf8, GivesTheSameBytesAsQStringToUtf8)
{
    const QChar high(0xD83D);
    const QChar low(0xDE00);
    // The escapes sit on the length borders: U+07FF is the last two-byte character, U+0800 the
    // first of three bytes.
    const QString cases[] = {
        QString(),
        QStringLiteral("plain ascii"),
        QStringLiteral("caf\u00e9 \u00fc\u07ff"),
        QStringLiteral("\u0800\u6570\uffff\ufeff"),
        QStringLiteral("smile \U0001F600 and \U0010FFFF"),
        QStringLiteral("lone high ") + high,
        QStringLiteral("lone high ") + high + QStringLiteral("x"),
        low + QStringLiteral(" lone low"),
        QString(low) + high,
        QStringLiteral("nul") + QChar(0) + QStringLiteral("inside"),
    };
    // Reused for every case, so each call must replace what the last one left.
    std::string buffer = "left over from an earlier, longer value";
    for (const QString &text : cases) {
        encodeUtf8(text, buffer);
        const QByteArray expected = text.toUtf8();
        EXPECT_EQ(buffer, std::string(expected.constData(), std::size_t(expected.size()))) << expected.toHex().constData();
    }
}
