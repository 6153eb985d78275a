#pragma once

// The threads that serve the connection park's requests. A job goes to the
// thread that went idle last: its stack, caches and allocator arena are
// still warm, where a pool whose idle threads all wait on one condition
// hands successive jobs round the whole pool. With a few hundred threads
// (most of them there to wait for password checks) that round costs every
// request cold memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvida::server {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void enqueue(std::function<void()> job);
    // Whether no job is queued or running.
    bool idle();
    // Runs the jobs already queued, then ends every thread.
    void shutdown();

private:
    struct Idle {
        std::condition_variable wake;
        std::function<void()> job; // handed over by enqueue()
    };
    void serve();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queued; // while no thread is idle
    std::vector<Idle *> m_idle; // the last to go idle at the back
    std::size_t m_running = 0;   // jobs handed to a thread and not yet done
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace corvida::server
