#pragma once

// The records of the server's study-mode answers and the values the
// study-mode calls send. Records are read by fromJson under the rules of
// marketplace_json_reader.h; members a record reads only for their type are
// checked and dropped.

#include "common/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// A device's wall clock: weekday 1 (Monday) to 7 and minute of the day.
struct DeviceLocalClock {
    int localWeekday = 1;
    int localMinuteOfDay = 0;
};

// One schedule of a student, as the server keeps it.
struct StudyModeScheduleSummary {
    qint64 scheduleId = 0;
    // The label the server made for the schedule.
    QString displayLabel{};
    // The last change, as the server's text.
    QString updatedAt{};

    static StudyModeScheduleSummary fromJson(const Json &object);
    bool operator==(const StudyModeScheduleSummary &) const = default;
};

// A new schedule: "weekly" with a weekday and the start and end minute of
// the day in the student's zone, or "one_time" with ISO-8601 UTC start and
// end times; what a mode does not use stays "" or 0.
struct StudyModeScheduleRequest {
    qint64 studentUserId = 0;
    QString mode{};
    // Whether the schedule turns study mode on (true) or off for its time.
    bool enabled = true;
    // The zone of the student's device the schedule was made for ("" and 0
    // when the student has none).
    QString timezoneNameSnapshot{};
    int timezoneOffsetSnapshotMinutes = 0;
    QString startAtUtc{};
    QString endAtUtc{};
    int localWeekday = 0;
    int localStartMinuteOfDay = 0;
    int localEndMinuteOfDay = 0;
};

// One device of a student, as the teacher sees it.
struct TeacherStudentDevice {
    QString deviceName{};
    QString platform{};
    QString timezoneName{};
    qint64 timezoneOffsetMinutes = 0;
    bool online = false;
    // The last heartbeat, as the server's text.
    QString lastSeenAt{};
    // Study mode as the device last reported it, and as the server decides it.
    bool currentStudyModeEnabled = false;
    bool effectiveStudyModeEnabled = false;
    QString effectiveScheduleLabel{};

    static TeacherStudentDevice fromJson(const Json &object);
    bool operator==(const TeacherStudentDevice &) const = default;
};

// One student of the signed-in teacher with the student's devices.
struct TeacherStudentDeviceSummary {
    std::vector<TeacherStudentDevice> devices{};
    qint64 studentUserId = 0;
    QString studentUsername{};
    // Whether the teacher has set a control PIN.
    bool hasTeacherControlPin = false;
    // The teacher's manual override: on, off, or none.
    std::optional<bool> teacherManualOverride{};

    static TeacherStudentDeviceSummary fromJson(const Json &object);
    bool operator==(const TeacherStudentDeviceSummary &) const = default;
};

} // namespace corvida
