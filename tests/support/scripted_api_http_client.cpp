/*
 * Plays a script back as first-party connections: a send logs its request, then takes the front
 * reply of the queue that the connections of one factory share.
 */
#include "support/scripted_api_http_client.h"

#include <stdexcept>

namespace corvida::test {

ApiHttpResponse scriptedAnswer(int status, const QByteArray &body)
{
    return {status, {}, body};
}

QByteArray SentRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

QCoro::Task<ApiHttpResponse> ScriptedApiHttpClient::send(ApiHttpRequest request)
{
    // Logged before a reply is looked up, so a request that ends in a scripted exception or finds
    // the queue empty still shows in the script's record.
    m_script->sent.push_back({m_number, request});
    if (m_script->replies.empty()) {
        throw std::logic_error("no reply scripted for " + request.url.toString().toStdString());
    }
    ScriptedReply reply = std::move(m_script->replies.front());
    m_script->replies.pop_front();
    if (auto *error = std::get_if<std::exception_ptr>(&reply)) {
        std::rethrow_exception(*error);
    }
    co_return std::get<ApiHttpResponse>(reply);
}

ApiHttpClientFactory scriptedClientFactory(std::shared_ptr<ApiScript> script)
{
    return [script = std::move(script)] {
        return std::make_shared<ScriptedApiHttpClient>(script, ++script->built);
    };
}

} // namespace corvida::test
