#pragma once

// The server's answer to a student device's study-mode heartbeat: whether
// study mode is in effect for the device, and who or what put it there.

#include "common/json.h"

#include <QString>
#include <QtGlobal>

namespace corvida {

struct StudentDeviceHeartbeatResponse {
    bool effectiveEnabled = false;
    QString effectiveSource{};
    qint64 controllerTeacherUserId = 0;
    QString controllerTeacherName{};
    qint64 activeScheduleId = 0;
    QString activeScheduleLabel{};

    // Under the marketplace reading rules: missing or null gives false, ""
    // or 0; a member of another type throws JsonReadError.
    static StudentDeviceHeartbeatResponse fromJson(const Json &object);
    bool operator==(const StudentDeviceHeartbeatResponse &) const = default;
};

} // namespace corvida
