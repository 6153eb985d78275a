/*
 * Answers the calls by which a student's device reports itself and learns whether study mode
 * applies, and by which a teacher manages a PIN, overrides and schedules. Handlers check the JSON
 * body with the readers here, then do their table work in transactions through the
 * study_mode_state functions. PINs are hashed and checked between transactions, so a handler that
 * checks a PIN tests ownership or lockout in one transaction and writes in a later one. Where a
 * verdict is computed, settleOverrides runs earlier in the same transaction, because
 * decideStudyMode takes a stored override at face value. Refusals are thrown as HttpError.
 */
#include "server/study_mode_routes.h"

#include "common/time_format.h"
#include "server/account_tables.h"
#include "server/accounts.h"
#include "server/body_fields.h"
#include "server/course_catalog.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/study_mode_state.h"
#include "server/study_mode_tables.h"

namespace corvida::server {

namespace {

using body::Presence;

constexpr int kMaxPinLength = 128;
constexpr int kMaxZoneNameLength = 200;
// Minutes, used for both signs: a schedule's offset may run from -1080 to 1080, which is eighteen
// hours either side of UTC.
constexpr qint64 kMaxOffsetMinutes = 18 * 60;
// A device is online while it was last seen this recently: every call with
// one of its tokens counts.
constexpr qint64 kOnlineWindow = 3 * 60;
// Wrong PIN checks: this many within the window lock the checks out for the
// lockout time.
constexpr qint64 kMaxPinFailures = 5;
// Both times are in seconds. The window slides with each guess: a guess at second 1000 counts
// those made after second 400, so one made exactly at 400 has dropped out.
constexpr qint64 kPinFailureWindow = 10 * 60;
constexpr qint64 kPinLockout = 10 * 60;

// Shared by setting and checking a PIN, so both accept the same lengths, and an overlong text is
// turned away before the slow hash runs.
QString readPin(const Json &body)
{
    return body::text(body, "control_pin", Presence::Required, kMaxPinLength);
}

// Both ends are allowed: with 0 and 1439, the values 0 and 1439 pass while -1 and 1440 give a 400
// that names the key and the limits. Callers cast the result to int, which loses nothing for the
// small ranges used here.
qint64 readRange(const Json &body, const char *key, qint64 low, qint64 high)
{
    const qint64 value = body::integer(body, key);
    if (value < low || value > high) {
        throw HttpError(status::BadRequest,
                        QStringLiteral("\"%1\" must be from %2 to %3.").arg(QLatin1String(key)).arg(low).arg(high));
    }
    return value;
}

// Weekdays run from 1 for Monday to 7 for Sunday, and minutes count from local midnight, so 23:59
// is 1439. The clock is the device's own word; weekly schedules are judged by it, one-time
// schedules by the server's time.
LocalClock readClock(const Json &body)
{
    return {int(readRange(body, "local_weekday", 1, 7)), int(readRange(body, "local_minute_of_day", 0, 1439))};
}

// Answers 404 both for a student who does not exist and for one the teacher has no active course
// with, so the two cases look the same to the caller. It needs the database lock, so it is called
// inside a transaction, and again in each later one that relies on it.
void requireOwnStudent(ServerDatabase &db, qint64 teacherId, qint64 studentId)
{
    if (!teachesStudent(db, teacherId, studentId)) {
        throw HttpError(status::NotFound, QStringLiteral("Student not found."));
    }
}

// The teacher's PIN hash; a 409 while the teacher has set none.
QString requireControlPinHash(ServerDatabase &db, qint64 teacherId)
{
    const std::optional<TeacherControlPin> pin = controlPin(db, teacherId);
    if (!pin) {
        throw HttpError(status::Conflict, QStringLiteral("Set a control PIN in Settings first."));
    }
    return pin->pinHash;
}

// The teacher's own PIN check and the student's guess end in this same refusal, also when the
// controlling teacher has no PIN stored.
[[noreturn]] void refusePin()
{
    throw HttpError(status::Forbidden, QStringLiteral("Invalid control PIN."));
}

// Checks the teacher's PIN outside the database lock (it is slow on
// purpose); `check` runs first, under the lock, for ownership and the like.
template <typename Check>
void requireTeacherPin(Request &request, const QString &pin, Check check)
{
    // The hash is copied out of the transaction, and the lock is free again before verifyPassword
    // starts. Whatever `check` established may therefore have changed by the time this returns, so
    // callers repeat it in the transaction that writes.
    const qint64 teacherId = request.account().userId;
    const QString hash = request.context().database().transact([&](ServerDatabase &db) {
        check(db);
        return requireControlPinHash(db, teacherId);
    });
    if (!request.context().verifyPassword(pin, hash, request.countedAddress())) {
        refusePin();
    }
}

// The schedule fields are filled only when a schedule decided; for an override or no verdict they
// keep the defaults of StudyModeVerdict.
Json verdictJson(const StudyModeVerdict &verdict)
{
    return {{"effective_enabled", verdict.enabled},
            {"effective_source", toStd(verdict.source)},
            {"controller_teacher_user_id", verdict.teacherId},
            {"controller_teacher_name", toStd(verdict.teacherName)},
            {"active_schedule_id", verdict.scheduleId},
            {"active_schedule_label", toStd(verdict.scheduleLabel)}};
}

// The status is worked out on each call and not stored, so it follows the clock without a write. A
// one-time schedule from 1000 to 2000 is "scheduled" at 999, "active" at 1000 and "ended" at 2000,
// the same half-open span that decides whether it is in force.
QString scheduleStatus(const StudyModeSchedule &schedule, qint64 now)
{
    // A weekly schedule recurs without end, so it is "active" on the days between its windows too;
    // this does not say that it holds right now.
    if (schedule.mode == kWeeklyMode) {
        return QStringLiteral("active");
    }
    if (now < schedule.startAt.value_or(0)) {
        return QStringLiteral("scheduled");
    }
    return now < schedule.endAt.value_or(0) ? QStringLiteral("active") : QStringLiteral("ended");
}

Json scheduleJson(const StudyModeSchedule &schedule, qint64 now)
{
    return {{"schedule_id", schedule.id},
            {"student_user_id", schedule.studentId},
            {"mode", toStd(schedule.mode)},
            {"enabled", schedule.enabled},
            {"start_at_utc", isoTime(schedule.startAt)},
            {"end_at_utc", isoTime(schedule.endAt)},
            {"local_weekday", schedule.localWeekday},
            {"local_start_minute_of_day", schedule.localStartMinuteOfDay},
            {"local_end_minute_of_day", schedule.localEndMinuteOfDay},
            {"timezone_name_snapshot", toStd(schedule.timezoneNameSnapshot)},
            {"timezone_offset_snapshot_minutes", schedule.timezoneOffsetSnapshotMinutes},
            {"status", toStd(scheduleStatus(schedule, now))},
            {"display_label", toStd(schedule.displayLabel)},
            {"updated_at", isoTime(schedule.updatedAt)}};
}

// ---- the student's device ----

// The calling device: the one its token was issued to, else the one its
// key names (stored when new); none for a token without a device and a
// blank key.
std::optional<qint64> recordDevice(ServerDatabase &db, const Account &account, const DevicePayload &device,
                                   qint64 now)
{
    // The update matches both the device id and the user id, so a token cannot refresh a device
    // stored for another user. If no row matches, for instance because the device is gone, the key
    // in the payload is tried below.
    if (account.deviceId) {
        auto devices = db.table<Devices>();
        const int changed = devices.update({.deviceName = device.deviceName,
                                            .platform = device.platform,
                                            .timezoneName = device.timezoneName,
                                            .timezoneOffsetMinutes = device.timezoneOffsetMinutes,
                                            .appVersion = device.appVersion,
                                            .lastSeenAt = now},
                                           devices.col.id == *account.deviceId && devices.col.userId == account.userId);
        if (changed > 0) {
            return account.deviceId;
        }
    }
    return upsertDevice(db, account.userId, device, now);
}

// Records the device, its reported state and the time, then answers with the verdict for the clock
// it sent. The body is read in full before the transaction, so a malformed one is refused without
// taking the lock. All table work shares one `now`, so the stored times and the verdict agree.
Response heartbeat(Request &request)
{
    const Json &body = request.jsonBody();
    const DevicePayload device = DevicePayload::fromBody(body);
    const LocalClock clock = readClock(body);
    const bool current = body::boolean(body, "current_study_mode_enabled");
    const Account &account = request.account();
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const qint64 now = context.now();
        // A call that names no device has nowhere to store a state, but it still gets its verdict,
        // which depends on the student and the clock alone.
        if (const std::optional<qint64> deviceId = recordDevice(db, account, device, now)) {
            storeDeviceState(db, {.deviceId = *deviceId,
                                  .currentStudyModeEnabled = current,
                                  .localWeekday = clock.weekday,
                                  .localMinuteOfDay = clock.minuteOfDay,
                                  .reportedAt = now});
        }
        // Must come before the verdict: an override that a schedule boundary has ended would
        // otherwise still win over the schedules.
        settleOverrides(db, account.userId, now);
        return Response::json(verdictJson(decideStudyMode(db, account.userId, clock, now)));
    });
}

// Lets someone at the student's device prove knowledge of the PIN of the teacher whose override or
// schedule is in effect. The first transaction tests the lockout, finds that teacher and counts
// the guess; the hash is then compared without the lock, and a right PIN clears the count in a
// second transaction.
Response verifyControlPin(Request &request)
{
    const Json &body = request.jsonBody();
    const QString pin = readPin(body);
    const LocalClock clock = readClock(body);
    const qint64 studentId = request.account().userId;
    ServerContext &context = request.context();
    ServerDatabase &database = context.database();
    // The guess is counted in the transaction that checks the lockout, before
    // the slow hash, so parallel guesses cannot outrun the count; a right PIN
    // takes its count back afterwards.
    const std::optional<QString> hash = database.transact([&](ServerDatabase &db) {
        const qint64 now = context.now();
        // Tested before anything else, so a locked-out student's further guesses are neither
        // compared nor counted and do not prolong the lockout. The seconds left go into the 429
        // answer.
        if (const qint64 lockedFor = pinLockoutLeft(db, studentId, now); lockedFor > 0) {
            throw HttpError::tooManyRequests(QStringLiteral("Too many wrong PINs. Try again in ten minutes."),
                                             lockedFor);
        }
        settleOverrides(db, studentId, now);
        const StudyModeVerdict verdict = decideStudyMode(db, studentId, clock, now);
        // With study mode off there is no controlling teacher whose PIN could be compared.
        // Throwing here leaves before countPinGuess, so such a call does not use up a guess.
        if (!verdict.enabled) {
            throw HttpError(status::Conflict, QStringLiteral("Study mode is not on for this device."));
        }
        const std::optional<TeacherControlPin> stored = controlPin(db, verdict.teacherId);
        // Counted even when the teacher has no PIN stored, so that case uses up guesses like a
        // wrong PIN. The limits are positional: number of guesses, window, lockout.
        countPinGuess(db, studentId, now, {kMaxPinFailures, kPinFailureWindow, kPinLockout});
        return stored ? std::optional<QString>(stored->pinHash) : std::nullopt;
    });
    const bool accepted = hash && context.verifyPassword(pin, *hash, request.countedAddress());
    if (accepted) {
        // Takes back the whole count, including a lockout this very guess may have set: a right
        // PIN on the fifth try first locks the student out, then lifts that here.
        database.transact([&](ServerDatabase &db) { clearPinGuesses(db, studentId); });
    }
    // Thrown only now: the failure must be stored, not rolled back.
    if (!accepted) {
        refusePin();
    }
    return Response::json({{"status", "ok"}});
}

// ---- the teacher ----

Response upsertControlPin(Request &request)
{
    const QString pin = readPin(request.jsonBody());
    ServerContext &context = request.context();
    // Hashed before the transaction opens, since hashing under the lock would hold up every other
    // request that needs the database.
    const QString hash = context.hashPassword(pin, request.countedAddress());
    const qint64 teacherId = request.account().userId;
    return context.database().transact([&](ServerDatabase &db) {
        storeControlPin(db, teacherId, hash, context.now());
        return Response::json({{"status", "ok"}, {"has_teacher_control_pin", true}});
    });
}

// Checks ownership three times: before the body is read, again with the PIN hash, and in the
// writing transaction, because the lock is released in between and an enrollment can end
// meanwhile. Only the last check is in the same transaction as the write.
Response setOverride(Request &request)
{
    const qint64 studentId = request.pathId("student_id");
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    // Ownership first: another teacher's student is 404 whatever the body.
    context.database().transact([&](ServerDatabase &db) { requireOwnStudent(db, teacherId, studentId); });
    const Json &body = request.jsonBody();
    const bool enabled = body::boolean(body, "enabled");
    const QString pin = readPin(body);
    requireTeacherPin(request, pin, [&](ServerDatabase &db) { requireOwnStudent(db, teacherId, studentId); });
    return context.database().transact([&](ServerDatabase &db) {
        requireOwnStudent(db, teacherId, studentId);
        const qint64 now = context.now();
        settleOverrides(db, studentId, now);
        // The fresh setAt is what gives the override its life: only schedule boundaries later than
        // this moment can end it, so an override set at the very second a window opens outlasts
        // that opening.
        db.table<StudyModeOverrides>().insert(
            {.teacherId = teacherId, .studentId = studentId, .enabled = enabled, .setAt = now},
            InsertMode::InsertOrReplace);
        return Response::json({{"student_user_id", studentId}, {"enabled", enabled}});
    });
}

// Lists only the calling teacher's schedules for the student, so one set by another teacher can be
// in force without appearing here.
Response listSchedules(Request &request)
{
    const qint64 studentId = request.pathId("student_id");
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        requireOwnStudent(db, teacherId, studentId);
        Json list = Json::array();
        for (const StudyModeSchedule &schedule : schedulesOf(db, teacherId, studentId)) {
            list.push_back(scheduleJson(schedule, context.now()));
        }
        return Response::json(std::move(list));
    });
}

// A UTC instant of a one-time schedule: ISO-8601 with "Z" or an offset.
qint64 readInstant(const Json &body, const char *key)
{
    const QString text = body::text(body, key);
    const std::optional<QDateTime> time = parseIso(text);
    // A text without "Z" or an offset parses as local time, which would mean the server's zone; it
    // is refused so that the instant does not depend on where the server runs.
    if (!time || time->timeSpec() == Qt::LocalTime) {
        throw HttpError(status::BadRequest,
                        QStringLiteral("\"%1\" must be an ISO-8601 time in UTC.").arg(QLatin1String(key)));
    }
    return time->toSecsSinceEpoch();
}

// The schedule a create request describes, checked; ids and times unset.
StudyModeSchedule readSchedule(const Json &body)
{
    StudyModeSchedule schedule{};
    // The mode decides which fields are read. Those of the other mode stay as the initialisation
    // left them and are not looked for in the body, so stray values there are ignored.
    schedule.mode = body::text(body, "mode");
    schedule.enabled = body::boolean(body, "enabled");
    schedule.timezoneNameSnapshot = body::text(body, "timezone_name_snapshot", Presence::Optional, kMaxZoneNameLength);
    schedule.timezoneOffsetSnapshotMinutes =
        readRange(body, "timezone_offset_snapshot_minutes", -kMaxOffsetMinutes, kMaxOffsetMinutes);
    if (schedule.mode == kWeeklyMode) {
        schedule.localWeekday = readRange(body, "local_weekday", 1, 7);
        schedule.localStartMinuteOfDay = readRange(body, "local_start_minute_of_day", 0, 1439);
        schedule.localEndMinuteOfDay = readRange(body, "local_end_minute_of_day", 0, 1439);
        // Equal times would otherwise be taken as a window past midnight lasting a full day. An
        // end earlier than the start is allowed and falls on the next day; a window up to midnight
        // is given an end of 0, as in 1320 to 0.
        if (schedule.localStartMinuteOfDay == schedule.localEndMinuteOfDay) {
            throw HttpError(status::BadRequest, QStringLiteral("A weekly schedule must end at another time than it starts."));
        }
    } else if (schedule.mode == kOneTimeMode) {
        schedule.startAt = readInstant(body, "start_at_utc");
        schedule.endAt = readInstant(body, "end_at_utc");
        // The times are compared in whole seconds, so two instants within the same second count as
        // equal and are refused.
        if (*schedule.endAt <= *schedule.startAt) {
            throw HttpError(status::BadRequest, QStringLiteral("A one-time schedule must end after it starts."));
        }
    } else {
        throw HttpError(status::BadRequest, QStringLiteral("\"mode\" must be \"weekly\" or \"one_time\"."));
    }
    // Built last, because the label is made from the mode, times, zone and state read above. It is
    // stored with the row, so later listings show the text as it was at creation.
    schedule.displayLabel = scheduleDisplayLabel(schedule);
    return schedule;
}

// The schedule and the PIN's form are checked before the PIN is compared, so a bad request does
// not cost a slow hash. As with overrides, ownership is tested again in the transaction that
// inserts.
Response createSchedule(Request &request)
{
    const qint64 studentId = request.pathId("student_id");
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    context.database().transact([&](ServerDatabase &db) { requireOwnStudent(db, teacherId, studentId); });
    const Json &body = request.jsonBody();
    const StudyModeSchedule schedule = readSchedule(body);
    const QString pin = readPin(body);
    requireTeacherPin(request, pin, [&](ServerDatabase &db) { requireOwnStudent(db, teacherId, studentId); });
    return context.database().transact([&](ServerDatabase &db) {
        requireOwnStudent(db, teacherId, studentId);
        const qint64 now = context.now();
        settleOverrides(db, studentId, now);
        StudyModeSchedule stored = schedule;
        stored.teacherId = teacherId;
        stored.studentId = studentId;
        stored.createdAt = now;
        stored.updatedAt = now;
        return Response::json(scheduleJson(insertSchedule(db, stored), now));
    });
}

Response deleteSchedule(Request &request)
{
    const qint64 studentId = request.pathId("student_id");
    const qint64 scheduleId = request.pathId("schedule_id");
    const qint64 teacherId = request.account().userId;
    // Covers both the student and the schedule, and runs in all three transactions below. The
    // schedule must match teacher and student as well as id, so a valid id under the wrong student
    // is a 404.
    const auto requireOwnSchedule = [&](ServerDatabase &db) {
        requireOwnStudent(db, teacherId, studentId);
        if (!findSchedule(db, scheduleId, teacherId, studentId)) {
            throw HttpError(status::NotFound, QStringLiteral("Schedule not found."));
        }
    };
    ServerContext &context = request.context();
    context.database().transact(requireOwnSchedule);
    requireTeacherPin(request, readPin(request.jsonBody()), requireOwnSchedule);
    return context.database().transact([&](ServerDatabase &db) {
        requireOwnSchedule(db);
        // Boundaries the schedule passed still end the overrides set before them.
        settleOverrides(db, studentId, context.now());
        removeSchedule(db, scheduleId);
        return Response::json({{"schedule_id", scheduleId}, {"status", "deleted"}});
    });
}

// Puts what the device last reported beside what the server decides now, so the teacher can see a
// device that lags behind. A device that has stored no state is shown as not having study mode on.
// Two devices of one student can differ, since a weekly window is judged by each device's own
// offset.
Json studentDeviceJson(ServerDatabase &db, const Device &device, qint64 studentId, qint64 now)
{
    const std::optional<DeviceStudyModeState> state = deviceState(db, device.id);
    // The device's own wall clock now, read in the zone it last reported.
    const StudyModeVerdict verdict =
        decideStudyMode(db, studentId, localClockAt(now, device.timezoneOffsetMinutes), now);
    return {{"device_key", toStd(device.deviceKey)},
            {"device_name", toStd(device.deviceName)},
            {"platform", toStd(device.platform)},
            {"timezone_name", toStd(device.timezoneName)},
            {"timezone_offset_minutes", device.timezoneOffsetMinutes},
            {"online", now - device.lastSeenAt < kOnlineWindow},
            {"last_seen_at", isoTime(device.lastSeenAt)},
            {"current_study_mode_enabled", state && state->currentStudyModeEnabled},
            {"effective_study_mode_enabled", verdict.enabled},
            {"effective_source", toStd(verdict.source)},
            {"effective_schedule_id", verdict.scheduleId},
            {"effective_schedule_label", toStd(verdict.scheduleLabel)},
            {"controller_teacher_user_id", verdict.teacherId},
            {"controller_teacher_name", toStd(verdict.teacherName)}};
}

// A read that also writes: overrides ended by a schedule are removed as each student is visited.
Response listStudentDevices(Request &request)
{
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const qint64 now = context.now();
        const bool hasPin = controlPin(db, teacherId).has_value();
        auto overrides = db.table<StudyModeOverrides>();
        auto devices = db.table<Devices>();
        Json list = Json::array();
        for (const qint64 studentId : studentsOfTeacher(db, teacherId)) {
            // Done before the override is read and before any device's verdict, so both show the
            // same settled state.
            settleOverrides(db, studentId, now);
            const std::optional<StudyModeOverride> own =
                overrides.selectFirst(overrides.col.teacherId == teacherId && overrides.col.studentId == studentId);
            Json deviceList = Json::array();
            for (const Device &device :
                 devices.select(devices.col.userId == studentId, {devices.col.lastSeenAt.desc(), devices.col.id.asc()})) {
                deviceList.push_back(studentDeviceJson(db, device, studentId, now));
            }
            const std::optional<ServerUser> student = findUser(db, studentId);
            // A null override means that this teacher has set none, which differs from false, an
            // override that holds study mode off. The devices may still be controlled by another
            // teacher, whose override is not shown in this field.
            list.push_back({{"student_user_id", studentId},
                            {"student_username", toStd(student ? student->username : QString())},
                            {"has_teacher_control_pin", hasPin},
                            {"teacher_manual_override", own ? Json(own->enabled) : Json(nullptr)},
                            {"devices", std::move(deviceList)}});
        }
        return Response::json(std::move(list));
    });
}

} // namespace

// The roles given here are the only role check, as the handlers make none. The names in braces
// must match those passed to pathId. Student routes carry no student id: those handlers take it
// from the account.
void registerStudyModeRoutes(Router &router)
{
    const Roles student{Role::Student};
    const Roles teacher{Role::Teacher};
    router.post("/api/student/device/heartbeat", student, &heartbeat);
    router.post("/api/student/study-mode/verify-control-pin", student, &verifyControlPin);
    router.post("/api/teacher/control-pin", teacher, &upsertControlPin);
    router.get("/api/teacher/student-devices", teacher, &listStudentDevices);
    router.post("/api/teacher/students/{student_id}/study-mode/override", teacher, &setOverride);
    router.get("/api/teacher/students/{student_id}/study-mode/schedules", teacher, &listSchedules);
    router.post("/api/teacher/students/{student_id}/study-mode/schedules", teacher, &createSchedule);
    router.post("/api/teacher/students/{student_id}/study-mode/schedules/{schedule_id}/delete", teacher,
                &deleteSchedule);
}

} // namespace corvida::server
