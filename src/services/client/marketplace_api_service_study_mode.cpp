// The study-mode operations of MarketplaceApiService: the student device's
// heartbeat and PIN check, the teacher's control PIN, overrides, schedules
// and view of the students' devices.

#include "services/device/device_identity_service.h"
#include "services/client/marketplace_api_service.h"

namespace corvida {

namespace {

// Student 7 with "override" gives "/api/teacher/students/7/study-mode/override". The rest comes
// without a leading slash, since the pattern already has one. The id is filled in first: it is
// only digits, so it cannot bring in a marker that the second arg() would then replace.
QString studentStudyModePath(qint64 studentUserId, const QString &rest)
{
    return QStringLiteral("/api/teacher/students/%1/study-mode/%2").arg(studentUserId).arg(rest);
}

} // namespace

QCoro::Task<StudentDeviceHeartbeatResponse>
MarketplaceApiService::heartbeatStudentDevice(bool currentStudyModeEnabled, DeviceIdentitySnapshot device) const
{
    // The whole report is built from the by-value parameters before the first suspension. Texts
    // are trimmed, while the offset, weekday and minute go out as the snapshot holds them, with no
    // range check here.
    Json body = {{"device_key", toStd(device.deviceKey.trimmed())},
                 {"device_name", toStd(device.deviceName.trimmed())},
                 {"platform", "linux"},
                 {"timezone_name", toStd(device.timezoneName.trimmed())},
                 {"timezone_offset_minutes", device.timezoneOffsetMinutes},
                 {"local_weekday", device.localWeekday},
                 {"local_minute_of_day", device.localMinuteOfDay},
                 {"current_study_mode_enabled", currentStudyModeEnabled},
                 {"app_version", ""}};
    QCoro::Task<Json> posting = _post(m_runner, QStringLiteral("/api/student/device/heartbeat"), std::move(body));
    const Json answer = co_await std::move(posting);
    // An array, a number or a text stops here. A blank 2xx body has already been decoded to {}, so
    // it passes this test and reaches fromJson.
    if (!answer.is_object()) {
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    }
    co_return StudentDeviceHeartbeatResponse::fromJson(answer);
}

QCoro::Task<void> MarketplaceApiService::verifyStudentStudyModeControlPin(QString pin, DeviceLocalClock clock) const
{
    // The device's weekday and minute travel with the PIN, so the caller should take the clock
    // when the PIN is entered, not earlier.
    Json body = {{"control_pin", toStd(pin.trimmed())},
                 {"local_weekday", clock.localWeekday},
                 {"local_minute_of_day", clock.localMinuteOfDay}};
    QCoro::Task<Json> posting =
        _post(m_runner, QStringLiteral("/api/student/study-mode/verify-control-pin"), std::move(body));
    // Acceptance is the success status alone; no member of the answer is looked at. Anything else
    // leaves as an exception.
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::upsertTeacherControlPin(QString pin) const
{
    // The double braces matter: the inner pair makes an object with one member. With single braces
    // the same two values would become a two-element array.
    Json body = {{"control_pin", toStd(pin.trimmed())}};
    QCoro::Task<Json> posting = _post(m_runner, QStringLiteral("/api/teacher/control-pin"), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::setStudentStudyModeOverride(QString pin, bool enabled,
                                                                     qint64 studentUserId) const
{
    // The body holds the wanted state and the PIN that authorises it; the student is named only in
    // the path.
    Json body = {{"enabled", enabled}, {"control_pin", toStd(pin.trimmed())}};
    QCoro::Task<Json> posting =
        _post(m_runner, studentStudyModePath(studentUserId, QStringLiteral("override")), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<std::vector<StudyModeScheduleSummary>>
MarketplaceApiService::listStudentStudyModeSchedules(qint64 studentUserId) const
{
    QCoro::Task<Json> getting = _get(m_runner, studentStudyModePath(studentUserId, QStringLiteral("schedules")));
    const Json value = co_await std::move(getting);
    // An empty array gives an empty vector, while an answer that is not an array throws, so the
    // caller can tell "no schedules" from a malformed answer.
    co_return _decodeList(value, &StudyModeScheduleSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::createStudentStudyModeSchedule(QString pin,
                                                                        StudyModeScheduleRequest schedule) const
{
    // Every member goes out whatever the mode: the UTC start and end as well as the weekday with
    // its local minutes. Nothing here checks that they fit the mode or that the start comes before
    // the end; the caller fills them in consistently.
    Json body = {{"mode", toStd(schedule.mode.trimmed())},
                 {"enabled", schedule.enabled},
                 {"control_pin", toStd(pin.trimmed())},
                 {"start_at_utc", toStd(schedule.startAtUtc.trimmed())},
                 {"end_at_utc", toStd(schedule.endAtUtc.trimmed())},
                 {"local_weekday", schedule.localWeekday},
                 {"local_start_minute_of_day", schedule.localStartMinuteOfDay},
                 {"local_end_minute_of_day", schedule.localEndMinuteOfDay},
                 {"timezone_name_snapshot", toStd(schedule.timezoneNameSnapshot.trimmed())},
                 {"timezone_offset_snapshot_minutes", schedule.timezoneOffsetSnapshotMinutes}};
    // The student's id is part of the request struct but goes into the path, not the body.
    QCoro::Task<Json> posting =
        _post(m_runner, studentStudyModePath(schedule.studentUserId, QStringLiteral("schedules")), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::deleteStudentStudyModeSchedule(QString pin, qint64 scheduleId,
                                                                        qint64 studentUserId) const
{
    Json body = {{"control_pin", toStd(pin.trimmed())}};
    // Schedule 4 of student 7 gives "/api/teacher/students/7/study-mode/schedules/4/delete". The
    // PIN has to go along in the body, which is why _postEmpty does not serve here.
    const QString path = studentStudyModePath(studentUserId, QStringLiteral("schedules/%1/delete").arg(scheduleId));
    QCoro::Task<Json> posting = _post(m_runner, path, std::move(body));
    co_await std::move(posting);
}

QCoro::Task<std::vector<TeacherStudentDeviceSummary>> MarketplaceApiService::listTeacherStudentDevices() const
{
    // No student is named: one call brings the devices of the teacher's students together.
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/teacher/student-devices"));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &TeacherStudentDeviceSummary::fromJson);
}

} // namespace corvida
