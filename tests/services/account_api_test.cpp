// The account and device operations of the marketplace client: its own
// rules against scripted connections, then the same calls against our server.

#include "services/client/marketplace_api_service.h"

#include "scripted_marketplace.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

using server::Role;
using test::answer;

// Checks the account and device calls of the marketplace client twice over. The scripted tests
// queue answers with reply(), run the calls, then look at the requests kept in script->sent or at
// what the client made of each answer. The server tests sign in from named devices through
// signInFrom and build their client with clientOf on the same store, so the tokens written last
// decide which device the client speaks for.
class AccountApi : public test::ScriptedMarketplace {
protected:
    // Signs the store's account in again from a device, as the application
    // does, and keeps that sign-in's tokens.
    static void signInFrom(test::TestServer &server, test::SignedInStore &user, const std::string &deviceKey)
    {
        const test::HttpAnswer answer = server.post("/api/auth/login", {{"username", toStd(user.account.username)},
                                                                        {"password", toStd(user.account.password)},
                                                                        {"device_key", deviceKey},
                                                                        {"device_name", deviceKey + " name"},
                                                                        {"platform", "linux"}});
        // A failed ASSERT leaves only this helper, not the test that called it; the store then
        // keeps its earlier tokens.
        ASSERT_EQ(answer.status, 200) << answer.body;
        // Replaces the tokens of any earlier sign-in, so after two calls the store stands for the
        // second device.
        user.storage.service->writeAuthTokens(QString::fromStdString(answer.json.at("access_token")),
                                              QString::fromStdString(answer.json.at("refresh_token")));
    }

    static MarketplaceApiService clientOf(const test::TestServer &server, const test::SignedInStore &user)
    {
        // Built on the very storage that signInFrom writes to, so requests go out under the device
        // that signed in last.
        return MarketplaceApiService(user.storage.service, {.baseUrl = server.baseUrl()});
    }
};

TEST_F(AccountApi, RequestsCarryTheTrimmedAddressTheUntouchedPasswordAndOneEncodedKeySegment)
{
    signIn();
    const MarketplaceApiService api = service();
    // One answer for each of the four calls below, in their order; the device list is the one that
    // needs an array.
    reply({answer(200, "{}"), answer(200, "[]"), answer(200, "{}"), answer(200, "{}")});
    test::run(api.getAccountProfile());
    test::run(api.listAccountDevices());
    test::run(api.updateRecoveryEmail(QStringLiteral("  pass word "), QStringLiteral("  ada@example.com \n")));
    test::run(api.deleteAccountDevice(QStringLiteral("  desk/top key ü!~*'()[]%  ")));
    ASSERT_EQ(script->sent.size(), 4u);
    // Copies the request out by its position in the order of sending.
    const auto sent = [&](int i) { return script->sent[std::size_t(i)].request; };
    EXPECT_EQ(sent(0).method, "GET");
    EXPECT_EQ(sent(0).url.toString(QUrl::FullyEncoded), "http://127.0.0.1:9/api/account/profile");
    EXPECT_EQ(sent(1).url.toString(QUrl::FullyEncoded), "http://127.0.0.1:9/api/account/devices");
    EXPECT_EQ(sent(2).method, "POST");
    EXPECT_EQ(sent(2).url.toString(QUrl::FullyEncoded), "http://127.0.0.1:9/api/account/recovery-email");
    // The password keeps its outer blanks, since they may be part of it; the address loses its
    // blanks and the newline.
    EXPECT_EQ(sent(2).body, R"({"current_password":"  pass word ","email":"ada@example.com"})");
    // The outer blanks go and the inner ones become %20. The slash must become %2F, or the key
    // would split into two path segments. The ü turns into its two UTF-8 bytes, %C3%BC, while
    // !~*'() stay as they are.
    EXPECT_EQ(sent(3).url.toString(QUrl::FullyEncoded),
              "http://127.0.0.1:9/api/account/devices/desk%2Ftop%20key%20%C3%BC!~*'()%5B%5D%25/delete");
    EXPECT_EQ(sent(3).body, "{}");
    EXPECT_EQ(script->sent[3].header("Authorization"), "Bearer tok-1");
}

TEST_F(AccountApi, AnswersReadWithDefaultsAndRefusalsKeepTheirStatus)
{
    signIn();
    const MarketplaceApiService api = service();
    // The first answer has no email and the second a null one; both must equal a summary built
    // from defaults. The third shows that an address from the server is not trimmed, unlike one
    // the client sends.
    reply({answer(200, R"({"user_id": 3, "username": "ada", "role": "student", "has_email": false})"),
           answer(200, R"({"email": null})"), answer(200, R"({"email": " a@b.c "})")});
    EXPECT_EQ(test::run(api.getAccountProfile()), AccountProfileSummary{});
    EXPECT_EQ(test::run(api.getAccountProfile()), AccountProfileSummary{});
    EXPECT_EQ(test::run(api.getAccountProfile()).email, " a@b.c ");
    // A field that is present with the wrong type is an error and does not fall back to its
    // default.
    reply({answer(200, R"({"has_email": "yes"})")});
    EXPECT_THROW(test::run(api.getAccountProfile()), JsonReadError);
    reply({answer(200, "[]")});
    const MarketplaceApiException notAnObject = failureOf([&] { return api.getAccountProfile(); });
    EXPECT_EQ(notAnObject.message(), "Unexpected response format.");
    // The answer came with status 200, yet the error carries no status: that is kept for refusals
    // by the server.
    EXPECT_EQ(notAnObject.statusCode(), std::nullopt);

    // Three elements give two devices: the empty object becomes one with defaults, the number 3 is
    // dropped, and the offset 480.9 is cut to 480.
    reply({answer(200, R"([{}, 3, {"device_key": "k", "device_name": "Desk", "platform": "linux",
        "timezone_name": "Asia/Shanghai", "timezone_offset_minutes": 480.9, "app_version": "1.0",
        "last_seen_at": "2027-01-15T08:00:00Z", "online": true, "is_current": true}])")});
    EXPECT_EQ(test::run(api.listAccountDevices()),
              (std::vector<AccountDeviceSummary>{
                  {},
                  {"k", "Desk", "linux", "Asia/Shanghai", 480, "1.0", "2027-01-15T08:00:00Z", true, true}}));

    // An empty answer to a delete tells of another device.
    reply({answer(200, ""), answer(200, R"({"deleted_current_device": null})"),
           answer(200, R"({"deleted_current_device": true})")});
    EXPECT_FALSE(test::run(api.deleteAccountDevice("a")).deletedCurrentDevice);
    EXPECT_FALSE(test::run(api.deleteAccountDevice("a")).deletedCurrentDevice);
    EXPECT_TRUE(test::run(api.deleteAccountDevice("a")).deletedCurrentDevice);
    // Valid JSON that is not an object fails, whereas the empty body above passed.
    reply({answer(200, "true")});
    EXPECT_EQ(failureOf([&] { return api.deleteAccountDevice("a"); }).message(), "Unexpected response format.");

    const struct {
        int status;
        QByteArray body;
    } refusals[] = {{403, R"({"message": "The current password is wrong."})"},
                    {409, R"({"message": "This e-mail address is already in use."})"}};
    for (const auto &refusal : refusals) {
        reply({answer(refusal.status, refusal.body)});
        const MarketplaceApiException error =
            failureOf([&] { return api.updateRecoveryEmail(QStringLiteral("pw"), QStringLiteral("a@b.c")); });
        EXPECT_EQ(error.statusCode(), refusal.status);
        // The expected text is read from the scripted body itself, so a new row in the table needs
        // no second copy of it.
        EXPECT_EQ(error.message(), QString::fromUtf8(parseJson(refusal.body).at("message").get<std::string>()));
    }
}

TEST_F(AccountApi, AgainstTheServerTheCurrentDeviceIsMarkedAndDeletingItEndsTheSignIn)
{
    test::TestServer server;
    test::SignedInStore ada = test::signInTestAccount(server, QStringLiteral("ada"), Role::Student);
    // The order matters: the laptop signs in last, so its tokens are in the store and it is the
    // current device.
    signInFrom(server, ada, "desk/top key");
    signInFrom(server, ada, "laptop");
    const MarketplaceApiService api = clientOf(server, ada);

    const std::vector<AccountDeviceSummary> devices = test::run(api.listAccountDevices());
    // Stops here on a wrong count, because the lines below index both entries. The two are those
    // of the signInFrom calls; signInTestAccount adds none.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].deviceKey, "desk/top key");
    EXPECT_EQ(devices[0].deviceName, "desk/top key name");
    EXPECT_FALSE(devices[0].isCurrent);
    EXPECT_EQ(devices[1].deviceKey, "laptop");
    EXPECT_TRUE(devices[1].isCurrent);
    EXPECT_TRUE(devices[1].online);
    EXPECT_EQ(devices[1].lastSeenAt, "2027-01-15T08:00:00.000Z");

    // The key with "/" and a blank reaches the server as one segment.
    EXPECT_FALSE(test::run(api.deleteAccountDevice(QStringLiteral(" desk/top key "))).deletedCurrentDevice);
    // Deleting the other device leaves this sign-in working, with only the laptop listed.
    ASSERT_EQ(test::run(api.listAccountDevices()).size(), 1u);
    // The call that deletes its own device still gets its answer; only the next request is turned
    // away.
    EXPECT_TRUE(test::run(api.deleteAccountDevice(QStringLiteral("laptop"))).deletedCurrentDevice);
    try {
        test::run(api.listAccountDevices());
        // Reached only when the call returns normally; an exception of another type would leave
        // the test and fail it too.
        ADD_FAILURE() << "the deleted device's sign-in still works";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.statusCode(), 401);
    }
}

TEST_F(AccountApi, AgainstTheServerTheRecoveryAddressNeedsTheCurrentPassword)
{
    test::TestServer server;
    const test::SignedInStore ada = test::signInTestAccount(server, QStringLiteral("ada"), Role::Teacher);
    const MarketplaceApiService api = clientOf(server, ada);
    // A new account has no address, so the one read at the end can only come from the accepted
    // update.
    EXPECT_EQ(test::run(api.getAccountProfile()).email, "");
    try {
        test::run(api.updateRecoveryEmail(QStringLiteral("wrong"), QStringLiteral("ada@example.com")));
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.statusCode(), 403);
        EXPECT_EQ(error.message(), "The current password is wrong.");
    }
    // The address reads back without its blanks and in lower case.
    test::run(api.updateRecoveryEmail(ada.account.password, QStringLiteral(" Ada@Example.com ")));
    EXPECT_EQ(test::run(api.getAccountProfile()).email, "ada@example.com");
}

} // namespace
