#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvida::server {

// A few threads of their own for slow work (password hashing), so that it
// never takes more of the machine than they are, and a queue of callers in
// front of them, bounded twice: by a count, so that the callers never hold
// every HTTP worker, and by the time the queue takes to drain (estimated
// from the jobs that ran lately), so that no caller waits longer than a
// client would.
//
//   BoundedPool pool(2, 60, std::chrono::seconds(20));
//   std::optional<QString> hash = pool.run([&] { return slowHash(password); });
//   if (!hash) { ... the queue is full: refuse, retry after pool.drainTime() ... }
class BoundedPool {
public:
    using Clock = std::chrono::steady_clock;

    BoundedPool(unsigned int threads, unsigned int maxCallers,
                std::chrono::milliseconds maxQueueTime = std::chrono::milliseconds::max());
    ~BoundedPool();
    BoundedPool(const BoundedPool &) = delete;
    BoundedPool &operator=(const BoundedPool &) = delete;

    // Runs `job` on one of the pool's threads and waits for its result (its
    // exception is thrown here); none, at once, when `maxCallers` callers
    // are already waiting or those would keep it waiting longer than
    // `maxQueueTime`. The job may use the caller's references: the caller
    // waits until it has run.
    template <typename Job>
    auto run(Job &&job) -> std::optional<std::invoke_result_t<Job &>>
    {
        using Result = std::invoke_result_t<Job &>;
        static_assert(!std::is_void_v<Result>, "a pooled job gives a result");
        // Shared with the thread, which may still hold it after the caller has its result.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Job>(job));
        std::future<Result> result = task->get_future();
        if (!enqueue([task]() { (*task)(); })) {
            return std::nullopt;
        }
        const Waiting waiting(*this);
        return result.get();
    }

    // How long the callers waiting now will take to be served, by the
    // recent jobs' time: what a refused caller is told to wait.
    std::chrono::milliseconds drainTime() const;

private:
    // A caller waiting for its job: counted against the cap until it has the result.
    struct Waiting {
        explicit Waiting(BoundedPool &pool) : pool(pool) {}
        ~Waiting() { pool.leave(); }
        Waiting(const Waiting &) = delete;
        Waiting &operator=(const Waiting &) = delete;
        BoundedPool &pool;
    };

    bool enqueue(std::function<void()> job);
    void leave();
    void work();
    std::chrono::milliseconds drainTimeLocked(unsigned int callers) const;

    unsigned int m_threadCount;
    unsigned int m_maxCallers;
    std::chrono::milliseconds m_maxQueueTime;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    unsigned int m_callers = 0; // waiting for a job that is queued or running
    // A moving average of the jobs' running time; zero until one has run.
    Clock::duration m_jobTime{};
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace corvida::server
