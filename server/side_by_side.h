#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvida::server {

// A few threads that share out one request's many small pieces of work
// (writing, reading or hashing the files of a batch) with the thread that
// asks: each file's creation, opening and bytes cost a while, one file after
// another. One caller at a time.
// Threads of its own rather than QtConcurrent::blockingMap over a pool:
// that starts an engine per call, which cost a batch upload of 1,000 files
// about 8 ms more (a twentieth of it).
class SideBySide {
public:
    static SideBySide &shared();

    // Runs job(i) for every i below `count` and returns once all are done;
    // on the caller's thread alone for a single job or while the threads
    // serve another caller.
    // `job` must not throw.
    void run(std::size_t count, const std::function<void(std::size_t)> &job);

    // Joins the threads (before the process's exit handlers run); later
    // runs take place on the caller's thread alone.
    void stop();

    SideBySide(const SideBySide &) = delete;
    SideBySide &operator=(const SideBySide &) = delete;

private:
    static constexpr std::size_t kThreads = 3;

    SideBySide();
    ~SideBySide();

    void take(const std::function<void(std::size_t)> &job, std::size_t count);
    void serve();

    std::mutex m_running;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const std::function<void(std::size_t)> *m_job = nullptr;
    std::size_t m_count = 0;
    std::atomic<std::size_t> m_next{0};
    std::size_t m_busy = 0;
    std::uint64_t m_round = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace corvida::server
