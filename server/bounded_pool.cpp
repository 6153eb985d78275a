#include "server/bounded_pool.h"

#include <algorithm>

namespace corvida::server {

namespace {

std::size_t lineOf(BoundedPool::Rank rank)
{
    return static_cast<std::size_t>(rank);
}

// `wait` from `now`, or never when the wait is unbounded.
BoundedPool::Clock::time_point deadlineFrom(BoundedPool::Clock::time_point now, std::chrono::milliseconds wait)
{
    constexpr auto never = BoundedPool::Clock::time_point::max();
    return wait >= std::chrono::duration_cast<std::chrono::milliseconds>(never - now) ? never : now + wait;
}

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
    for (std::size_t line = 0; line <= lineOf(rank); ++line) {
        for (const auto &[key, client] : m_lines[line].clients) {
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
    // An emptied queue keeps its turn, which the threads then pass over.
    refused.refuse();
    return true;
}

bool BoundedPool::makeRoomFor(const std::string &client, Rank rank)
{
    // The last rank gives way first, to any caller ahead of it.
    for (std::size_t line = m_lines.size(); line-- > lineOf(rank) + 1;) {
        if (refuseNewestOfLargest(m_lines[line], 0)) {
            return true;
        }
    }
    Line &own = m_lines[lineOf(rank)];
    const auto mine = own.clients.find(client);
    const unsigned int held = mine == own.clients.end() ? 0 : mine->second.callers;
    return refuseNewestOfLargest(own, held + 1);
}

void BoundedPool::refuseLate(Clock::time_point now)
{
    // Jobs queued or running before the one judged, of those whose turns stay.
    unsigned int ahead = m_running;
    std::vector<std::vector<Entry *>> rounds;
    for (Line &line : m_lines) {
        // Each round of the turns takes the next job of every client in the
        // line, in the order of the turns: a client's k-th job waits for
        // the k-th round.
        rounds.clear();
        for (const std::string &name : line.turns) {
            std::deque<Entry> &queued = line.clients.at(name).queued;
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
    // A client emptied so keeps its turn, which the threads then pass over.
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
    for (Line &line : m_lines) {
        refuseQueued(line, [](const Entry &) { return true; });
    }
}

bool BoundedPool::enqueue(const std::string &client, Rank rank, Entry entry)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_refusing || (m_callers >= m_maxCallers && !makeRoomFor(client, rank))) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        entry.deadline = deadlineFrom(now, m_maxQueueTime);
        Line &line = m_lines[lineOf(rank)];
        Client &own = line.clients[client];
        if (!own.hasTurn) {
            line.turns.push_back(client);
            own.hasTurn = true;
        }
        own.queued.push_back(std::move(entry));
        ++own.callers;
        ++m_callers;
        // The newcomer's turn may come too late, or push back later turns of
        // others past their deadlines: those callers hear it now.
        refuseLate(now);
    }
    m_wake.notify_one();
    return true;
}

void BoundedPool::forgetIdle(Line &line, std::unordered_map<std::string, Client>::iterator client)
{
    if (client->second.callers == 0 && !client->second.hasTurn) {
        line.clients.erase(client);
    }
}

BoundedPool::Line *BoundedPool::nextLine()
{
    for (Line &line : m_lines) {
        if (!line.turns.empty()) {
            return &line;
        }
    }
    return nullptr;
}

void BoundedPool::work()
{
    for (;;) {
        Entry job;
        std::string client;
        Line *line = nullptr;
        {
            std::unique_lock lock(m_mutex);
            // Jobs still queued run before the threads stop: their callers wait for them.
            for (;;) {
                m_wake.wait(lock, [this]() { return m_stopping || nextLine() != nullptr; });
                line = nextLine();
                if (!line) {
                    return;
                }
                client = std::move(line->turns.front());
                line->turns.pop_front();
                const auto turn = line->clients.find(client);
                if (turn->second.queued.empty()) {
                    turn->second.hasTurn = false;
                    forgetIdle(*line, turn);
                    continue;
                }
                job = std::move(turn->second.queued.front());
                turn->second.queued.pop_front();
                // One job a turn: the client waits for the others' turns before its next.
                if (turn->second.queued.empty()) {
                    turn->second.hasTurn = false;
                } else {
                    line->turns.push_back(client);
                }
                break;
            }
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
            const auto done = line->clients.find(client);
            --done->second.callers;
            --m_callers;
            --m_running;
            forgetIdle(*line, done);
            // Slower jobs put every turn later: those that now come too late are refused.
            refuseLate(finished);
        }
        deliver();
    }
}

} // namespace corvida::server
