#pragma once

// How the server decides a student's study mode: the teachers who may
// control it, overrides that schedules end, the schedule in force, and the
// labels and weekly times of schedules.

#include "common/json.h"
#include "server/study_mode_tables.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida::server {

class ServerDatabase;

// A schedule's mode as stored and sent.
inline constexpr QLatin1String kWeeklyMode("weekly");
inline constexpr QLatin1String kOneTimeMode("one_time");

// A wall-clock reading: weekday 1 (Monday) to 7 and minute of the day.
struct LocalClock {
    int weekday = 1;
    int minuteOfDay = 0;
};

// The wall clock at a UTC instant in a zone `offsetMinutes` east of UTC.
LocalClock localClockAt(qint64 utcSeconds, qint64 offsetMinutes);
// The first UTC instant strictly after `afterUtc` at which that zone's wall
// clock reads `at`.
qint64 nextWeeklyInstant(qint64 afterUtc, qint64 offsetMinutes, LocalClock at);

// Whether a weekly window [start, end) on `weekday` holds `clock`; an end
// before the start runs past midnight into the next day.
bool weeklyWindowHolds(int weekday, int startMinute, int endMinute, LocalClock clock);

// "Weekly Monday 08:00-10:00 (Asia/Shanghai): ON",
// "One-time 2027-01-15 16:00 to 2027-01-15 18:00 (UTC+08:00): OFF".
QString scheduleDisplayLabel(const StudyModeSchedule &schedule);
// "UTC+08:00", "UTC-03:30".
QString utcOffsetLabel(qint64 offsetMinutes);

// The approved teachers with an active enrollment of the student in one of
// their courses, and the students enrolled in one of a teacher's courses.
std::vector<qint64> teachersOfStudent(ServerDatabase &db, qint64 studentId);
std::vector<qint64> studentsOfTeacher(ServerDatabase &db, qint64 teacherId);
bool teachesStudent(ServerDatabase &db, qint64 teacherId, qint64 studentId);

// Removes the student's overrides that one of their teacher's schedules
// has started or ended since they were set. Runs before every read or
// change of the student's study mode, so a schedule deleted later cannot
// bring an ended override back.
void settleOverrides(ServerDatabase &db, qint64 studentId, qint64 now);

// The server's verdict for one device of a student.
struct StudyModeVerdict {
    bool enabled = false;
    QString source = QStringLiteral("default"); // "override", "schedule" or "default"
    qint64 teacherId = 0;
    QString teacherName;
    qint64 scheduleId = 0;
    QString scheduleLabel;
};

// The newest override of the student's teachers, else the newest of their
// schedules in force at `clock` (weekly) or `now` (one-time), else off.
// Expects settleOverrides to have run.
StudyModeVerdict decideStudyMode(ServerDatabase &db, qint64 studentId, LocalClock clock, qint64 now);

// The control-PIN guesses of a student: counted before each is checked, a
// lockout once `maxFailures` fall within `window` seconds.
struct PinGuessLimits {
    qint64 maxFailures = 0;
    qint64 window = 0;
    qint64 lockout = 0;
};
// Seconds the student's PIN checks stay locked; 0 when they are not.
qint64 pinLockoutLeft(ServerDatabase &db, qint64 studentId, qint64 now);
// Counts a guess as failed until it proves right; locks when it fills the limit.
void countPinGuess(ServerDatabase &db, qint64 studentId, qint64 now, const PinGuessLimits &limits);
// A right PIN: its count and any lockout it caused are taken back.
void clearPinGuesses(ServerDatabase &db, qint64 studentId);

// Stored study-mode rows.
std::optional<TeacherControlPin> controlPin(ServerDatabase &db, qint64 teacherId);
void storeControlPin(ServerDatabase &db, qint64 teacherId, const QString &pinHash, qint64 now);
std::optional<DeviceStudyModeState> deviceState(ServerDatabase &db, qint64 deviceId);
// Replaces the device's last reported state.
void storeDeviceState(ServerDatabase &db, const DeviceStudyModeState &state);
// The teacher's schedules for the student, newest first.
std::vector<StudyModeSchedule> schedulesOf(ServerDatabase &db, qint64 teacherId, qint64 studentId);
std::optional<StudyModeSchedule> findSchedule(ServerDatabase &db, qint64 scheduleId, qint64 teacherId,
                                              qint64 studentId);
// Stores the schedule (its id is ignored); the stored row.
StudyModeSchedule insertSchedule(ServerDatabase &db, const StudyModeSchedule &schedule);
void removeSchedule(ServerDatabase &db, qint64 scheduleId);

} // namespace corvida::server
