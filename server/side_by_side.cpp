/*
 * Shares the indices below a count among a few standing threads and the caller, who all draw from
 * one atomic counter. run() publishes the job as a new round under m_mutex and wakes the threads,
 * serve() takes part in each round once, and the caller waits until they have left it. m_running
 * is held for the whole round, which keeps stop() and other callers out.
 */
#include "server/side_by_side.h"

#include "common/process_threads.h"

namespace corvida::server {

SideBySide &SideBySide::shared()
{
    static SideBySide sideBySide;
    return sideBySide;
}

SideBySide::SideBySide()
{
    for (std::size_t i = 0; i < kThreads; ++i) {
        m_threads.emplace_back([this] { serve(); });
    }
    endThreadsBeforeExit([this] { stop(); });
}

SideBySide::~SideBySide()
{
    stop();
}

void SideBySide::stop()
{
    // Not while a caller shares work out.
    const std::lock_guard running(m_running);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

void SideBySide::run(std::size_t count, const std::function<void(std::size_t)> &job)
{
    std::unique_lock running(m_running, std::defer_lock);
    if (count < 2 || !running.try_lock()) {
        for (std::size_t i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_job = &job;
        m_count = count;
        m_next.store(0);
        // After stop() this is 0: the caller draws every index itself and the wait below returns
        // at once.
        m_busy = m_threads.size();
        ++m_round;
    }
    m_wake.notify_all();
    take(job, count);
    std::unique_lock lock(m_mutex);
    // Even a thread that got no index must have left: it still uses `job`, which may die when this
    // returns, and a late one would draw from the next round's counter.
    m_done.wait(lock, [this] { return m_busy == 0; });
    m_job = nullptr;
}

void SideBySide::take(const std::function<void(std::size_t)> &job, std::size_t count)
{
    // With count 5 and four threads drawing, m_next ends at 9: five indices, then one past the end
    // for each thread.
    for (std::size_t i = m_next.fetch_add(1); i < count; i = m_next.fetch_add(1)) {
        job(i);
    }
}

void SideBySide::serve()
{
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    while (true) {
        // A thread that gets here only after round 1 was published missed the notification, but 1
        // != 0 lets it join, as m_busy expects.
        m_wake.wait(lock, [&] { return m_stopping || m_round != seen; });
        if (m_stopping) {
            return;
        }
        seen = m_round;
        const std::function<void(std::size_t)> *job = m_job;
        const std::size_t count = m_count;
        lock.unlock();
        take(*job, count);
        lock.lock();
        if (--m_busy == 0) {
            m_done.notify_one();
        }
    }
}

} // namespace corvida::server
