#include "llm/llm_http.h"

#include "support/fake_llm_provider.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace corvida;
using namespace std::chrono_literals;

TEST(LlmHttp, Smoke)
{
    test::FakeLlmProvider provider;
    provider.enqueue(test::FakeHttpResponse::openAiStream({"Hel", "lo"}, 20ms));
    auto control = std::make_shared<LlmCallControl>(new QNetworkAccessManager);
    HttpRequestSpec spec;
    spec.url = QUrl(provider.baseUrl("/v1/chat/completions"));
    spec.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"X-Extra", "1"}};
    spec.body = "{\"a\":1}";
    auto body = test::run([&]() -> QCoro::Task<QByteArray> {
        auto response = co_await sendStreamingRequest(control, spec, 5s);
        co_return co_await response->readRest();
    }());
    std::printf("%s\n", body.constData());
    const auto reqs = provider.requests();
    for (auto &h : reqs.at(0).headers) std::printf("%s: %s\n", h.first.c_str(), h.second.c_str());
}
