#include "server/bounded_pool.h"

#include <algorithm>

namespace corvida::server {

BoundedPool::BoundedPool(unsigned int threads, unsigned int maxCallers, std::chrono::milliseconds maxQueueTime)
    : m_threadCount(std::max(1u, threads)), m_maxCallers(std::max(1u, maxCallers)), m_maxQueueTime(maxQueueTime)
{
    for (unsigned int i = 0; i < m_threadCount; ++i) {
        m_threads.emplace_back([this]() { work(); });
    }
}

BoundedPool::~BoundedPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads) {
        thread.join();
    }
}

std::chrono::milliseconds BoundedPool::drainTimeLocked(unsigned int callers) const
{
    // The threads take the callers' jobs in rounds of as many as there are threads.
    const unsigned int rounds = (callers + m_threadCount - 1) / m_threadCount;
    return std::chrono::ceil<std::chrono::milliseconds>(m_jobTime * rounds);
}

std::chrono::milliseconds BoundedPool::drainTime() const
{
    const std::lock_guard lock(m_mutex);
    return drainTimeLocked(m_callers);
}

bool BoundedPool::enqueue(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_callers >= m_maxCallers || drainTimeLocked(m_callers + 1) > m_maxQueueTime) {
            return false;
        }
        ++m_callers;
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void BoundedPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            // Jobs still queued run before the threads stop: their callers wait for them.
            m_wake.wait(lock, [this]() { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const Clock::time_point started = Clock::now();
        job(); // a packaged task: its exception goes to the caller
        const Clock::duration took = Clock::now() - started;
        const std::lock_guard lock(m_mutex);
        // The last jobs weigh most: the machine's load changes the time a job takes.
        m_jobTime = m_jobTime == Clock::duration::zero() ? took : (m_jobTime * 3 + took) / 4;
    }
}

void BoundedPool::leave()
{
    const std::lock_guard lock(m_mutex);
    --m_callers;
}

} // namespace corvida::server
