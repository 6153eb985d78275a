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

unsigned int BoundedPool::callers() const
{
    const std::lock_guard lock(m_mutex);
    return m_callers;
}

bool BoundedPool::makeRoomFor(const std::string &client)
{
    const auto mine = m_clients.find(client);
    const unsigned int held = mine == m_clients.end() ? 0 : mine->second.callers;
    Client *most = nullptr;
    for (auto &[key, other] : m_clients) {
        if (!other.queued.empty() && other.callers > held + 1 && (!most || other.callers > most->callers)) {
            most = &other;
        }
    }
    if (!most) {
        return false;
    }
    // The newest: the one that has waited least.
    Entry refused = std::move(most->queued.back());
    most->queued.pop_back();
    --most->callers;
    --m_callers;
    // An emptied queue keeps its turn, which the threads then pass over.
    refused.refuse();
    return true;
}

bool BoundedPool::enqueue(const std::string &client, Entry entry)
{
    {
        const std::lock_guard lock(m_mutex);
        const bool full = m_callers >= m_maxCallers || drainTimeLocked(m_callers + 1) > m_maxQueueTime;
        if (full && !makeRoomFor(client)) {
            return false;
        }
        Client &own = m_clients[client];
        if (!own.hasTurn) {
            m_turns.push_back(client);
            own.hasTurn = true;
        }
        own.queued.push_back(std::move(entry));
        ++own.callers;
        ++m_callers;
    }
    m_wake.notify_one();
    return true;
}

void BoundedPool::forgetIdle(std::unordered_map<std::string, Client>::iterator client)
{
    if (client->second.callers == 0 && !client->second.hasTurn) {
        m_clients.erase(client);
    }
}

void BoundedPool::work()
{
    for (;;) {
        Entry job;
        std::string client;
        {
            std::unique_lock lock(m_mutex);
            // Jobs still queued run before the threads stop: their callers wait for them.
            for (;;) {
                m_wake.wait(lock, [this]() { return m_stopping || !m_turns.empty(); });
                if (m_turns.empty()) {
                    return;
                }
                client = std::move(m_turns.front());
                m_turns.pop_front();
                const auto turn = m_clients.find(client);
                if (turn->second.queued.empty()) {
                    turn->second.hasTurn = false;
                    forgetIdle(turn);
                    continue;
                }
                job = std::move(turn->second.queued.front());
                turn->second.queued.pop_front();
                // One job a turn: the client waits for the others' turns before its next.
                if (turn->second.queued.empty()) {
                    turn->second.hasTurn = false;
                } else {
                    m_turns.push_back(client);
                }
                break;
            }
        }
        const Clock::time_point started = Clock::now();
        const std::function<void()> deliver = job.run(); // its exception goes to the caller
        const Clock::duration took = Clock::now() - started;
        {
            const std::lock_guard lock(m_mutex);
            // The last jobs weigh most: the machine's load changes the time a job takes.
            m_jobTime = m_jobTime == Clock::duration::zero() ? took : (m_jobTime * 3 + took) / 4;
            const auto done = m_clients.find(client);
            --done->second.callers;
            --m_callers;
            forgetIdle(done);
        }
        deliver();
    }
}

} // namespace corvida::server
