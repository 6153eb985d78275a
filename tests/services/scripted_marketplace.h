#pragma once

// A marketplace client over scripted connections, for the client's own
// rules: answers and faults our server does not make (blank bodies, 304,
// malformed lists, dropped connections), and exactly what goes out.
//
//   class MyRules : public test::ScriptedMarketplace {};
//   TEST_F(MyRules, ...) {
//       signIn();
//       const MarketplaceApiService api = service();
//       reply({answer(200, "[]")});
//       test::run(api.listCourses());
//       script->sent[0].request.url  // what went out
//   }

#include "services/client/marketplace_api_service.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <variant>

namespace corvida::test {

using Transport = FirstPartyTransportError;

// One scripted reply: an answer, or a failure thrown instead of one.
using Reply = std::variant<ApiHttpResponse, std::exception_ptr>;

inline ApiHttpResponse answer(int status, const QByteArray &body = {})
{
    return {status, {}, body};
}

inline Reply failure(Transport::Kind kind, const QString &text)
{
    return std::make_exception_ptr(Transport(kind, text));
}

struct SentRequest {
    int client = 0; // which connection, counting from 1
    ApiHttpRequest request;
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : request.headers) {
            if (key == name) {
                return value;
            }
        }
        return {};
    }
};

// The connections the service builds, all reading one script.
struct Script {
    std::deque<Reply> replies;
    std::vector<SentRequest> sent;
    int built = 0;
    int closed = 0;
};

class ScriptedClient : public ApiHttpClient {
public:
    ScriptedClient(std::shared_ptr<Script> script, int number) : m_script(std::move(script)), m_number(number) {}

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        m_script->sent.push_back({m_number, request});
        if (m_script->replies.empty()) {
            throw std::logic_error("no reply scripted for " + request.url.toString().toStdString());
        }
        Reply reply = std::move(m_script->replies.front());
        m_script->replies.pop_front();
        if (auto *error = std::get_if<std::exception_ptr>(&reply)) {
            std::rethrow_exception(*error);
        }
        co_return std::get<ApiHttpResponse>(reply);
    }

    void close() override { ++m_script->closed; }

private:
    std::shared_ptr<Script> m_script;
    int m_number;
};

class ScriptedMarketplace : public ::testing::Test {
protected:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    OpenedSecureStorage storage = makeOpenedSecureStorage();

    // Base URL "http://127.0.0.1:9".
    MarketplaceApiService service()
    {
        MarketplaceApiService::Options options;
        options.baseUrl = QStringLiteral("http://127.0.0.1:9/");
        options.clientFactory = [script = script] {
            return std::make_shared<ScriptedClient>(script, ++script->built);
        };
        options.retryPause = std::chrono::milliseconds(1);
        return MarketplaceApiService(storage.service, options);
    }

    void signIn(const QString &access = QStringLiteral("tok-1")) { storage.service->writeAuthTokens(access, "ref-1"); }

    void reply(std::initializer_list<Reply> replies) { script->replies.insert(script->replies.end(), replies); }

    template <typename Call>
    MarketplaceApiException failureOf(Call call)
    {
        try {
            run(call());
        } catch (const MarketplaceApiException &error) {
            return error;
        }
        ADD_FAILURE() << "the call did not fail with MarketplaceApiException";
        return MarketplaceApiException(QString());
    }
};

} // namespace corvida::test
