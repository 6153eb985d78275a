// A learn turn's own fixed latency against the fake provider on loopback,
// with the real timers: from the call to the request reaching the provider
// plus from the first piece written to its chunk reaching the screen, and
// from the last piece written to the reply stored and the turn finished.
// The provider's own time is left out. The provider keeps connections open
// between requests, as providers do.
#include "services/session_service_fixture.h"
#include "support/test_env.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>

using namespace corvida;
using namespace corvida::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurns = 15;
constexpr double kBudgetMs = 5.0;

double ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace

class TurnLatencyBenchmark : public SessionServiceTest {};

TEST_F(TurnLatencyBenchmark, OwnTimeBeforeTheFirstChunkAndAfterTheLast)
{
    std::mutex mutex;
    std::vector<std::vector<Clock::time_point>> written;
    provider.setPieceObserver([&](std::size_t request, std::size_t piece) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (written.size() <= request) {
            written.resize(request + 1);
        }
        if (written[request].size() <= piece) {
            written[request].resize(piece + 1);
        }
        written[request][piece] = now;
    });

    provider.setKeepAlive(true);
    const qint64 sessionId = newSession();
    std::vector<double> beforeFirst;
    std::vector<double> afterLast;
    for (int turnIndex = 0; turnIndex <= kTurns; ++turnIndex) {
        enqueueStream({R"({"text":"Hal)", R"(ves are",)", R"("difficulty":"easy","mistakes":[],"next_action":"learn"})"});
        std::optional<Clock::time_point> firstChunk;
        TutorActionRequest request = turn(sessionId, QStringLiteral("learn"), QStringLiteral("What is a half?"));
        request.onChunk = [&](const QString &) {
            if (!firstChunk) {
                firstChunk = Clock::now();
            }
        };
        const std::size_t requestIndex = provider.requestCount();
        const auto started = Clock::now();
        RequestHandle<LlmCallResult> handle = start(request);
        run(handle.future());
        const auto finished = Clock::now();
        ASSERT_TRUE(firstChunk);
        const FakeHttpRequest received = provider.requests().at(requestIndex);
        // The provider's thread notes a piece after writing it, so the turn
        // may finish before the last note is taken.
        const auto allNoted = [&] {
            std::lock_guard lock(mutex);
            return written.size() > requestIndex && written[requestIndex].size() == 4u
                && std::none_of(written[requestIndex].begin(), written[requestIndex].end(),
                                [](Clock::time_point at) { return at == Clock::time_point(); });
        };
        ASSERT_TRUE(waitUntil(allNoted));
        std::lock_guard lock(mutex);
        if (turnIndex == 0) {
            continue; // the first turn also opens the database and warms the caches
        }
        beforeFirst.push_back(ms(received.receivedAt - started) + ms(*firstChunk - written[requestIndex][0]));
        afterLast.push_back(ms(finished - written[requestIndex].back()));
    }
    const double first = test::benchmarkMedian(beforeFirst);
    const double last = test::benchmarkMedian(afterLast);
    std::cout << "own time, call to first chunk: median " << first << " ms; last piece to stored reply: median "
              << last << " ms (budget " << kBudgetMs << " ms each)\n";
    test::reportBenchmarkRatio("turn_fixed_latency", std::max(first, last) / kBudgetMs, 1.0);
}
