// The pool that slow work (password hashing) runs on: its own threads, no
// more of them at once than it has, and a cap on the callers waiting.

#include "server/bounded_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::BoundedPool;

TEST(BoundedPool, JobsRunOnThePoolsOwnThreadsAndEachCallerGetsItsOwnResult)
{
    BoundedPool pool(2, 16);
    constexpr int kCallers = 12;
    std::vector<std::thread::id> ranOn(kCallers);
    std::vector<std::thread::id> callers(kCallers);
    std::vector<int> results(kCallers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            callers[std::size_t(i)] = std::this_thread::get_id();
            const std::optional<int> result = pool.run([&] {
                ranOn[std::size_t(i)] = std::this_thread::get_id();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return i * 10;
            });
            results[std::size_t(i)] = result.value_or(-2);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::set<std::thread::id> poolThreads;
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[std::size_t(i)], i * 10);
        EXPECT_NE(ranOn[std::size_t(i)], callers[std::size_t(i)]);
        poolThreads.insert(ranOn[std::size_t(i)]);
    }
    EXPECT_LE(poolThreads.size(), 2u);
}

TEST(BoundedPool, ACallerOverTheCapIsRefusedAtOnceAndTheNextOneAfterAFreedPlaceRuns)
{
    BoundedPool pool(1, 1);
    std::promise<void> started;
    std::promise<void> release;
    std::optional<int> first;
    std::thread holder([&] {
        first = pool.run([&] {
            started.set_value();
            release.get_future().wait();
            return 1;
        });
    });
    started.get_future().wait();
    bool ran = false;
    EXPECT_EQ(pool.run([&] {
        ran = true;
        return 2;
    }),
              std::nullopt);
    EXPECT_FALSE(ran);
    release.set_value();
    holder.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(pool.run([] { return 3; }), 3);
}

TEST(BoundedPool, AJobsExceptionReachesItsCallerAndThePoolCarriesOn)
{
    BoundedPool pool(1, 4);
    EXPECT_THROW(pool.run([]() -> int { throw std::runtime_error("broken"); }), std::runtime_error);
    EXPECT_EQ(pool.run([] { return 7; }), 7);
}

} // namespace
} // namespace corvida
