// How long a streamed chunk takes from the provider's socket to the caller's
// onChunk: the fake provider notes the moment each piece has been written to
// its socket, the caller the moment the piece reaches it.
#include "llm/llm_service.h"

#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>

using namespace corvida;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pairs two timestamps for every streamed piece: the provider's observer records when piece i of a
// request was written, and the caller's onChunk records when it arrived. The pairing is by
// position, so it needs one provider request for each call, in the same order, and one onChunk for
// each piece. The 5 calls run one after another, their 1,000 differences are sorted together, and
// the median has to stay below one millisecond.
TEST(LlmStreamLatencyBenchmark, ChunkFromSocketToCaller)
{
    constexpr int kCalls = 5;
    constexpr int kChunks = 200;

    test::FakeLlmProvider provider;
    std::mutex mutex;
    std::vector<std::array<Clock::time_point, kChunks>> written(kCalls);
    // The observer writes into locals of the test by reference, under the mutex that the test also
    // takes before reading them.
    provider.setPieceObserver([&](std::size_t request, std::size_t piece) {
        // The time is taken before the lock, so waiting for the mutex does not shift it.
        const auto now = Clock::now();
        // Drops whatever has no slot, such as a piece after the 200 deltas, instead of writing
        // past the array.
        if (request < written.size() && piece < kChunks) {
            std::lock_guard lock(mutex);
            written[request][piece] = now;
        }
    });

    test::LlmServiceDoubles doubles;
    LlmSettings &settings = doubles.settings->settings;
    settings.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    settings.providerId = QStringLiteral("openai");
    settings.model = QStringLiteral("gpt-4.1");
    settings.llmMode = QStringLiteral("LIVE");
    // The key is filed under the base URL, so baseUrl has to be set before this line.
    doubles.apiKeys->keys.insert(settings.baseUrl, QStringLiteral("sk-bench"));
    LlmService service = doubles.makeService();

    std::vector<double> latenciesUs;
    for (int call = 0; call < kCalls; ++call) {
        std::vector<std::string> deltas;
        for (int i = 0; i < kChunks; ++i) {
            deltas.push_back("w" + std::to_string(i) + " ");
        }
        // Pieces 3 ms apart, so that each travels on its own.
        provider.enqueue(test::FakeHttpResponse::openAiStream(deltas, 3ms));
        std::vector<Clock::time_point> delivered;
        // Reserved up front, so that no reallocation happens inside the timed callback.
        delivered.reserve(kChunks);
        LlmCallRequest request;
        request.promptName = QStringLiteral("bench");
        request.renderedPrompt = QStringLiteral("Stream, please.");
        auto handle = service.startStreamingCall(request, [&](const QString &) { delivered.push_back(Clock::now()); });
        const LlmCallResult result = test::run(handle.future());
        // Were two pieces merged or one lost, index i would no longer mean the same piece on both
        // sides, so the test stops here.
        ASSERT_EQ(delivered.size(), std::size_t(kChunks));
        std::lock_guard lock(mutex);
        for (int i = 0; i < kChunks; ++i) {
            latenciesUs.push_back(std::chrono::duration<double, std::micro>(delivered[i] - written[call][i]).count());
        }
    }

    std::sort(latenciesUs.begin(), latenciesUs.end());
    // Needs the sorted samples. The position is cut down to an index: with 1,000 samples at(0.5)
    // reads index 499 and at(0.99) index 989.
    auto at = [&](double q) { return latenciesUs[static_cast<std::size_t>(q * (latenciesUs.size() - 1))]; };
    std::cout << "chunk latency, socket write to onChunk, " << latenciesUs.size() << " chunks: median " << at(0.5)
              << " us, p90 " << at(0.9) << " us, p99 " << at(0.99) << " us, max " << latenciesUs.back() << " us\n";
    EXPECT_LT(at(0.5), 1000.0);
}
