// The signed-in user's profile, recovery e-mail address and devices.

#include "support/test_server.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

using server::Role;
using test::HttpAnswer;
using test::SeededAccount;
using test::TestServer;

// A sign-in of the account from a device; its access token.
QString signInFrom(TestServer &server, const SeededAccount &account, const std::string &deviceKey,
                   const std::string &deviceName = "Laptop")
{
    // The device fields sent here are the ones the device list gives back, so the expected lists
    // below depend on these values.
    const HttpAnswer answer = server.post("/api/auth/login", {{"username", toStd(account.username)},
                                                              {"password", toStd(account.password)},
                                                              {"device_key", deviceKey},
                                                              {"device_name", deviceName},
                                                              {"platform", "linux"},
                                                              {"timezone_name", "Asia/Shanghai"},
                                                              {"timezone_offset_minutes", 480},
                                                              {"app_version", "1.2"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // An answer without the field gives an empty token, and the status check above has then
    // already recorded the failure.
    return QString::fromStdString(answer.json.value("access_token", ""));
}

// Tries each refusal first and checks that the profile is untouched, then makes the change and
// follows it through to a recovery mail. The order matters, as the later steps rely on ada having
// no address until then.
TEST(AccountEndpoints, TheRecoveryAddressChangesOnlyWithTheCurrentPassword)
{
    TestServer server;
    const SeededAccount ada = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    // This account exists only to own the address that ada tries to take.
    server.seedAccount(QStringLiteral("bo"), Role::Student, QStringLiteral("pw bo"), QStringLiteral("bo@example.com"));
    // Asks the server anew at each call, so every use shows the state after the step before it.
    const auto profile = [&] { return server.get("/api/account/profile", ada.accessToken).json; };
    EXPECT_EQ(profile(), Json::parse(QStringLiteral(R"({"user_id": %1, "username": "ada", "email": null,
        "role": "teacher", "has_email": false})")
                                         .arg(ada.userId)
                                         .toStdString()));

    const auto change = [&](const std::string &password, const std::string &email) {
        return server.post("/api/account/recovery-email", {{"current_password", password}, {"email", email}},
                           ada.accessToken);
    };
    // The address here is valid and free, so the 403 can come only from the password.
    const HttpAnswer wrong = change("correct horse battery ", "ada@example.com");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json.value("message", ""), "The current password is wrong.");
    EXPECT_EQ(change(toStd(ada.password), "BO@example.com").status, 409);
    EXPECT_EQ(change(toStd(ada.password), "not an address").status, 400);
    EXPECT_EQ(change(toStd(ada.password), " ").status, 400);
    // The fallback is the opposite of the expected value, so a missing field fails the check too.
    EXPECT_EQ(profile().value("has_email", true), false);

    // Blanks around the address are dropped and it is stored in lower case, as the profile shows
    // afterwards.
    const HttpAnswer changed = change(toStd(ada.password), " Ada@Example.com ");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(profile().value("email", ""), "ada@example.com");
    EXPECT_EQ(profile().value("has_email", false), true);
    // The account's own address again is no conflict; recovery now reaches it.
    EXPECT_EQ(change(toStd(ada.password), "ada@example.com").status, 200);
    EXPECT_EQ(server.post("/api/auth/request-recovery", {{"email", "ada@example.com"}}).status, 200);
    EXPECT_EQ(server.outboxMessages().size(), 1);
}

TEST(AccountEndpoints, DevicesAreTheCallersOwnWithTheCurrentOneMarkedAndRecentUseOnline)
{
    TestServer server;
    const SeededAccount ada = server.seedAccount(QStringLiteral("ada"), Role::Student);
    const SeededAccount bo = server.seedAccount(QStringLiteral("bo"), Role::Student);
    const QString desk = signInFrom(server, ada, "desk/top key", "Desk");
    // Puts 200 seconds between the sign-ins: the desk was last seen at 08:00:00 and the laptop at
    // 08:03:20. The desk is then too long unused to be online.
    server.advanceClock(200);
    const QString laptop = signInFrom(server, ada, "laptop");
    signInFrom(server, bo, "bo-phone");

    const HttpAnswer list = server.get("/api/account/devices", laptop);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json, Json::parse(R"([
        {"device_key": "laptop", "device_name": "Laptop", "platform": "linux", "timezone_name": "Asia/Shanghai",
         "timezone_offset_minutes": 480, "app_version": "1.2", "last_seen_at": "2027-01-15T08:03:20.000Z",
         "online": true, "is_current": true},
        {"device_key": "desk/top key", "device_name": "Desk", "platform": "linux", "timezone_name": "Asia/Shanghai",
         "timezone_offset_minutes": 480, "app_version": "1.2", "last_seen_at": "2027-01-15T08:00:00.000Z",
         "online": false, "is_current": false}])"));

    // Any call counts as use of the device.
    server.advanceClock(10);
    // The answer is of no interest; the call only has to carry the desk's token, which moves its
    // last use from 08:00:00 to 08:03:30.
    server.get("/api/catalog/courses", desk);
    const HttpAnswer used = server.get("/api/account/devices", laptop);
    ASSERT_EQ(used.json.size(), 2u);
    EXPECT_EQ(used.json[1].value("last_seen_at", ""), "2027-01-15T08:03:30.000Z");
    EXPECT_TRUE(used.json[1].value("online", false));

    // Three minutes on neither is online, and a sign-in without a device has no current one.
    server.advanceClock(180);
    // ada's seeded token belongs to no device. Both devices were last used at 08:03:30, so they
    // are now exactly 180 seconds old, which already counts as offline.
    const HttpAnswer later = server.get("/api/account/devices", ada.accessToken);
    ASSERT_EQ(later.json.size(), 2u);
    for (const Json &device : later.json) {
        // at() throws when the field is missing, so an absent flag cannot pass for false.
        EXPECT_FALSE(device.at("online").get<bool>()) << device.dump();
        EXPECT_FALSE(device.at("is_current").get<bool>()) << device.dump();
    }
}

// A device key is looked up among the caller's own devices, and deleting it ends that device's
// sign-in at once, although its access token has time left. Other devices and sign-ins without a
// device go on working.
TEST(AccountEndpoints, DeletingADeviceVoidsItsTokens)
{
    TestServer server;
    const SeededAccount ada = server.seedAccount(QStringLiteral("ada"), Role::Student);
    const SeededAccount bo = server.seedAccount(QStringLiteral("bo"), Role::Student);
    const QString desk = signInFrom(server, ada, "desk/top key");
    const QString laptop = signInFrom(server, ada, "laptop");
    const QString bosPhone = signInFrom(server, bo, "phone");

    // Another account's key, or a key of none, is not found.
    EXPECT_EQ(server.post("/api/account/devices/phone/delete", Json::object(), ada.accessToken).status, 404);
    // The refused deletion must not have touched bo's device, so the token from that phone still
    // works.
    EXPECT_EQ(server.get("/api/account/devices", bosPhone).status, 200);
    // An encoded "/" keeps the key one segment.
    const HttpAnswer other = server.post("/api/account/devices/desk%2Ftop%20key/delete", Json::object(), laptop);
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(other.json, Json::parse(R"({"deleted_current_device": false})"));
    EXPECT_EQ(server.get("/api/account/devices", desk).status, 401);
    EXPECT_EQ(server.get("/api/account/devices", laptop).json.size(), 1u);

    // A device may delete itself: this request is still answered and flagged as the current one,
    // and the next use of the same token gets 401.
    const HttpAnswer current = server.post("/api/account/devices/laptop/delete", Json::object(), laptop);
    EXPECT_EQ(current.json, Json::parse(R"({"deleted_current_device": true})"));
    EXPECT_EQ(server.get("/api/account/profile", laptop).status, 401);
    // Sign-ins without a device stay.
    EXPECT_EQ(server.get("/api/account/devices", ada.accessToken).json, Json::array());
}

} // namespace
} // namespace corvida
