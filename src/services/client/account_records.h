#pragma once

// The records of the server's answers about the signed-in account and its
// devices, read like the other marketplace records (marketplace_json_reader.h).

#include "common/json.h"

#include <QString>

namespace corvida {

// The account as the server keeps it; only the recovery address is held.
struct AccountProfileSummary {
    QString email{};

    static AccountProfileSummary fromJson(const Json &object);
    bool operator==(const AccountProfileSummary &) const = default;
};

// One device registered to the account.
struct AccountDeviceSummary {
    QString deviceKey{};
    QString deviceName{};
    QString platform{};
    QString timezoneName{};
    qint64 timezoneOffsetMinutes = 0;
    QString appVersion{};
    QString lastSeenAt{};
    bool online = false;
    // Whether it is the device making the call.
    bool isCurrent = false;

    static AccountDeviceSummary fromJson(const Json &object);
    bool operator==(const AccountDeviceSummary &) const = default;
};

struct DeleteAccountDeviceResult {
    // The removed device was the one making the call: its sign-in is void.
    bool deletedCurrentDevice = false;

    static DeleteAccountDeviceResult fromJson(const Json &object);
    bool operator==(const DeleteAccountDeviceResult &) const = default;
};

} // namespace corvida
