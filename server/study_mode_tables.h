#pragma once

// The study-mode tables: teachers' control PINs, manual overrides and
// schedules, what each device last reported, and the students' wrong PIN
// checks. Times are whole Unix seconds from the server's clock.

#include "db/sql_record.h"

namespace corvida::server {

class ServerDatabase;

// The PIN a teacher types to change a student's study mode, and that the
// student's device must be given to quit while study mode is on; kept as
// "pbkdf2_sha256$<iterations>$<salt>$<key>" like passwords.
#define CORVIDA_TEACHER_CONTROL_PINS_COLUMNS(COLUMN)                           \
    COLUMN(id,        "id",         Id,      NotNull, none())                  \
    COLUMN(teacherId, "teacher_id", Integer, NotNull, none())                  \
    COLUMN(pinHash,   "pin_hash",   Text,    NotNull, none())                  \
    COLUMN(updatedAt, "updated_at", Integer, NotNull, none())
CORVIDA_DB_TABLE(TeacherControlPins, "teacher_control_pins", TeacherControlPin, TeacherControlPinsCompanion,
                 CORVIDA_TEACHER_CONTROL_PINS_COLUMNS)
inline sql::TableKeys TeacherControlPins::keys() { return {.uniqueKeys = {{"teacher_id"}}}; }

// A teacher's manual override of one student's study mode, on or off; at
// most one per teacher and student. It is removed once one of that
// teacher's schedules for the student starts or ends after set_at.
#define CORVIDA_STUDY_MODE_OVERRIDES_COLUMNS(COLUMN)                           \
    COLUMN(id,        "id",         Id,      NotNull, none())                  \
    COLUMN(teacherId, "teacher_id", Integer, NotNull, none())                  \
    COLUMN(studentId, "student_id", Integer, NotNull, none())                  \
    COLUMN(enabled,   "enabled",    Boolean, NotNull, none())                  \
    COLUMN(setAt,     "set_at",     Integer, NotNull, none())
CORVIDA_DB_TABLE(StudyModeOverrides, "study_mode_overrides", StudyModeOverride, StudyModeOverridesCompanion,
                 CORVIDA_STUDY_MODE_OVERRIDES_COLUMNS)
inline sql::TableKeys StudyModeOverrides::keys() { return {.uniqueKeys = {{"teacher_id", "student_id"}}}; }

// mode "weekly": local_weekday 1 (Monday) to 7 and the start and end minute
// of the day in the student's zone (an end before the start runs past
// midnight); mode "one_time": start_at and end_at. enabled says whether the
// schedule turns study mode on or off for its time.
#define CORVIDA_STUDY_MODE_SCHEDULES_COLUMNS(COLUMN)                                                        \
    COLUMN(id,                            "id",                               Id,      NotNull,  none())        \
    COLUMN(teacherId,                     "teacher_id",                       Integer, NotNull,  none())        \
    COLUMN(studentId,                     "student_id",                       Integer, NotNull,  none())        \
    COLUMN(mode,                          "mode",                             Text,    NotNull,  none())        \
    COLUMN(enabled,                       "enabled",                          Boolean, NotNull,  none())        \
    COLUMN(startAt,                       "start_at",                         Integer, Nullable, none())        \
    COLUMN(endAt,                         "end_at",                           Integer, Nullable, none())        \
    COLUMN(localWeekday,                  "local_weekday",                    Integer, NotNull,  literal(0))    \
    COLUMN(localStartMinuteOfDay,         "local_start_minute_of_day",        Integer, NotNull,  literal(0))    \
    COLUMN(localEndMinuteOfDay,           "local_end_minute_of_day",          Integer, NotNull,  literal(0))    \
    COLUMN(timezoneNameSnapshot,          "timezone_name_snapshot",           Text,    NotNull,  literal(""))   \
    COLUMN(timezoneOffsetSnapshotMinutes, "timezone_offset_snapshot_minutes", Integer, NotNull,  literal(0))    \
    COLUMN(displayLabel,                  "display_label",                    Text,    NotNull,  none())        \
    COLUMN(createdAt,                     "created_at",                       Integer, NotNull,  none())        \
    COLUMN(updatedAt,                     "updated_at",                       Integer, NotNull,  none())
CORVIDA_DB_TABLE(StudyModeSchedules, "study_mode_schedules", StudyModeSchedule, StudyModeSchedulesCompanion,
                 CORVIDA_STUDY_MODE_SCHEDULES_COLUMNS)
inline sql::TableKeys StudyModeSchedules::keys() { return {}; }

// What a device said in its last heartbeat.
#define CORVIDA_DEVICE_STUDY_MODE_STATES_COLUMNS(COLUMN)                                   \
    COLUMN(id,                      "id",                         Id,      NotNull, none()) \
    COLUMN(deviceId,                "device_id",                  Integer, NotNull, none()) \
    COLUMN(currentStudyModeEnabled, "current_study_mode_enabled", Boolean, NotNull, none()) \
    COLUMN(localWeekday,            "local_weekday",              Integer, NotNull, none()) \
    COLUMN(localMinuteOfDay,        "local_minute_of_day",        Integer, NotNull, none()) \
    COLUMN(reportedAt,              "reported_at",                Integer, NotNull, none())
CORVIDA_DB_TABLE(DeviceStudyModeStates, "device_study_mode_states", DeviceStudyModeState,
                 DeviceStudyModeStatesCompanion, CORVIDA_DEVICE_STUDY_MODE_STATES_COLUMNS)
inline sql::TableKeys DeviceStudyModeStates::keys() { return {.uniqueKeys = {{"device_id"}}}; }

// A student's wrong control PINs, and the time until which further checks
// are refused after too many of them.
#define CORVIDA_STUDY_MODE_PIN_FAILURES_COLUMNS(COLUMN)                        \
    COLUMN(id,        "id",         Id,      NotNull, none())                  \
    COLUMN(studentId, "student_id", Integer, NotNull, none())                  \
    COLUMN(failedAt,  "failed_at",  Integer, NotNull, none())
CORVIDA_DB_TABLE(StudyModePinFailures, "study_mode_pin_failures", StudyModePinFailure, StudyModePinFailuresCompanion,
                 CORVIDA_STUDY_MODE_PIN_FAILURES_COLUMNS)
inline sql::TableKeys StudyModePinFailures::keys() { return {}; }

#define CORVIDA_STUDY_MODE_PIN_LOCKOUTS_COLUMNS(COLUMN)                        \
    COLUMN(id,          "id",           Id,      NotNull, none())              \
    COLUMN(studentId,   "student_id",   Integer, NotNull, none())              \
    COLUMN(lockedUntil, "locked_until", Integer, NotNull, none())
CORVIDA_DB_TABLE(StudyModePinLockouts, "study_mode_pin_lockouts", StudyModePinLockout, StudyModePinLockoutsCompanion,
                 CORVIDA_STUDY_MODE_PIN_LOCKOUTS_COLUMNS)
inline sql::TableKeys StudyModePinLockouts::keys() { return {.uniqueKeys = {{"student_id"}}}; }

// Schema step 5: creates the tables above.
void createStudyModeTables(ServerDatabase &database);

} // namespace corvida::server
