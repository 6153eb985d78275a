#pragma once

// What the teacher's study-mode pages show of the server's answers and how
// they turn the teacher's picks into schedules: the device lines, the
// device a schedule is made for, the student's wall clock converted to UTC
// and the dates a one-time schedule may use.

#include "services/client/study_mode_records.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>

namespace corvida {

// "+HH:MM" / "-HH:MM" of an offset from UTC in minutes; the hours have at
// least two digits.
QString offsetLabel(qint64 offsetMinutes);

// The zone's name trimmed, else "UTC" and the offset label.
QString timeZoneLabel(const QString &timezoneName, qint64 offsetMinutes);

// The server's last-seen text trimmed, "Never seen" when blank.
QString lastSeenLabel(const QString &lastSeenAt);

// A device's second line: platform • zone • current=on|off •
// effective=on|off, then • the schedule's label when there is one.
QString studyModeDeviceDetails(const TeacherStudentDevice &device);

// "Manual override: on" / "...: off", none without an override.
std::optional<QString> manualOverrideLine(std::optional<bool> override);

// The device a schedule is made for: the first online one, else the first
// one, else none.
std::optional<TeacherStudentDevice> preferredDevice(const TeacherStudentDeviceSummary &student);

// The student's wall-clock date and time at `offsetMinutes` from UTC, as
// the UTC instant.
QDateTime studentLocalToUtc(QDate date, QTime time, qint64 offsetMinutes);

// "2025-03-10T00:00:00.000Z".
QString scheduleInstantText(const QDateTime &utc);

// "Monday" for 1 to "Sunday" for 7.
QString weekdayName(int weekday);

struct DateRange {
    QDate first;
    QDate last;
    bool contains(QDate date) const { return date >= first && date <= last; }
};

// A one-time schedule starts from a day before `now` up to 365 days
// after it; it ends on its start date or later, within the same last day.
DateRange oneTimeStartDates(const QDateTime &now);
DateRange oneTimeEndDates(QDate startDate, const QDateTime &now);

// A weekly schedule from `start` to `end` on `weekday` of the student's
// local time, as picked (an end before the start runs past midnight).
StudyModeScheduleRequest weeklyScheduleRequest(const TeacherStudentDeviceSummary &student, bool enabled, int weekday,
                                               QTime start, QTime end);

// A one-time schedule between two wall-clock times (the fields of `start`
// and `end`, whatever their time spec) of the student's preferred device,
// sent in UTC (times taken as UTC without a device).
StudyModeScheduleRequest oneTimeScheduleRequest(const TeacherStudentDeviceSummary &student, bool enabled,
                                                QDateTime start, QDateTime end);

} // namespace corvida
