#include "server/bounded_pool.h"

#include <algorithm>
#include <tuple>

namespace corvida::server {

namespace {

// `wait` from `now`, or never when the wait is unbounded.
BoundedPool::Clock::time_point deadlineFrom(BoundedPool::Clock::time_point now, std::chrono::milliseconds wait)
{
    constexpr auto never = BoundedPool::Clock::time_point::max();
    return wait >= std::chrono::duration_cast<std::chrono::milliseconds>(never - now) ? never : now + wait;
}

// How many clients' last turns are remembered at most: past it, those of
// clients without callers are forgotten (and count as never served).
constexpr std::size_t kRememberedTurns = 1 << 16;

} // namespace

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

std::chrono::milliseconds BoundedPool::drainTime(Rank rank) const
{
    const std::lock_guard lock(m_mutex);
    std::size_t callers = m_running;
    for (auto line = m_lines.begin(); line != m_lines.end() && line->first <= rank; ++line) {
        for (const auto &[key, client] : line->second.clients) {
            callers += client.queued.size();
        }
    }
    return drainTimeLocked(static_cast<unsigned int>(callers));
}

unsigned int BoundedPool::callers() const
{
    const std::lock_guard lock(m_mutex);
    return m_callers;
}

std::vector<BoundedPool::Clients::iterator> BoundedPool::turnsOf(Line &line) const
{
    std::vector<std::tuple<std::uint64_t, std::uint64_t, Clients::iterator>> waiting;
    for (auto client = line.clients.begin(); client != line.clients.end(); ++client) {
        if (!client->second.queued.empty()) {
            const auto served = m_lastServed.find(client->first);
            waiting.emplace_back(served == m_lastServed.end() ? 0 : served->second,
                                 client->second.queued.front().arrived, client);
        }
    }
    // Least recently served first; of those never served, the one waiting longest.
    std::sort(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<Clients::iterator> turns;
    turns.reserve(waiting.size());
    for (const auto &turn : waiting) {
        turns.push_back(std::get<2>(turn));
    }
    return turns;
}

bool BoundedPool::refuseNewestOfLargest(Line &line, unsigned int least)
{
    Client *most = nullptr;
    for (auto &[key, other] : line.clients) {
        if (!other.queued.empty() && other.callers > least && (!most || other.callers > most->callers)) {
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
    refused.refuse();
    return true;
}

bool BoundedPool::makeRoomFor(const std::string &client, Rank rank)
{
    // The highest rank gives way first, to any caller of a lower one.
    for (auto line = m_lines.rbegin(); line != m_lines.rend() && line->first > rank; ++line) {
        if (refuseNewestOfLargest(line->second, 0)) {
            return true;
        }
    }
    const auto own = m_lines.find(rank);
    if (own == m_lines.end()) {
        return false;
    }
    const auto mine = own->second.clients.find(client);
    const unsigned int held = mine == own->second.clients.end() ? 0 : mine->second.callers;
    return refuseNewestOfLargest(own->second, held + 1);
}

void BoundedPool::refuseLate(Clock::time_point now)
{
    // Jobs queued or running before the one judged, of those whose turns stay.
    unsigned int ahead = m_running;
    std::vector<std::vector<Entry *>> rounds;
    for (auto &[rank, line] : m_lines) {
        // Each round of the turns takes the next job of every client in the
        // line, in the order of the turns: a client's k-th job waits for
        // the k-th round.
        rounds.clear();
        for (const Clients::iterator client : turnsOf(line)) {
            std::deque<Entry> &queued = client->second.queued;
            rounds.resize(std::max(rounds.size(), queued.size()));
            for (std::size_t k = 0; k < queued.size(); ++k) {
                rounds[k].push_back(&queued[k]);
            }
        }
        bool anyLate = false;
        for (const std::vector<Entry *> &round : rounds) {
            for (Entry *entry : round) {
                entry->late = now + drainTimeLocked(ahead + 1) > entry->deadline;
                anyLate = anyLate || entry->late;
                ahead += entry->late ? 0 : 1;
            }
        }
        if (anyLate) {
            refuseQueued(line, [](const Entry &entry) { return entry.late; });
        }
    }
}

void BoundedPool::refuseQueued(Line &line, const std::function<bool(const Entry &)> &refused)
{
    for (auto &[name, client] : line.clients) {
        for (auto entry = client.queued.begin(); entry != client.queued.end();) {
            if (!refused(*entry)) {
                ++entry;
                continue;
            }
            entry->refuse();
            entry = client.queued.erase(entry);
            --client.callers;
            --m_callers;
        }
    }
}

void BoundedPool::refuseWaiting()
{
    const std::lock_guard lock(m_mutex);
    m_refusing = true;
    for (auto &[rank, line] : m_lines) {
        refuseQueued(line, [](const Entry &) { return true; });
    }
    forgetIdle();
}

void BoundedPool::forgetIdle()
{
    for (auto line = m_lines.begin(); line != m_lines.end();) {
        std::erase_if(line->second.clients, [](const auto &client) { return client.second.callers == 0; });
        line = line->second.clients.empty() ? m_lines.erase(line) : std::next(line);
    }
}

void BoundedPool::served(const std::string &client)
{
    if (m_lastServed.size() >= kRememberedTurns) {
        std::erase_if(m_lastServed, [this](const auto &turn) {
            return std::none_of(m_lines.begin(), m_lines.end(),
                                [&](const auto &line) { return line.second.clients.contains(turn.first); });
        });
    }
    m_lastServed[client] = ++m_served;
}

bool BoundedPool::enqueue(const std::string &client, Rank rank, Entry entry)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_refusing || (m_callers >= m_maxCallers && !makeRoomFor(client, rank))) {
            forgetIdle();
            return false;
        }
        const Clock::time_point now = Clock::now();
        entry.deadline = deadlineFrom(now, m_maxQueueTime);
        entry.arrived = ++m_arrived;
        Client &own = m_lines[rank].clients[client];
        own.queued.push_back(std::move(entry));
        ++own.callers;
        ++m_callers;
        // The newcomer's turn may come too late, or push back later turns of
        // others past their deadlines: those callers hear it now.
        refuseLate(now);
        forgetIdle();
    }
    m_wake.notify_one();
    return true;
}

void BoundedPool::work()
{
    for (;;) {
        Entry job;
        Lines::iterator line;
        std::string client;
        {
            std::unique_lock lock(m_mutex);
            // Jobs still queued run before the threads stop: their callers wait for them.
            std::optional<Clients::iterator> next;
            m_wake.wait(lock, [&]() {
                for (line = m_lines.begin(); line != m_lines.end(); ++line) {
                    const std::vector<Clients::iterator> turns = turnsOf(line->second);
                    if (!turns.empty()) {
                        next = turns.front();
                        return true;
                    }
                }
                return m_stopping;
            });
            if (!next) {
                return;
            }
            // One job a turn: the client waits for the others' turns before its next.
            client = (*next)->first;
            job = std::move((*next)->second.queued.front());
            (*next)->second.queued.pop_front();
            served(client);
            ++m_running;
        }
        const Clock::time_point started = Clock::now();
        const std::function<void()> deliver = job.run(); // its exception goes to the caller
        const Clock::time_point finished = Clock::now();
        {
            const std::lock_guard lock(m_mutex);
            // The last jobs weigh most: the machine's load changes the time a job takes.
            const Clock::duration took = finished - started;
            m_jobTime = m_jobTime == Clock::duration::zero() ? took : (m_jobTime * 3 + took) / 4;
            --line->second.clients.at(client).callers;
            --m_callers;
            --m_running;
            // Slower jobs put every turn later: those that now come too late are refused.
            refuseLate(finished);
            forgetIdle();
        }
        deliver();
    }
}

} // namespace corvida::server
