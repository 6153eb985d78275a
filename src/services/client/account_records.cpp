/*
 * Turns the server's JSON objects about the account and its devices into plain records, using the
 * shared marketplacejson readers for each member. The functions keep no state and do not depend on
 * one another.
 */
#include "services/client/account_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

AccountProfileSummary AccountProfileSummary::fromJson(const Json &object)
{
    // These four members are checked for their kind but not kept; only the email goes into the
    // record.
    checkType(object, "user_id", JsonKind::Number);
    checkType(object, "username", JsonKind::String);
    checkType(object, "role", JsonKind::String);
    checkType(object, "has_email", JsonKind::Boolean);
    return {text(object, "email")};
}

AccountDeviceSummary AccountDeviceSummary::fromJson(const Json &object)
{
    AccountDeviceSummary device;
    device.deviceKey = text(object, "device_key");
    device.deviceName = text(object, "device_name");
    device.platform = text(object, "platform");
    device.timezoneName = text(object, "timezone_name");
    device.timezoneOffsetMinutes = integer(object, "timezone_offset_minutes");
    device.appVersion = text(object, "app_version");
    // Kept as the text received; no time is parsed here.
    device.lastSeenAt = text(object, "last_seen_at");
    device.online = boolean(object, "online");
    device.isCurrent = boolean(object, "is_current");
    return device;
}

DeleteAccountDeviceResult DeleteAccountDeviceResult::fromJson(const Json &object)
{
    return {boolean(object, "deleted_current_device")};
}

} // namespace corvida
