// The pool that slow work (password hashing) runs on: its own threads, no
// more of them at once than it has, a cap on the callers waiting, a bound on
// each caller's wait, callers in front served first, and the queue shared
// fairly between clients.

#include "server/bounded_pool.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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
            const std::optional<int> result = pool.run("client " + std::to_string(i % 3), [&] {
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
    // Every place is free by the time its caller has the result.
    EXPECT_EQ(pool.callers(), 0u);
}

TEST(BoundedPool, ACallerOverTheCapIsRefusedAtOnceAndTheNextOneAfterAFreedPlaceRuns)
{
    BoundedPool pool(1, 1);
    std::promise<void> started;
    std::promise<void> release;
    std::optional<int> first;
    std::thread holder([&] {
        first = pool.run("a", [&] {
            started.set_value();
            release.get_future().wait();
            return 1;
        });
    });
    started.get_future().wait();
    bool ran = false;
    // Another client finds no queued caller to take the place of: the
    // running one keeps it.
    for (const char *client : {"a", "b"}) {
        EXPECT_EQ(pool.run(client, [&] {
            ran = true;
            return 2;
        }),
                  std::nullopt)
            << client;
    }
    EXPECT_FALSE(ran);
    release.set_value();
    holder.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(pool.run("b", [] { return 3; }), 3);
}

TEST(BoundedPool, AJobsExceptionReachesItsCallerAndThePoolCarriesOn)
{
    BoundedPool pool(1, 4);
    EXPECT_THROW(pool.run("a", []() -> int { throw std::runtime_error("broken"); }), std::runtime_error);
    EXPECT_EQ(pool.run("a", [] { return 7; }), 7);
}

// One thread held by a first job, and callers started one at a time, each
// once the pool has taken or refused the one before: what ran, in order,
// and who was refused.
class OneThreadPool : public ::testing::Test {
protected:
    OneThreadPool()
    {
        m_holder = std::thread([this] {
            m_pool.run("a", [this] {
                m_started.set_value();
                m_release.get_future().wait();
                return 0;
            });
        });
        m_started.get_future().wait();
    }
    ~OneThreadPool() override
    {
        release();
        for (std::thread &caller : m_callers) {
            caller.join();
        }
    }

    // Starts a caller of `client` whose job is named `name`.
    void call(const std::string &client, const std::string &name, BoundedPool::Rank rank = BoundedPool::kFront)
    {
        const unsigned int before = m_pool.callers() + m_refusedCount;
        m_callers.emplace_back([this, client, name, rank] {
            const std::optional<int> result = m_pool.run(
                client,
                [this, name] {
                    const std::lock_guard lock(m_mutex);
                    m_ran.push_back(name);
                    return 0;
                },
                rank);
            if (!result) {
                const std::lock_guard lock(m_mutex);
                m_refused.insert(name);
                ++m_refusedCount;
            }
        });
        ASSERT_TRUE(test::waitUntil([&] { return m_pool.callers() + m_refusedCount > before; })) << name;
    }
    void release()
    {
        if (!m_released) {
            m_released = true;
            m_release.set_value();
            m_holder.join();
        }
    }
    std::vector<std::string> ran()
    {
        release();
        for (std::thread &caller : m_callers) {
            caller.join();
        }
        m_callers.clear();
        return m_ran;
    }

    BoundedPool m_pool{1, 4};
    std::set<std::string> m_refused;

private:
    std::promise<void> m_started;
    std::promise<void> m_release;
    bool m_released = false;
    std::thread m_holder;
    std::list<std::thread> m_callers;
    std::mutex m_mutex;
    std::vector<std::string> m_ran;
    std::atomic<unsigned int> m_refusedCount = 0;
};

// Each client gets one job a turn, the one served least recently first and
// one never served before any other: the fixture's running job is a's, so b,
// though it came later, goes first, and then a, before b's second.
TEST_F(OneThreadPool, ClientsTakeTurnsOneJobEachTheLeastRecentlyServedFirst)
{
    call("a", "a1");
    call("b", "b1");
    call("b", "b2");
    EXPECT_TRUE(m_refused.empty());
    EXPECT_EQ(ran(), (std::vector<std::string>{"b1", "a1", "b2"}));
}

TEST_F(OneThreadPool, AFullQueueGivesTheNewestPlacesOfTheLargestClientToOthers)
{
    // The running job and three waiting fill the queue, all of one client.
    for (const char *name : {"a1", "a2", "a3"}) {
        call("a", name);
    }
    // Each newcomer takes the newest waiting place of the client holding
    // most, while that one holds more than the newcomer would.
    call("b", "b1");
    call("c", "c1");
    call("d", "d1");
    EXPECT_EQ(m_refused, (std::set<std::string>{"a3", "a2", "a1"}));
    // Each client now holds one (a its running job): nobody gives way.
    call("e", "e1");
    call("a", "a4");
    EXPECT_EQ(m_refused, (std::set<std::string>{"a3", "a2", "a1", "e1", "a4"}));
    EXPECT_EQ(ran(), (std::vector<std::string>{"b1", "c1", "d1"}));
}

TEST_F(OneThreadPool, CallersInFrontRunFirstAndTakeThePlacesOfThoseBehind)
{
    constexpr BoundedPool::Rank kBehind{1, 0};
    call("g", "g1", kBehind);
    call("g", "g2", kBehind);
    call("h", "h1", kBehind);
    // The queue is full. A caller in front takes the newest place behind,
    // though no client there holds more than it would.
    call("s", "s1");
    EXPECT_EQ(m_refused, (std::set<std::string>{"g2"}));
    // One behind takes no place in front, nor one of a client behind that
    // holds no more than it.
    call("h", "h2", kBehind);
    call("k", "k1", kBehind);
    EXPECT_EQ(m_refused, (std::set<std::string>{"g2", "h2", "k1"}));
    // The front caller came last and runs first; behind, turns as ever.
    EXPECT_EQ(ran(), (std::vector<std::string>{"s1", "g1", "h1"}));
}

// A school holds many callers while many clients send a few each, again and
// again: each newcomer's first turn comes before the school's later ones.
// However the turns shift, no caller's job runs later than the bound: as
// every job takes at least `kJob`, no more jobs run after a caller came and
// before its own than fit in the bound. The others wait no more than that
// either, and the school is served, not shut out.
TEST(BoundedPool, NoCallersJobRunsLaterThanTheBoundWhateverItsPlaceInTheTurns)
{
    constexpr auto kJob = std::chrono::milliseconds(4);
    constexpr auto kBound = std::chrono::milliseconds(160);
    // One more: a job that started as the caller came, before it queued.
    constexpr unsigned int kMostAhead = kBound / kJob;
    constexpr int kSchool = 40;
    constexpr int kClients = 16;
    constexpr int kCallsEach = 12;
    BoundedPool pool(1, 256, kBound);
    std::atomic<unsigned int> jobsStarted = 0;
    std::atomic<unsigned int> mostAhead = 0;
    std::atomic<int> schoolServed = 0;
    std::atomic<int> schoolLeft = kSchool;
    // Runs one call; whether its job ran.
    const auto call = [&](const std::string &client) {
        const unsigned int came = jobsStarted;
        return pool
            .run(client,
                 [&] {
                     const unsigned int ahead = jobsStarted++ - came;
                     unsigned int most = mostAhead;
                     while (ahead > most && !mostAhead.compare_exchange_weak(most, ahead)) {
                     }
                     std::this_thread::sleep_for(kJob);
                     return true;
                 })
            .has_value();
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < kSchool; ++i) {
        callers.emplace_back([&] {
            schoolServed += call("school") ? 1 : 0;
            --schoolLeft;
        });
    }
    for (int i = 0; i < 2 * kClients; ++i) {
        callers.emplace_back([&, i] {
            for (int n = 0; n < kCallsEach || (schoolLeft > 0 && n < 20 * kCallsEach); ++n) {
                if (!call("client " + std::to_string(i / 2))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    EXPECT_LE(mostAhead, kMostAhead);
    EXPECT_GT(schoolServed, 0);
    EXPECT_EQ(pool.callers(), 0u);
}

} // namespace
} // namespace corvida

namespace corvida {
namespace {

// A stopping server's grace is over: the callers still waiting are answered
// at once, and so is every later one, while the job under way ends as it would.
TEST(BoundedPool, RefusingTheWaitingAnswersEveryQueuedAndLaterCallerAndLetsTheRunningJobEnd)
{
    BoundedPool pool(1, 16);
    std::promise<void> started;
    std::promise<void> release;
    std::optional<int> running;
    std::thread holder([&] {
        running = pool.run("school", [&] {
            started.set_value();
            release.get_future().wait();
            return 1;
        });
    });
    started.get_future().wait();
    std::atomic<int> ran{0};
    std::vector<std::optional<int>> waited(4, 0);
    std::vector<std::thread> waiting;
    for (std::size_t i = 0; i < waited.size(); ++i) {
        waiting.emplace_back([&, i] {
            waited[i] = pool.run(i % 2 ? "school" : "elsewhere", [&] { return ++ran; },
                                 i < 2 ? BoundedPool::kFront : BoundedPool::Rank{1, 0});
        });
    }
    ASSERT_TRUE(test::waitUntil([&] { return pool.callers() == 5; }));

    pool.refuseWaiting();
    for (std::thread &thread : waiting) {
        thread.join();
    }
    for (const std::optional<int> &answer : waited) {
        EXPECT_EQ(answer, std::nullopt);
    }
    EXPECT_EQ(pool.run("later", [&] { return ++ran; }), std::nullopt);
    release.set_value();
    holder.join();
    EXPECT_EQ(running, 1);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.callers(), 0u);
}

} // namespace
} // namespace corvida
