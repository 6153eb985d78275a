/*
 * Holds the display texts and the request building for study mode. A request takes its zone name
 * and offset from the student's preferred device, and a one-time request then uses that same
 * offset to turn the picked wall-clock times into UTC text. Weekly requests keep local minutes of
 * the day and are not converted. The functions work on their arguments alone and take the current
 * time as a parameter where they need it.
 */
#include "services/client/study_mode_rules.h"

#include <QStringList>

namespace corvida {

namespace {

constexpr qint64 kOneDaySeconds = 86'400;
// 365 days of 86,400 seconds, so a span containing a leap day ends one date short of the same date
// next year.
constexpr qint64 kOneYearSeconds = 31'536'000;

QString onOff(bool value)
{
    return value ? QStringLiteral("on") : QStringLiteral("off");
}

// The zone name and offset of the device a schedule is made for ("" and 0
// without one).
void takeZoneSnapshot(const TeacherStudentDeviceSummary &student, StudyModeScheduleRequest &request)
{
    // An offline device serves as well if none is online. The name is copied untrimmed, unlike in
    // timeZoneLabel.
    if (const std::optional<TeacherStudentDevice> device = preferredDevice(student)) {
        request.timezoneNameSnapshot = device->timezoneName;
        request.timezoneOffsetSnapshotMinutes = int(device->timezoneOffsetMinutes);
    }
}

} // namespace

QString offsetLabel(qint64 offsetMinutes)
{
    // In unsigned arithmetic, so even the most negative offset has a size.
    const quint64 magnitude = offsetMinutes < 0 ? 0 - quint64(offsetMinutes) : quint64(offsetMinutes);
    const QLatin1Char zero('0');
    // The sign is written apart from the digits, so it survives when the hours are 0: -30 gives
    // "-00:30". Likewise -330 gives 330 / 60 = 5 and 330 % 60 = 30, so "-05:30"; an offset of 0
    // gives "+00:00".
    return (offsetMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QStringLiteral("%1:%2").arg(magnitude / 60, 2, 10, zero).arg(magnitude % 60, 2, 10, zero);
}

QString timeZoneLabel(const QString &timezoneName, qint64 offsetMinutes)
{
    const QString zone = timezoneName.trimmed();
    // A name wins and hides the offset; a name of blanks counts as none, so with 120 minutes the
    // label is "UTC+02:00".
    return zone.isEmpty() ? QStringLiteral("UTC") + offsetLabel(offsetMinutes) : zone;
}

QString lastSeenLabel(const QString &lastSeenAt)
{
    const QString seen = lastSeenAt.trimmed();
    return seen.isEmpty() ? QStringLiteral("Never seen") : seen;
}

QString studyModeDeviceDetails(const TeacherStudentDevice &device)
{
    QString line = device.platform + QStringLiteral(" • ") +
                   timeZoneLabel(device.timezoneName, device.timezoneOffsetMinutes) + QStringLiteral(" • current=") +
                   onOff(device.currentStudyModeEnabled) + QStringLiteral(" • effective=") +
                   onOff(device.effectiveStudyModeEnabled);
    // Without this test a device under no schedule would end in a bare separator. With platform
    // "linux", no zone name, offset 60, current on and effective off, the line is "linux •
    // UTC+01:00 • current=on • effective=off".
    if (!device.effectiveScheduleLabel.isEmpty()) {
        line += QStringLiteral(" • ") + device.effectiveScheduleLabel;
    }
    return line;
}

std::optional<QString> manualOverrideLine(std::optional<bool> override)
{
    // Tests whether an override exists, not its value: an override of false still gives "Manual
    // override: off".
    if (!override) {
        return std::nullopt;
    }
    return QStringLiteral("Manual override: ") + onOff(*override);
}

std::optional<TeacherStudentDevice> preferredDevice(const TeacherStudentDeviceSummary &student)
{
    // List order decides between several online devices: with A offline and B and C online, B is
    // returned. If none is online the first device is used, and an empty list gives none.
    for (const TeacherStudentDevice &device : student.devices) {
        if (device.online) {
            return device;
        }
    }
    if (student.devices.empty()) {
        return std::nullopt;
    }
    return student.devices.front();
}

// Labels the wall-clock time as UTC and then takes the offset away, so the zone of the computer
// running this plays no part. With offset 120, 00:30 on the 10th becomes 22:30 on the 9th.
QDateTime studentLocalToUtc(QDate date, QTime time, qint64 offsetMinutes)
{
    // Seconds are not picked: the minute is the finest step.
    return QDateTime(date, QTime(time.hour(), time.minute()), Qt::UTC).addSecs(-offsetMinutes * 60);
}

QString scheduleInstantText(const QDateTime &utc)
{
    // The quoted T and Z are literal text, so the conversion to UTC must come first; otherwise a
    // local time would be marked Z. Half past ten in the evening UTC ends in "T22:30:00.000Z".
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString weekdayName(int weekday)
{
    static const QStringList names = {QStringLiteral("Monday"),   QStringLiteral("Tuesday"), QStringLiteral("Wednesday"),
                                      QStringLiteral("Thursday"), QStringLiteral("Friday"),  QStringLiteral("Saturday"),
                                      QStringLiteral("Sunday")};
    // Weekday 1 is index 0. The range test keeps the index within the list and gives "" for 0, the
    // value a one-time request leaves in localWeekday.
    return weekday >= 1 && weekday <= 7 ? names[weekday - 1] : QString();
}

DateRange oneTimeStartDates(const QDateTime &now)
{
    // Beginning a day early allows for a student whose local date is still behind the date of now.
    return {now.addSecs(-kOneDaySeconds).date(), now.addSecs(kOneYearSeconds).date()};
}

DateRange oneTimeEndDates(QDate startDate, const QDateTime &now)
{
    // Starting at the chosen start date rules out an earlier end date; the last date is the same
    // as for the start.
    return {startDate, now.addSecs(kOneYearSeconds).date()};
}

StudyModeScheduleRequest weeklyScheduleRequest(const TeacherStudentDeviceSummary &student, bool enabled, int weekday,
                                               QTime start, QTime end)
{
    StudyModeScheduleRequest request;
    request.studentUserId = student.studentUserId;
    request.mode = QStringLiteral("weekly");
    request.enabled = enabled;
    request.localWeekday = weekday;
    // Minutes since midnight, with seconds dropped. The end is stored as given even when it is
    // smaller: 22:00 to 06:00 gives 1320 and 360.
    request.localStartMinuteOfDay = start.hour() * 60 + start.minute();
    request.localEndMinuteOfDay = end.hour() * 60 + end.minute();
    takeZoneSnapshot(student, request);
    return request;
}

StudyModeScheduleRequest oneTimeScheduleRequest(const TeacherStudentDeviceSummary &student, bool enabled,
                                                QDateTime start, QDateTime end)
{
    StudyModeScheduleRequest request;
    request.studentUserId = student.studentUserId;
    request.mode = QStringLiteral("one_time");
    request.enabled = enabled;
    // Must run before the offset is read below; otherwise the offset would still be 0 and the
    // picked times would be sent as if they were UTC.
    takeZoneSnapshot(student, request);
    const qint64 offset = request.timezoneOffsetSnapshotMinutes;
    // Date and time are taken apart, so a zone carried by start or end itself is ignored; their
    // digits count as the student's wall clock. For a student without devices the offset is 0 and
    // the digits go out unchanged.
    request.startAtUtc = scheduleInstantText(studentLocalToUtc(start.date(), start.time(), offset));
    request.endAtUtc = scheduleInstantText(studentLocalToUtc(end.date(), end.time(), offset));
    return request;
}

} // namespace corvida
