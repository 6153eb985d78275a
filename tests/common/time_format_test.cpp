/*
 * Checks the conversions between date-times and ISO text in both directions: strict parsing,
 * lenient parsing, and formatting from a QDateTime or from microseconds since the epoch. The
 * parsing tests run tables of text against expected UTC milliseconds, while the formatting tests
 * compare exact strings or Qt's own output. Text without an offset is read as local time, so those
 * expected values hold only when the process runs with TZ=UTC.
 */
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
    // The rows with offsets name this same instant: 05:04:05 at +02:00 and 01:04:05 at -0200 are
    // both 03:04:05 UTC. Without seconds the time is 03:04:00, hence 5000 ms less, and of .123456
    // a QDateTime can hold only 123 ms.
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
    // 12:00 at +02:00 is 10:00 UTC. The text carries the offset of the local zone, not the one the
    // input had.
    const QDateTime time = QDateTime(QDate(2026, 7, 1), QTime(12, 0, 0, 5), Qt::OffsetFromUTC, 7200);
    const QString text = formatIsoLocal(time);
    EXPECT_EQ(text, QStringLiteral("2026-07-01T10:00:00.005+00:00")); // TZ=UTC in tests
    EXPECT_EQ(parseIso(text)->toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
    // Compared in whole seconds, so the 5 ms do not count here.
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds(time)).toSecsSinceEpoch(), time.toSecsSinceEpoch());
}

TEST(IsoTime, SyncTimestampAddsMicrosecondsOnlyWhenNotZero)
{
    const qint64 base = QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC).toMSecsSinceEpoch() * 1000;
    struct Case {
        qint64 micros;
        const char *utc;
        const char *local; // tests run with TZ=UTC
    };
    // Six digits appear only if something is left below the millisecond: 123000 gives .123, but 7
    // gives .000007. For -1 the split must round down, to second -1 plus 999999 microseconds;
    // plain C++ division rounds toward zero and would land in 1970.
    const Case cases[] = {
        {base, "2025-03-01T08:30:00.000Z", "2025-03-01T08:30:00.000"},
        {base + 123456, "2025-03-01T08:30:00.123456Z", "2025-03-01T08:30:00.123456"},
        {base + 123000, "2025-03-01T08:30:00.123Z", "2025-03-01T08:30:00.123"},
        {base + 7, "2025-03-01T08:30:00.000007Z", "2025-03-01T08:30:00.000007"},
        {-1, "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatUtcTimestamp(c.micros), QString::fromLatin1(c.utc)) << c.micros;
        EXPECT_EQ(formatLocalLogTimestamp(c.micros), QString::fromLatin1(c.local)) << c.micros;
    }
    const QDateTime withOffset(QDate(2025, 3, 1), QTime(10, 30, 0, 250), Qt::OffsetFromUTC, 7200);
    EXPECT_EQ(formatUtcTimestamp(withOffset), QStringLiteral("2025-03-01T08:30:00.250Z"));
}

TEST(IsoTime, SyncTimestampWritesEveryYearAsQtDoes)
{
    const auto qtForm = [](qint64 millis) {
        return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + QLatin1Char('Z');
    };
    // The first two edges also bound the loop below, so they must stay first. The others try a
    // negative year, a five-digit year, a leap day, the day after February in 1900 (not a leap
    // year) and the last millisecond before the epoch.
    const QDateTime edges[] = {
        QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC),           QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
        QDateTime(QDate(-1, 12, 31), QTime(23, 59), Qt::UTC),      QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC),      QDateTime(QDate(1900, 3, 1), QTime(0, 0, 0, 1), Qt::UTC),
        QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
    };
    for (const QDateTime &edge : edges) {
        const qint64 millis = edge.toMSecsSinceEpoch();
        EXPECT_EQ(formatUtcTimestamp(millis * 1000), qtForm(millis)) << millis;
    }
    // Spread over the years 1 to 9999.
    const qint64 first = edges[0].toMSecsSinceEpoch();
    const qint64 last = edges[1].toMSecsSinceEpoch();
    // Each step is about ten years, which makes close to a thousand samples. ASSERT stops at the
    // first difference instead of reporting hundreds.
    for (qint64 millis = first; millis < last; millis += (last - first) / 997 + 12345) {
        ASSERT_EQ(formatUtcTimestamp(millis * 1000), qtForm(millis)) << millis;
    }
}

TEST(IsoTime, LenientReaderTakesSignedYearsCompactFormsAndCommaFractions)
{
    struct Case {
        const char *text;
        qint64 expectedMsUtc; // -1: not a date-time
    };
    const qint64 base = QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC).toMSecsSinceEpoch();
    // Parts left out count as zero: T08 is 08:00, 30 minutes before base, and +02 means +02:00.
    const Case cases[] = {
        {"2025-03-01T08:30:00Z", base},
        {"20250301T083000Z", base},
        {"+002025-03-01T08:30:00z", base},
        {"2025-03-01 08:30:00,5 Z", base + 500},
        {"2025-03-01T10:30+02", base},
        {"2025-03-01T0630-0200", base},
        {"2025-03-01T08", base - 30 * 60 * 1000},
        {"2025-03-01", base - (8 * 60 + 30) * 60 * 1000}, // local midnight, TZ=UTC
        {"  2025-03-01T08:30:00.123456Z  ", base + 123},
        {"2025-02-30T08:30:00Z", -1},
        {"2025-03-01T25:00:00Z", -1},
        {"2025-03-01T08:30:00+24:00", -1},
        {"25-03-01", -1},
        {"yesterday", -1},
    };
    for (const Case &c : cases) {
        const auto parsed = parseIsoLenient(QString::fromLatin1(c.text));
        if (c.expectedMsUtc < 0) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.expectedMsUtc) << c.text;
        }
    }
    // Kept out of the table because its milliseconds are negative, which the table takes as a
    // rejection. The year number goes into QDate unchanged.
    const auto ancient = parseIsoLenient(QStringLiteral("-000044-03-15T12:00:00Z"));
    ASSERT_TRUE(ancient.has_value());
    EXPECT_EQ(ancient->date(), QDate(-44, 3, 15));
}
