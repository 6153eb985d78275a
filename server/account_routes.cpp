#include "server/account_routes.h"

#include "server/accounts.h"
#include "server/body_fields.h"
#include "server/course_catalog.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"

namespace corvida::server {

namespace {

// A device whose token was used this recently counts as online.
constexpr qint64 kOnlineWindowSeconds = 3 * 60;

// The account was read with its token a moment ago, at the start of this
// request: it is answered from that read rather than read again.
Response profile(Request &request)
{
    const Account &account = request.account();
    return Response::json({{"user_id", account.userId},
                           {"username", toStd(account.username)},
                           {"email", account.email ? Json(toStd(*account.email)) : Json(nullptr)},
                           {"role", toStd(roleText(account.role))},
                           {"has_email", account.email.has_value()}});
}

// The current password is checked before anything changes; the slow hash
// runs outside the database lock.
Response updateRecoveryEmail(Request &request)
{
    const Json &input = request.jsonBody();
    const QString password = body::secret(input, "current_password");
    const std::optional<QString> email = normaliseEmail(body::text(input, "email"));
    const qint64 userId = request.account().userId;
    ServerDatabase &database = request.context().database();
    const std::optional<ServerUser> user = database.transact([&](ServerDatabase &db) { return findUser(db, userId); });
    if (!user) {
        throw HttpError(status::NotFound, QStringLiteral("Account not found."));
    }
    if (!request.context().verifyPassword(password, user->passwordHash, request.countedAddress())) {
        throw HttpError(status::Forbidden, QStringLiteral("The current password is wrong."));
    }
    return database.transact([&](ServerDatabase &db) {
        const std::optional<ServerUser> holder = findUserByEmail(db, *email);
        if (holder && holder->id != userId) {
            throw HttpError(status::Conflict, QStringLiteral("This e-mail address is already in use."));
        }
        setEmail(db, userId, *email);
        return Response::json({{"email", toStd(*email)}, {"has_email", true}});
    });
}

Response listDevices(Request &request)
{
    const Account &account = request.account();
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const qint64 now = context.now();
        Json list = Json::array();
        for (const Device &device : devicesOf(db, account.userId)) {
            list.push_back({{"device_key", toStd(device.deviceKey)},
                            {"device_name", toStd(device.deviceName)},
                            {"platform", toStd(device.platform)},
                            {"timezone_name", toStd(device.timezoneName)},
                            {"timezone_offset_minutes", device.timezoneOffsetMinutes},
                            {"app_version", toStd(device.appVersion)},
                            {"last_seen_at", isoTime(device.lastSeenAt)},
                            {"online", now - device.lastSeenAt < kOnlineWindowSeconds},
                            {"is_current", account.deviceId == device.id}});
        }
        return Response::json(std::move(list));
    });
}

// The device and every token issued to it go; a sign-in from it later
// registers it again.
Response removeDevice(Request &request)
{
    const Account &account = request.account();
    const QString key = request.pathParam("device_key");
    return request.context().database().transact([&](ServerDatabase &db) {
        const std::optional<qint64> deviceId = deleteDevice(db, account.userId, key);
        if (!deviceId) {
            throw HttpError(status::NotFound, QStringLiteral("Device not found."));
        }
        return Response::json({{"deleted_current_device", account.deviceId == *deviceId}});
    });
}

} // namespace

void registerAccountRoutes(Router &router)
{
    const Roles anyone = Roles::any();
    router.get("/api/account/profile", anyone, &profile);
    router.post("/api/account/recovery-email", anyone, &updateRecoveryEmail);
    router.get("/api/account/devices", anyone, &listDevices);
    router.post("/api/account/devices/{device_key}/delete", anyone, &removeDevice);
}

} // namespace corvida::server
