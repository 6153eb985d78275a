#include "server/bounded_pool.h"

#include <algorithm>

namespace corvida::server {

BoundedPool::BoundedPool(unsigned int threads, unsigned int maxCallers) : m_maxCallers(std::max(1u, maxCallers))
{
    for (unsigned int i = 0; i < std::max(1u, threads); ++i) {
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

bool BoundedPool::enqueue(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_callers >= m_maxCallers) {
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
        job(); // a packaged task: its exception goes to the caller
    }
}

void BoundedPool::leave()
{
    const std::lock_guard lock(m_mutex);
    --m_callers;
}

} // namespace corvida::server
