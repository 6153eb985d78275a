/*
 * Sends one live streamed call through LlmService and checks the row its sink leaves in the log
 * repository. The fake provider answers over HTTP, the service hands its log record to
 * LlmLogRepositorySink, and loadEntries reads the row back. The log key has to be active from the
 * call until the entries are loaded.
 */
#include "services/logs/llm_log_repository_sink.h"

#include "security/log_crypto_service.h"
#include "services/logs/llm_log_repository.h"
#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

class TestLogPath : public LlmLogPathSource {
public:
    QString path = QDir(test::testRoot()).filePath(QStringLiteral("logs/llm_logs.jsonl"));
    QString llmLogPath() override { return path; }
};

} // namespace

TEST(LlmLogRepositorySink, LiveCallLeavesOneReadableRowInTheLog)
{
    test::run(LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("teacher"), 7));
    auto repository = std::make_shared<LlmLogRepository>(std::make_shared<TestLogPath>());

    test::FakeLlmProvider provider;
    provider.enqueue(test::FakeHttpResponse::openAiStream({"Hi ", "there"}));
    test::LlmServiceDoubles doubles;
    doubles.settings->settings.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    doubles.settings->settings.model = QStringLiteral("deepseek-chat");
    doubles.settings->settings.reasoningEffort = QStringLiteral("low");
    // The key is looked up by base URL, so it is stored under the same string that the settings
    // hold.
    doubles.apiKeys->keys.insert(doubles.settings->settings.baseUrl, QStringLiteral("k"));
    LlmService service(doubles.settings, doubles.apiKeys, doubles.calls,
                       std::make_shared<LlmLogRepositorySink>(repository));

    LlmCallRequest request;
    request.context.teacherId = 7;
    request.context.courseVersionId = 3;
    request.context.sessionId = 11;
    request.context.kpKey = QStringLiteral("1.2");
    request.context.action = QStringLiteral("learn");
    request.promptName = QStringLiteral("learn");
    request.renderedPrompt = QStringLiteral("prompt");
    const LlmCallResult result = test::run(service.startStreamingCall(request, {}).future());
    EXPECT_EQ(result.text, QStringLiteral("Hi there"));

    const QList<LlmLogEntry> entries = test::run(repository->loadEntries());
    // Cleared before the first ASSERT: a failed ASSERT leaves the test at once, and the singleton
    // would keep its key for later tests.
    LogCryptoService::instance().clear();
    ASSERT_EQ(entries.size(), 1);
    const LlmLogEntry &entry = entries[0];
    EXPECT_EQ(entry.status, QStringLiteral("ok"));
    EXPECT_EQ(entry.mode, QStringLiteral("LIVE_RECORD"));
    EXPECT_EQ(entry.model, QStringLiteral("deepseek-chat"));
    EXPECT_EQ(entry.callHash, result.callHash);
    EXPECT_EQ(entry.kpKey, QStringLiteral("1.2"));
    // "Hi " has 3 characters and "there" has 5, which makes 8.
    EXPECT_EQ(entry.responseChars, 8);
    // The provider is "custom" here: the model name deepseek-chat does not by itself select the
    // deepseek preset.
    EXPECT_EQ(entry.reasoningText,
              QStringLiteral(R"({"provider_id":"custom","model":"deepseek-chat","reasoning_effort":"low",)"
                             R"("reasoning_text":null,"reasoning_tokens":null})"));
}
