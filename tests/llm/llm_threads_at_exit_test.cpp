// The LLM client's network managers and their threads end before the
// process's exit handlers run: the services holding them go after the event
// loop has ended, and a manager left to a deleteLater() that no loop runs
// would keep its thread, its kept connection and that connection's timer
// running through the exit.

#include "llm/llm_service.h"
#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/threads_at_exit.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Run only by the test below, in a process of its own: a streamed and a
// whole turn against a provider that keeps its connections open.
TEST(LlmThreadsAtExit, DISABLED_ChatTurns)
{
    test::reportThreadsAtExit();
    test::FakeLlmProvider provider;
    provider.setKeepAlive(true);
    provider.enqueue(test::FakeHttpResponse::openAiStream({"{\"text\": \"Hel", "lo\"}"}));
    provider.enqueue(test::FakeHttpResponse::openAiAnswer("{\"text\": \"Hello\"}"));
    test::LlmServiceDoubles doubles;
    LlmSettings &settings = doubles.settings->settings;
    settings.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    settings.providerId = QStringLiteral("openai");
    settings.model = QStringLiteral("gpt-4.1");
    settings.timeoutSeconds = 60;
    settings.llmMode = QStringLiteral("LIVE_RECORD");
    doubles.apiKeys->keys.insert(settings.baseUrl, QStringLiteral("sk-test"));
    LlmCallRequest request;
    request.promptName = QStringLiteral("learn");
    request.renderedPrompt = QStringLiteral("Teach me");

    LlmService service = doubles.makeService();
    const LlmCallResult streamed = test::run(service.startStreamingCall(request, [](const QString &) {}).future());
    EXPECT_EQ(streamed.text, QStringLiteral("{\"text\": \"Hello\"}"));
    const LlmCallResult whole = test::run(service.startCall(request).future());
    EXPECT_EQ(whole.text, QStringLiteral("{\"text\": \"Hello\"}"));
}

TEST(LlmThreadsAtExit, AfterChatTurnsOnlyTheMainThreadIsLeftWhenTheExitHandlersRun)
{
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QStringLiteral("LlmThreadsAtExit.DISABLED_ChatTurns")), QStringList())
            << "run " << run;
    }
}

} // namespace
} // namespace corvida
