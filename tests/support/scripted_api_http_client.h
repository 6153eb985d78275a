#pragma once

// First-party connections that answer from a script instead of a server,
// for the client rules our server never exercises (blank bodies, odd types,
// dropped connections) and for exactly what goes out on the wire.
//
//   auto script = std::make_shared<test::ApiScript>();
//   options.clientFactory = test::scriptedClientFactory(script);
//   script->replies.push_back(test::scriptedAnswer(200, R"({"ok": true})"));
//   ... call the client ...
//   script->sent[0].request.body  // what went out

#include "services/api_http_client.h"

#include <QByteArray>

#include <deque>
#include <exception>
#include <memory>
#include <variant>
#include <vector>

namespace corvida::test {

// One scripted reply: an answer, or a failure thrown instead of one.
using ScriptedReply = std::variant<ApiHttpResponse, std::exception_ptr>;

ApiHttpResponse scriptedAnswer(int status, const QByteArray &body = {});

struct SentRequest {
    int client = 0; // which connection, counting from 1
    ApiHttpRequest request;
    QByteArray header(const QByteArray &name) const;
};

// The connections a client builds, all reading one script in order.
struct ApiScript {
    std::deque<ScriptedReply> replies;
    std::vector<SentRequest> sent;
    int built = 0;
    int closed = 0;
};

class ScriptedApiHttpClient : public ApiHttpClient {
public:
    ScriptedApiHttpClient(std::shared_ptr<ApiScript> script, int number)
        : m_script(std::move(script)), m_number(number)
    {
    }

    // Throws std::logic_error when the script has run out.
    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override;
    void close() override { ++m_script->closed; }

private:
    std::shared_ptr<ApiScript> m_script;
    int m_number;
};

// Each call builds a new connection reading the script.
ApiHttpClientFactory scriptedClientFactory(std::shared_ptr<ApiScript> script);

} // namespace corvida::test
