// The study-mode pages' rules without a window: device lines, the device a
// schedule is made for, the wall clock converted to UTC and the one-time
// date range.

#include "services/client/study_mode_rules.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Fixes the platform to linux, which is why the expected detail lines begin with that word. Zone
// and offset default to "nothing reported" and UTC, so a test names them only where they matter.
TeacherStudentDevice studentDevice(const QString &name, bool online, const QString &zone = {}, qint64 offset = 0)
{
    TeacherStudentDevice d;
    d.deviceName = name;
    d.platform = QStringLiteral("linux");
    d.online = online;
    d.timezoneName = zone;
    d.timezoneOffsetMinutes = offset;
    return d;
}

TEST(StudyModeRules, ZoneLabelsUseTheNameElseUtcAndASignedPaddedOffset)
{
    // The hours and minutes must come from the absolute value, with the sign put in front: 210 is
    // 3 * 60 + 30, so -210 reads -03:30, while plain division would leave a second minus on the
    // minutes. Zero takes a plus.
    const std::pair<qint64, QString> offsets[] = {
        {480, QStringLiteral("UTC+08:00")}, {-210, QStringLiteral("UTC-03:30")}, {0, QStringLiteral("UTC+00:00")},
        {330, QStringLiteral("UTC+05:30")}, {-60, QStringLiteral("UTC-01:00")},
    };
    for (const auto &[minutes, label] : offsets) {
        EXPECT_EQ(timeZoneLabel(QString(), minutes), label) << minutes;
        // A name made only of spaces counts as no name and falls back to the offset.
        EXPECT_EQ(timeZoneLabel(QStringLiteral("  "), minutes), label) << minutes;
    }
    EXPECT_EQ(timeZoneLabel(QStringLiteral("Asia/Shanghai"), 480), QStringLiteral("Asia/Shanghai"));
}

TEST(StudyModeRules, DeviceLinesSayWhatTheServerReported)
{
    TeacherStudentDevice d = studentDevice(QStringLiteral("Desk"), true, QString(), 330);
    d.currentStudyModeEnabled = true;
    // The flag in force stays off although the device's own flag is on, so the two are reported
    // separately. Without a schedule label the line ends there, with no dangling separator.
    EXPECT_EQ(studyModeDeviceDetails(d), QStringLiteral("linux • UTC+05:30 • current=on • effective=off"));
    d.effectiveStudyModeEnabled = true;
    d.effectiveScheduleLabel = QStringLiteral("Mon 08:00-09:00");
    EXPECT_EQ(studyModeDeviceDetails(d),
              QStringLiteral("linux • UTC+05:30 • current=on • effective=on • Mon 08:00-09:00"));

    EXPECT_EQ(lastSeenLabel(QString()), QStringLiteral("Never seen"));
    EXPECT_EQ(lastSeenLabel(QStringLiteral("   ")), QStringLiteral("Never seen"));
    // The time is trimmed but otherwise shown as received, without conversion to a local zone.
    EXPECT_EQ(lastSeenLabel(QStringLiteral(" 2025-03-10T08:00:00Z ")), QStringLiteral("2025-03-10T08:00:00Z"));

    EXPECT_EQ(manualOverrideLine(std::nullopt), std::nullopt);
    EXPECT_EQ(manualOverrideLine(true), QStringLiteral("Manual override: on"));
    // A stored false is an override and gets its own line; only an absent value yields none, so
    // callers must test for presence and not for truth.
    EXPECT_EQ(manualOverrideLine(false), QStringLiteral("Manual override: off"));
}

TEST(StudyModeRules, ThePreferredDeviceIsTheFirstOnlineOneElseTheFirst)
{
    TeacherStudentDeviceSummary student;
    // Without devices there is nothing to dereference, so callers have to check the result first.
    EXPECT_EQ(preferredDevice(student), std::nullopt);
    student.devices = {studentDevice(QStringLiteral("Old"), false), studentDevice(QStringLiteral("Laptop"), true),
                       studentDevice(QStringLiteral("Tablet"), true)};
    // List order decides between the two online devices; the offline one in front is passed over.
    EXPECT_EQ(preferredDevice(student)->deviceName, QStringLiteral("Laptop"));
    student.devices = {studentDevice(QStringLiteral("Old"), false), studentDevice(QStringLiteral("Older"), false)};
    EXPECT_EQ(preferredDevice(student)->deviceName, QStringLiteral("Old"));
}

TEST(StudyModeRules, OneTimeTimesAreTheStudentsWallClockSentInUtcWithTheOffset)
{
    struct Case {
        // Minutes ahead of UTC, so UTC is the picked time minus the offset: 08:00 less 480 minutes
        // is 00:00, and 08:00 less -300 minutes is 13:00.
        qint64 offset;
        QTime picked;
        QString utc;
    };
    const Case cases[] = {
        {480, QTime(8, 0), QStringLiteral("2025-03-10T00:00:00.000Z")},
        {-300, QTime(8, 0), QStringLiteral("2025-03-10T13:00:00.000Z")},
        {0, QTime(8, 0), QStringLiteral("2025-03-10T08:00:00.000Z")},
        // Across midnight, and seconds of the starting time are not sent.
        {480, QTime(5, 30, 42), QStringLiteral("2025-03-09T21:30:00.000Z")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scheduleInstantText(studentLocalToUtc(QDate(2025, 3, 10), c.picked, c.offset)), c.utc) << c.offset;
    }

    TeacherStudentDeviceSummary student;
    student.studentUserId = 7;
    // The offline device comes first with a different offset, so a request built from the wrong
    // one would start at 13:00Z and not at 00:00Z.
    student.devices = {studentDevice(QStringLiteral("Offline"), false, QStringLiteral("America/New_York"), -300),
                       studentDevice(QStringLiteral("Online"), true, QStringLiteral("Asia/Shanghai"), 480)};
    const StudyModeScheduleRequest request =
        oneTimeScheduleRequest(student, false, QDateTime(QDate(2025, 3, 10), QTime(8, 0)),
                               QDateTime(QDate(2025, 3, 10), QTime(9, 15)));
    EXPECT_EQ(request.studentUserId, 7);
    EXPECT_EQ(request.mode, QStringLiteral("one_time"));
    EXPECT_FALSE(request.enabled);
    EXPECT_EQ(request.timezoneNameSnapshot, QStringLiteral("Asia/Shanghai"));
    EXPECT_EQ(request.timezoneOffsetSnapshotMinutes, 480);
    EXPECT_EQ(request.startAtUtc, QStringLiteral("2025-03-10T00:00:00.000Z"));
    EXPECT_EQ(request.endAtUtc, QStringLiteral("2025-03-10T01:15:00.000Z"));
    // Zero lies outside the weekday numbers 1 to 7, so a one-time request carries no weekday.
    EXPECT_EQ(request.localWeekday, 0);

    // Without a device the times are taken as UTC.
    student.devices.clear();
    const StudyModeScheduleRequest bare = oneTimeScheduleRequest(
        student, true, QDateTime(QDate(2025, 3, 10), QTime(8, 0)), QDateTime(QDate(2025, 3, 11), QTime(8, 0)));
    EXPECT_EQ(bare.timezoneNameSnapshot, QString());
    EXPECT_EQ(bare.timezoneOffsetSnapshotMinutes, 0);
    EXPECT_EQ(bare.startAtUtc, QStringLiteral("2025-03-10T08:00:00.000Z"));
}

TEST(StudyModeRules, WeeklyTimesAreMinutesOfTheStudentsDayAsPicked)
{
    TeacherStudentDeviceSummary student;
    student.studentUserId = 7;
    student.devices = {studentDevice(QStringLiteral("Desk"), false, QStringLiteral("Asia/Kolkata"), 330)};
    // The end is earlier than the start, a window that runs past midnight. Both times are passed
    // on as picked, neither swapped nor refused.
    const StudyModeScheduleRequest request = weeklyScheduleRequest(student, true, 3, QTime(22, 0), QTime(6, 0));
    EXPECT_EQ(request.mode, QStringLiteral("weekly"));
    EXPECT_TRUE(request.enabled);
    EXPECT_EQ(request.localWeekday, 3);
    // 22 * 60 is 1320 and 6 * 60 is 360. The 330-minute offset is not subtracted here, unlike in
    // one-time requests; it only travels along as the snapshot.
    EXPECT_EQ(request.localStartMinuteOfDay, 1320);
    EXPECT_EQ(request.localEndMinuteOfDay, 360);
    EXPECT_EQ(request.timezoneNameSnapshot, QStringLiteral("Asia/Kolkata"));
    EXPECT_EQ(request.timezoneOffsetSnapshotMinutes, 330);
    EXPECT_EQ(request.startAtUtc, QString());
    EXPECT_EQ(request.endAtUtc, QString());
    EXPECT_EQ(weekdayName(1), QStringLiteral("Monday"));
    EXPECT_EQ(weekdayName(7), QStringLiteral("Sunday"));
}

TEST(StudyModeRules, OneTimeDatesRunFromYesterdayToAYearAhead)
{
    // The moment is passed in, so the bounds don't depend on the day the test runs. At 14:30 the
    // whole of yesterday is still allowed, since the lower bound is a date.
    const QDateTime now(QDate(2025, 3, 10), QTime(14, 30));
    const DateRange starts = oneTimeStartDates(now);
    EXPECT_TRUE(starts.contains(QDate(2025, 3, 9)));
    EXPECT_FALSE(starts.contains(QDate(2025, 3, 8)));
    // 365 days of seconds: 10 March 2026 is the last day, the 11th is refused.
    EXPECT_TRUE(starts.contains(QDate(2026, 3, 10)));
    EXPECT_FALSE(starts.contains(QDate(2026, 3, 11)));
    // The first end date follows the chosen start, 1 April, but the last one is still counted from
    // now. A later start therefore shortens the range and does not push its end out.
    const DateRange ends = oneTimeEndDates(QDate(2025, 4, 1), now);
    EXPECT_FALSE(ends.contains(QDate(2025, 3, 31)));
    EXPECT_TRUE(ends.contains(QDate(2025, 4, 1)));
    EXPECT_EQ(ends.last, starts.last);
}

} // namespace
} // namespace corvida
