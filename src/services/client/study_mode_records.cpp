/*
 * Builds the schedule, device and student records of the study-mode answers. Reading starts at the
 * student: its device list is read element by element through the device's fromJson, and a wrong
 * type in one device ends the read of the whole student. Members that are not kept are run through
 * checkType in loops over their keys, grouped by JSON type.
 */
#include "services/client/study_mode_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

StudyModeScheduleSummary StudyModeScheduleSummary::fromJson(const Json &object)
{
    // A key belongs in the loop of its JSON type; in the wrong loop, a correct answer from the
    // server would throw.
    for (const char *key : {"mode", "start_at_utc", "end_at_utc", "timezone_name_snapshot", "status"}) {
        checkType(object, key, JsonKind::String);
    }
    for (const char *key : {"local_weekday", "local_start_minute_of_day", "local_end_minute_of_day",
                            "timezone_offset_snapshot_minutes"}) {
        checkType(object, key, JsonKind::Number);
    }
    checkType(object, "enabled", JsonKind::Boolean);
    // Filled by position: the label and the change time are both text, so swapping them would
    // compile.
    return {integer(object, "schedule_id"), text(object, "display_label"), text(object, "updated_at")};
}

TeacherStudentDevice TeacherStudentDevice::fromJson(const Json &object)
{
    for (const char *key : {"device_key", "effective_source", "controller_teacher_name"}) {
        checkType(object, key, JsonKind::String);
    }
    checkType(object, "effective_schedule_id", JsonKind::Number);
    checkType(object, "controller_teacher_user_id", JsonKind::Number);
    TeacherStudentDevice device;
    device.deviceName = text(object, "device_name");
    device.platform = text(object, "platform");
    device.timezoneName = text(object, "timezone_name");
    device.timezoneOffsetMinutes = integer(object, "timezone_offset_minutes");
    device.online = boolean(object, "online");
    device.lastSeenAt = text(object, "last_seen_at");
    // Two separate states that may differ, for example when the server has decided on a change the
    // device has not yet reported.
    device.currentStudyModeEnabled = boolean(object, "current_study_mode_enabled");
    device.effectiveStudyModeEnabled = boolean(object, "effective_study_mode_enabled");
    device.effectiveScheduleLabel = text(object, "effective_schedule_label");
    return device;
}

TeacherStudentDeviceSummary TeacherStudentDeviceSummary::fromJson(const Json &object)
{
    TeacherStudentDeviceSummary summary;
    // A missing list gives a student without devices, for whom preferredDevice returns none.
    summary.devices = objectElements(object.value("devices", Json()), &TeacherStudentDevice::fromJson);
    summary.studentUserId = integer(object, "student_user_id");
    summary.studentUsername = text(object, "student_username");
    summary.hasTeacherControlPin = boolean(object, "has_teacher_control_pin");
    // Read with the json helper directly, because boolean would merge "no override" with "override
    // off". Missing or null stays empty, while a sent false is kept as false.
    summary.teacherManualOverride = json::optionalBool(object, "teacher_manual_override");
    return summary;
}

} // namespace corvida
