#include "services/client/auth_api_service.h"

#include "support/fake_llm_provider.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

TEST(AuthResponseTest, ReadsWithDefaultsAndRefusesWrongTypes)
{
    const AuthResponse defaults = AuthResponse::fromJson(Json{{"access_token", "a"}, {"user_id", nullptr}});
    EXPECT_EQ(defaults.accessToken, QStringLiteral("a"));
    EXPECT_EQ(defaults.refreshToken, QString());
    EXPECT_EQ(defaults.userId, 0);
    EXPECT_EQ(defaults.role, QStringLiteral("student"));
    EXPECT_EQ(AuthResponse::fromJson(Json{{"user_id", 7.9}, {"role", "teacher"}}).userId, 7);

    for (const Json &wrong : {Json{{"user_id", "7"}}, Json{{"role", 1}}, Json{{"token_type", 1}},
                              Json{{"expires_in", "3600"}}, Json{{"teacher_id", true}}}) {
        SCOPED_TRACE(wrong.dump());
        EXPECT_THROW(AuthResponse::fromJson(wrong), JsonReadError);
    }
    EXPECT_THROW(RecoveryRequestResponse::fromJson(Json{{"expires_in", "x"}}), JsonReadError);
    EXPECT_EQ(RecoveryRequestResponse::fromJson(Json::object()).status, QString());
}

// Answers the real server never gives.
TEST(AuthApiServiceTest, FailuresBecomeItsOwnTexts)
{
    test::FakeLlmProvider peer;
    const struct {
        test::FakeHttpResponse answer;
        QString message;
    } cases[] = {
        {test::FakeHttpResponse::json(200, Json::array({1})), QStringLiteral("Unexpected response format.")},
        {test::FakeHttpResponse::text(503, "  "), QStringLiteral("Request failed.")},
        {test::FakeHttpResponse::text(502, " Bad Gateway "), QStringLiteral("Bad Gateway")},
    };
    AuthApiService api(peer.baseUrl(QStringLiteral("/")), buildFirstPartyApiHttpClient());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        peer.enqueue(c.answer);
        try {
            test::run(api.requestRecovery(QStringLiteral("a@example.org")));
            ADD_FAILURE() << "no failure";
        } catch (const AuthApiException &error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    EXPECT_EQ(peer.requests().at(0).target, "/api/auth/request-recovery");

    AuthApiService offline(test::FakeLlmProvider::closedPortUrl(), buildFirstPartyApiHttpClient());
    try {
        test::run(offline.requestRecovery(QStringLiteral("a@example.org")));
        ADD_FAILURE() << "no failure";
    } catch (const AuthApiException &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry."));
    }
}

} // namespace
