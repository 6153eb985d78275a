#pragma once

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
// never takes more of the machine than they are, and a cap on the callers
// waiting for it, so that they never hold most of the HTTP workers.
//
//   BoundedPool pool(2, 32);
//   std::optional<QString> hash = pool.run([&] { return slowHash(password); });
//   if (!hash) { ... the pool is full: refuse the request ... }
class BoundedPool {
public:
    BoundedPool(unsigned int threads, unsigned int maxCallers);
    ~BoundedPool();
    BoundedPool(const BoundedPool &) = delete;
    BoundedPool &operator=(const BoundedPool &) = delete;

    // Runs `job` on one of the pool's threads and waits for its result (its
    // exception is thrown here); none, at once, when `maxCallers` callers
    // are already waiting. The job may use the caller's references: the
    // caller waits until it has run.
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

    unsigned int m_maxCallers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    unsigned int m_callers = 0; // waiting for a job that is queued or running
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace corvida::server
