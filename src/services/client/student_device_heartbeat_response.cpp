/*
 * Reads a heartbeat answer into one flat value, filled by position in the order of the fields.
 */
#include "services/client/student_device_heartbeat_response.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

StudentDeviceHeartbeatResponse StudentDeviceHeartbeatResponse::fromJson(const Json &object)
{
    // An id of 0 may mean that the server named no teacher or schedule, since a missing id reads
    // as 0 too.
    return {boolean(object, "effective_enabled"),         text(object, "effective_source"),
            integer(object, "controller_teacher_user_id"), text(object, "controller_teacher_name"),
            integer(object, "active_schedule_id"),         text(object, "active_schedule_label")};
}

} // namespace corvida
