#include "common/time_format.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(IsoTime, UtcRoundTripKeepsMilliseconds)
{
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    const QString text = formatIsoUtc(time);
    EXPECT_EQ(text, QStringLiteral("2026-03-04T05:06:07.089Z"));
    const auto parsed = parseIso(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
}

TEST(IsoTime, ParsesOffsetsFractionsAndLocalForms)
{
    struct Case {
        const char *text;
        qint64 expectedMsUtc; // -1: not a date-time
    };
    const qint64 base = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).toMSecsSinceEpoch();
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", base},
        {"2026-01-02T03:04:05.123456Z", base + 123},
        {"2026-01-02T05:04:05+02:00", base},
        {"2026-01-02T01:04:05-0200", base},
        {"2026-01-02 03:04:05", base}, // local time, and tests run in UTC
        {"2026-01-02T03:04", base - 5000},
        {"2026-13-02T03:04:05Z", -1},
        {"yesterday", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        const auto parsed = parseIso(QString::fromLatin1(c.text));
        if (c.expectedMsUtc < 0) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.expectedMsUtc) << c.text;
        }
    }
}

TEST(IsoTime, LocalFormCarriesOffsetAndRoundTrips)
{
    const QDateTime time = QDateTime(QDate(2026, 7, 1), QTime(12, 0, 0, 5), Qt::OffsetFromUTC, 7200);
    const QString text = formatIsoLocal(time);
    EXPECT_EQ(text, QStringLiteral("2026-07-01T10:00:00.005+00:00")); // TZ=UTC in tests
    EXPECT_EQ(parseIso(text)->toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds(time)).toSecsSinceEpoch(), time.toSecsSinceEpoch());
}
