#include "server/worker_pool.h"

#include <utility>

namespace corvida::server {

WorkerPool::WorkerPool(std::size_t threads)
{
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { serve(); });
    }
}

WorkerPool::~WorkerPool()
{
    shutdown();
}

void WorkerPool::enqueue(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_idle.empty()) {
        m_queued.push_back(std::move(job));
        return;
    }
    Idle *idle = m_idle.back();
    m_idle.pop_back();
    ++m_running;
    idle->job = std::move(job);
    // Under the lock: once it has the job, the thread may end (shutting
    // down) and take its condition with it.
    idle->wake.notify_one();
}

bool WorkerPool::idle()
{
    const std::lock_guard lock(m_mutex);
    return m_queued.empty() && m_running == 0;
}

void WorkerPool::shutdown()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        for (Idle *idle : m_idle) {
            idle->wake.notify_one();
        }
    }
    for (std::thread &thread : m_threads) {
        thread.join();
    }
}

void WorkerPool::serve()
{
    Idle self;
    std::unique_lock lock(m_mutex);
    while (true) {
        std::function<void()> job;
        if (!m_queued.empty()) {
            job = std::move(m_queued.front());
            m_queued.pop_front();
            ++m_running;
        } else if (m_stopping) {
            return;
        } else {
            m_idle.push_back(&self);
            self.wake.wait(lock, [&] { return self.job || m_stopping; });
            if (!self.job) {
                // Stopping: this thread leaves the idle ones before it ends.
                std::erase(m_idle, &self);
                continue;
            }
            job = std::exchange(self.job, nullptr);
        }
        lock.unlock();
        job();
        job = nullptr; // what the job holds goes before the lock is taken again
        lock.lock();
        --m_running;
    }
}

} // namespace corvida::server
