// The threads that serve the server's requests: a job goes to the thread
// that went idle last, jobs wait while every thread is busy, and shutting
// down runs what is queued before the threads end.

#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::WorkerPool;
using namespace std::chrono_literals;

// Runs one job and waits for it; the thread it ran on.
std::thread::id runOne(WorkerPool &pool)
{
    std::promise<std::thread::id> ranOn;
    std::future<std::thread::id> answer = ranOn.get_future();
    pool.enqueue([&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
    return answer.get();
}

TEST(WorkerPool, OneJobAtATimeKeepsGoingToTheThreadThatWentIdleLast)
{
    WorkerPool pool(64);
    std::set<std::thread::id> ranOn;
    for (int i = 0; i < 200; ++i) {
        ranOn.insert(runOne(pool));
        // The thread that set the result may not be idle yet: let it get there.
        std::this_thread::sleep_for(200us);
    }
    // A pool whose idle threads share one wake-up hands such jobs round
    // all 64 threads; here the one or few that are back first serve them.
    EXPECT_LE(ranOn.size(), 8u);
}

TEST(WorkerPool, JobsWaitWhileEveryThreadIsBusyAndAllRun)
{
    constexpr int kThreads = 3;
    constexpr int kJobs = 40;
    WorkerPool pool(kThreads);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> done{0};
    std::promise<void> allDone;
    for (int i = 0; i < kJobs; ++i) {
        pool.enqueue([&] {
            const int now = ++running;
            for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
            }
            released.wait();
            --running;
            if (++done == kJobs) {
                allDone.set_value();
            }
        });
    }
    // Every thread takes a job (however long a loaded machine takes to run
    // them), and the others wait: none has ended while they hold theirs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(running.load(), kThreads);
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    allDone.get_future().wait();
    EXPECT_EQ(mostAtOnce.load(), kThreads);
}

TEST(WorkerPool, ShutdownRunsTheQueuedJobsThenEndsEveryThread)
{
    std::atomic<int> done{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    {
        WorkerPool pool(2);
        for (int i = 0; i < 10; ++i) {
            pool.enqueue([&] {
                released.wait();
                ++done;
            });
        }
        std::thread releasing([&] {
            std::this_thread::sleep_for(20ms);
            release.set_value();
        });
        pool.shutdown();
        EXPECT_EQ(done.load(), 10);
        releasing.join();
        pool.shutdown(); // a second time does nothing; the destructor a third
    }
    // An idle pool ends at once.
    WorkerPool idle(8);
    idle.shutdown();
}

} // namespace
} // namespace corvida
