/*
 * Decides whether study mode applies to a student and keeps the tables behind that decision. An
 * override beats all schedules and lasts until one of the same teacher's schedules next starts or
 * ends; settleOverrides deletes those that are over, so it has to run before decideStudyMode.
 * Weekly schedules are handled in two ways: the window test uses the clock passed in, while the
 * search for passed boundaries uses the offset saved with the schedule. The functions open no
 * transactions of their own, so the caller must hold one across steps that belong together.
 */
#include "server/study_mode_state.h"

#include "server/course_catalog.h"
#include "server/roles.h"
#include "server/server_database.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace corvida::server {

namespace {

// In seconds, like every instant here; minutes appear only in offsets and times of day.
constexpr qint64 kDay = 24 * 3600;
constexpr qint64 kWeek = 7 * kDay;

// Rounds down where C++ division rounds towards zero, for a positive divisor. Second -1 must fall
// on day -1, but -1 / 86400 gives 0; the correction makes it -1. Exact multiples need none.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    qint64 quotient = value / divisor;
    if (value % divisor != 0 && value < 0) {
        --quotient;
    }
    return quotient;
}

// 1970-01-01 was a Thursday (weekday 4).
int weekdayOfDay(qint64 daysSinceEpoch)
{
    // Day 0 gives 3 + 1 = 4. The added 7 keeps the remainder from going negative for days before
    // 1970: day -4 gives -1, then 6, then weekday 7, a Sunday.
    return int(((daysSinceEpoch + 3) % 7 + 7) % 7) + 1;
}

// Monday comes first, so weekday 1 is at index 0 and callers subtract one.
const QStringList &weekdayNames()
{
    static const QStringList names = {QStringLiteral("Monday"),   QStringLiteral("Tuesday"),
                                      QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
                                      QStringLiteral("Friday"),    QStringLiteral("Saturday"),
                                      QStringLiteral("Sunday")};
    return names;
}

QString clockText(qint64 minuteOfDay)
{
    return QStringLiteral("%1:%2")
        .arg(minuteOfDay / 60, 2, 10, QLatin1Char('0'))
        .arg(minuteOfDay % 60, 2, 10, QLatin1Char('0'));
}

// The wall-clock date and time of an instant in the zone.
QString localDateTimeText(qint64 utcSeconds, qint64 offsetMinutes)
{
    // The offset is added to the instant and the result formatted as if it were UTC, which keeps
    // the server's own time zone out of the text.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(utcSeconds + offsetMinutes * 60, Qt::UTC);
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// An end not later than the start belongs to the next day: Friday 1320 to 420 ends on Saturday at
// 420. The remainder turns Sunday, 7, into Monday, 1.
LocalClock weeklyEnd(const StudyModeSchedule &schedule)
{
    const int weekday = int(schedule.localWeekday);
    if (schedule.localEndMinuteOfDay > schedule.localStartMinuteOfDay) {
        return {weekday, int(schedule.localEndMinuteOfDay)};
    }
    return {weekday % 7 + 1, int(schedule.localEndMinuteOfDay)};
}

// An instant equal to `after` is left out and one equal to `upTo` counts, so consecutive spans
// neither miss a boundary nor see it twice. An unset instant does not count.
bool within(std::optional<qint64> instant, qint64 after, qint64 upTo)
{
    return instant && *instant > after && *instant <= upTo;
}

// Whether the schedule started or ended in (after, upTo].
bool boundaryBetween(const StudyModeSchedule &schedule, qint64 after, qint64 upTo)
{
    if (schedule.mode != kWeeklyMode) {
        return within(schedule.startAt, after, upTo) || within(schedule.endAt, after, upTo);
    }
    const qint64 offset = schedule.timezoneOffsetSnapshotMinutes;
    const LocalClock start{int(schedule.localWeekday), int(schedule.localStartMinuteOfDay)};
    // Since nextWeeklyInstant gives the first occurrence later than `after`, comparing it with
    // `upTo` is enough, however many weeks the span covers. Start and end are tested separately
    // because either one ends an override.
    return nextWeeklyInstant(after, offset, start) <= upTo || nextWeeklyInstant(after, offset, weeklyEnd(schedule)) <= upTo;
}

// A schedule that turns study mode off can be in force too; its `enabled` value plays no part
// here. A one-time schedule holds from its start up to but not including its end, and not at all
// if either is unset.
bool inForce(const StudyModeSchedule &schedule, LocalClock clock, qint64 now)
{
    if (schedule.mode == kWeeklyMode) {
        return weeklyWindowHolds(int(schedule.localWeekday), int(schedule.localStartMinuteOfDay),
                                 int(schedule.localEndMinuteOfDay), clock);
    }
    return schedule.startAt && schedule.endAt && *schedule.startAt <= now && now < *schedule.endAt;
}

// The query must take one bound value and name its result column `id`; other columns it selects
// are ignored.
std::vector<qint64> ids(ServerDatabase &db, const QString &sql, qint64 key)
{
    std::vector<qint64> found;
    for (const SqlRow &row : db.select({sql, {key}, {}})) {
        found.push_back(row.integer(u"id"));
    }
    return found;
}

} // namespace

// At second 0 with an offset of -300, local time is -18000, which is day -1, a Wednesday. The rest
// is 68400 seconds, so the minute is 1140, or 19:00. Rounding the day down keeps that minute
// between 0 and 1439.
LocalClock localClockAt(qint64 utcSeconds, qint64 offsetMinutes)
{
    const qint64 local = utcSeconds + offsetMinutes * 60;
    const qint64 days = floorDiv(local, kDay);
    return {weekdayOfDay(days), int((local - days * kDay) / 60)};
}

// Works in local seconds from Monday 00:00 of the current local week, then goes back to UTC. From
// second 0 at offset 60, Friday 09:00 is -259200 + 345600 + 32400 = 118800 local, hence 115200
// UTC. The offset is held fixed, so a change to summer time is not followed.
qint64 nextWeeklyInstant(qint64 afterUtc, qint64 offsetMinutes, LocalClock at)
{
    const qint64 local = afterUtc + offsetMinutes * 60;
    const qint64 days = floorDiv(local, kDay);
    const qint64 weekStart = (days - (weekdayOfDay(days) - 1)) * kDay;
    qint64 candidate = weekStart + qint64(at.weekday - 1) * kDay + qint64(at.minuteOfDay) * 60;
    // Equality also moves on a week: asking from the very moment of a boundary gives the next one,
    // which settleOverrides relies on.
    if (candidate <= local) {
        candidate += kWeek;
    }
    return candidate - offsetMinutes * 60;
}

bool weeklyWindowHolds(int weekday, int startMinute, int endMinute, LocalClock clock)
{
    if (startMinute < endMinute) {
        return clock.weekday == weekday && clock.minuteOfDay >= startMinute && clock.minuteOfDay < endMinute;
    }
    // A window past midnight has two parts: the evening of its own weekday and the early hours of
    // the next. Sunday 1320 to 420 holds on weekday 7 at 1330 and on weekday 1 at 419, but no
    // longer at 420.
    return (clock.weekday == weekday && clock.minuteOfDay >= startMinute)
           || (clock.weekday == weekday % 7 + 1 && clock.minuteOfDay < endMinute);
}

QString utcOffsetLabel(qint64 offsetMinutes)
{
    // The sign is taken off first, as dividing a negative offset would put minus signs into both
    // parts: -330 becomes "UTC-05:30".
    const qint64 magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return QStringLiteral("UTC%1%2")
        .arg(offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(clockText(magnitude));
}

QString scheduleDisplayLabel(const StudyModeSchedule &schedule)
{
    const QString zone = schedule.timezoneNameSnapshot.isEmpty()
                             ? utcOffsetLabel(schedule.timezoneOffsetSnapshotMinutes)
                             : schedule.timezoneNameSnapshot;
    const QString state = schedule.enabled ? QStringLiteral("ON") : QStringLiteral("OFF");
    if (schedule.mode == kWeeklyMode) {
        // Keeps the index within the seven names even for a row whose weekday is out of range.
        const int weekday = std::clamp(int(schedule.localWeekday), 1, 7);
        // The texts are handed over in a single arg call, so a zone name that contains something
        // like "%1" is not itself filled in. A result looks like "Weekly Friday 22:00-07:00
        // (UTC+02:00): ON".
        return QStringLiteral("Weekly %1 %2-%3 (%4): %5")
            .arg(weekdayNames().at(weekday - 1), clockText(schedule.localStartMinuteOfDay),
                 clockText(schedule.localEndMinuteOfDay), zone, state);
    }
    const qint64 offset = schedule.timezoneOffsetSnapshotMinutes;
    return QStringLiteral("One-time %1 to %2 (%3): %4")
        .arg(localDateTimeText(schedule.startAt.value_or(0), offset),
             localDateTimeText(schedule.endAt.value_or(0), offset), zone, state);
}

// The one definition of who may control a student: owners of courses with an active enrollment who
// hold the teacher role now. DISTINCT matters because one teacher may have the student in several
// courses.
std::vector<qint64> teachersOfStudent(ServerDatabase &db, qint64 studentId)
{
    return ids(db,
               QStringLiteral("SELECT DISTINCT c.teacher_id AS id FROM enrollments e "
                              "JOIN courses c ON c.id = e.course_id JOIN users u ON u.id = c.teacher_id "
                              "WHERE e.student_id = ? AND e.status = 'active' AND u.role = '%1' ORDER BY id")
                   .arg(roleText(Role::Teacher)),
               studentId);
}

std::vector<qint64> studentsOfTeacher(ServerDatabase &db, qint64 teacherId)
{
    // The username is selected for the ordering only; it is the same in all of a student's rows,
    // so DISTINCT still leaves one row per student.
    return ids(db,
               QStringLiteral("SELECT DISTINCT e.student_id AS id, u.username FROM enrollments e "
                              "JOIN courses c ON c.id = e.course_id JOIN users u ON u.id = e.student_id "
                              "WHERE c.teacher_id = ? AND e.status = 'active' ORDER BY u.username, id"),
               teacherId);
}

// Uses the same list as decideStudyMode, so a teacher who can set something for a student is also
// one whose settings count.
bool teachesStudent(ServerDatabase &db, qint64 teacherId, qint64 studentId)
{
    const std::vector<qint64> teachers = teachersOfStudent(db, studentId);
    return std::find(teachers.begin(), teachers.end(), teacherId) != teachers.end();
}

// Looks back from `now` over the time since each override was set, so no timer is needed; an
// override may stay stored past its end until the next call. Only schedules still stored can end
// it, which is why one must be settled before its schedule is deleted.
void settleOverrides(ServerDatabase &db, qint64 studentId, qint64 now)
{
    auto overrides = db.table<StudyModeOverrides>();
    auto schedules = db.table<StudyModeSchedules>();
    for (const StudyModeOverride &row : overrides.select(overrides.col.studentId == studentId)) {
        const std::vector<StudyModeSchedule> own =
            schedules.select(schedules.col.teacherId == row.teacherId && schedules.col.studentId == studentId);
        const bool ended = std::any_of(own.begin(), own.end(), [&](const StudyModeSchedule &schedule) {
            // A schedule made after the override counts only from its making.
            return boundaryBetween(schedule, std::max(row.setAt, schedule.createdAt), now);
        });
        if (ended) {
            overrides.deleteWhere(overrides.col.id == row.id);
        }
    }
}

// The most recently set override among current teachers wins, whether it turns study mode on or
// off. Failing that, the newest schedule in force decides, so a newer "off" schedule beats an
// older "on" one that overlaps it. With no teacher or nothing in force, the default verdict is
// returned.
StudyModeVerdict decideStudyMode(ServerDatabase &db, qint64 studentId, LocalClock clock, qint64 now)
{
    const std::vector<qint64> teachers = teachersOfStudent(db, studentId);
    if (teachers.empty()) {
        return {};
    }
    const auto controlledBy = [&](qint64 teacherId, bool enabled, const QString &source) {
        StudyModeVerdict verdict;
        verdict.enabled = enabled;
        verdict.source = source;
        verdict.teacherId = teacherId;
        verdict.teacherName = teacherName(findUser(db, teacherId));
        return verdict;
    };
    auto overrides = db.table<StudyModeOverrides>();
    // Settings of teachers who no longer teach the student stay stored but are passed over here,
    // and count again if the enrollment becomes active once more.
    if (const std::optional<StudyModeOverride> held = overrides.selectFirst(
            overrides.col.studentId == studentId && overrides.col.teacherId.isIn(teachers),
            {overrides.col.setAt.desc(), overrides.col.id.desc()})) {
        return controlledBy(held->teacherId, held->enabled, QStringLiteral("override"));
    }
    auto schedules = db.table<StudyModeSchedules>();
    for (const StudyModeSchedule &schedule :
         schedules.select(schedules.col.studentId == studentId && schedules.col.teacherId.isIn(teachers),
                          {schedules.col.createdAt.desc(), schedules.col.id.desc()})) {
        if (inForce(schedule, clock, now)) {
            StudyModeVerdict verdict = controlledBy(schedule.teacherId, schedule.enabled, QStringLiteral("schedule"));
            verdict.scheduleId = schedule.id;
            verdict.scheduleLabel = schedule.displayLabel;
            return verdict;
        }
    }
    return {};
}

// Gives the seconds left, or 0 when there is no lockout. An expired row may remain in the table,
// since the comparison with `now` already makes it count for nothing.
qint64 pinLockoutLeft(ServerDatabase &db, qint64 studentId, qint64 now)
{
    auto lockouts = db.table<StudyModePinLockouts>();
    const std::optional<StudyModePinLockout> lockout =
        lockouts.selectFirst(lockouts.col.studentId == studentId && lockouts.col.lockedUntil > now);
    return lockout ? lockout->lockedUntil - now : 0;
}

void countPinGuess(ServerDatabase &db, qint64 studentId, qint64 now, const PinGuessLimits &limits)
{
    auto failures = db.table<StudyModePinFailures>();
    // Inserted before counting, so the current guess is included. With limits of 5, 600 and 600,
    // guesses at 0, 100, 200, 300 and 400 make five at the last, and the lockout runs until 1000.
    failures.insert({.studentId = studentId, .failedAt = now});
    const std::size_t recent =
        failures.select(failures.col.studentId == studentId && failures.col.failedAt > now - limits.window).size();
    if (recent >= std::size_t(limits.maxFailures)) {
        db.table<StudyModePinLockouts>().insert({.studentId = studentId, .lockedUntil = now + limits.lockout},
                                                InsertMode::InsertOrReplace);
        // The lockout replaces the count; after it ends the student starts again with the full
        // number of guesses.
        failures.deleteWhere(failures.col.studentId == studentId);
    }
}

// Removes the lockout as well as the guesses, because countPinGuess may have set one for the guess
// that then proved right.
void clearPinGuesses(ServerDatabase &db, qint64 studentId)
{
    auto failures = db.table<StudyModePinFailures>();
    failures.deleteWhere(failures.col.studentId == studentId);
    auto lockouts = db.table<StudyModePinLockouts>();
    lockouts.deleteWhere(lockouts.col.studentId == studentId);
}

std::optional<TeacherControlPin> controlPin(ServerDatabase &db, qint64 teacherId)
{
    auto pins = db.table<TeacherControlPins>();
    return pins.selectFirst(pins.col.teacherId == teacherId);
}

void storeControlPin(ServerDatabase &db, qint64 teacherId, const QString &pinHash, qint64 now)
{
    db.table<TeacherControlPins>().insert({.teacherId = teacherId, .pinHash = pinHash, .updatedAt = now},
                                          InsertMode::InsertOrReplace);
}

std::optional<DeviceStudyModeState> deviceState(ServerDatabase &db, qint64 deviceId)
{
    auto states = db.table<DeviceStudyModeStates>();
    return states.selectFirst(states.col.deviceId == deviceId);
}

void storeDeviceState(ServerDatabase &db, const DeviceStudyModeState &state)
{
    db.table<DeviceStudyModeStates>().insert({.deviceId = state.deviceId,
                                              .currentStudyModeEnabled = state.currentStudyModeEnabled,
                                              .localWeekday = state.localWeekday,
                                              .localMinuteOfDay = state.localMinuteOfDay,
                                              .reportedAt = state.reportedAt},
                                             InsertMode::InsertOrReplace);
}

std::vector<StudyModeSchedule> schedulesOf(ServerDatabase &db, qint64 teacherId, qint64 studentId)
{
    auto schedules = db.table<StudyModeSchedules>();
    return schedules.select(schedules.col.teacherId == teacherId && schedules.col.studentId == studentId,
                            {schedules.col.createdAt.desc(), schedules.col.id.desc()});
}

std::optional<StudyModeSchedule> findSchedule(ServerDatabase &db, qint64 scheduleId, qint64 teacherId,
                                              qint64 studentId)
{
    auto schedules = db.table<StudyModeSchedules>();
    return schedules.selectFirst(schedules.col.id == scheduleId && schedules.col.teacherId == teacherId
                                 && schedules.col.studentId == studentId);
}

// The id of the argument is ignored, as the table assigns one, and the row is read back so that
// the caller gets it. Call it in a transaction, so that the new row is still there when the result
// is dereferenced.
StudyModeSchedule insertSchedule(ServerDatabase &db, const StudyModeSchedule &schedule)
{
    auto schedules = db.table<StudyModeSchedules>();
    const qint64 id = schedules.insert({.teacherId = schedule.teacherId,
                                        .studentId = schedule.studentId,
                                        .mode = schedule.mode,
                                        .enabled = schedule.enabled,
                                        .startAt = schedule.startAt,
                                        .endAt = schedule.endAt,
                                        .localWeekday = schedule.localWeekday,
                                        .localStartMinuteOfDay = schedule.localStartMinuteOfDay,
                                        .localEndMinuteOfDay = schedule.localEndMinuteOfDay,
                                        .timezoneNameSnapshot = schedule.timezoneNameSnapshot,
                                        .timezoneOffsetSnapshotMinutes = schedule.timezoneOffsetSnapshotMinutes,
                                        .displayLabel = schedule.displayLabel,
                                        .createdAt = schedule.createdAt,
                                        .updatedAt = schedule.updatedAt});
    return *schedules.selectFirst(schedules.col.id == id);
}

// Matches on the id alone, so the caller must first have checked, in the same transaction, that
// the schedule belongs to the teacher and student.
void removeSchedule(ServerDatabase &db, qint64 scheduleId)
{
    auto schedules = db.table<StudyModeSchedules>();
    schedules.deleteWhere(schedules.col.id == scheduleId);
}

} // namespace corvida::server
