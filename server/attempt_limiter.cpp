#include "server/attempt_limiter.h"

#include <algorithm>
#include <iterator>

namespace corvida::server {

namespace {

// How often (in recorded attempts) the whole table drops its old entries.
constexpr std::size_t kSweepEvery = 1024;

void dropBefore(std::deque<qint64> &times, qint64 oldest)
{
    while (!times.empty() && times.front() <= oldest) {
        times.pop_front();
    }
}

} // namespace

qint64 AttemptLimiter::waitFor(const Budget &budget, qint64 now)
{
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return budget.limit > 0 ? 0 : std::max<qint64>(1, budget.window);
    }
    std::deque<qint64> &times = found->second;
    dropBefore(times, now - budget.window);
    const std::size_t limit = std::size_t(std::max(budget.limit, 0));
    if (times.size() < limit) {
        return 0;
    }
    if (limit == 0) {
        return std::max<qint64>(1, budget.window);
    }
    // Free again once the attempt that fills the limit leaves the window.
    return std::max<qint64>(1, times[times.size() - limit] + budget.window - now);
}

qint64 AttemptLimiter::take(std::span<const Budget> budgets, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    qint64 wait = 0;
    for (const Budget &budget : budgets) {
        wait = std::max(wait, waitFor(budget, now));
    }
    if (wait > 0) {
        return wait;
    }
    for (const Budget &budget : budgets) {
        m_attempts[budget.key].push_back(now);
        // Keys are limited over different windows: the sweep keeps the longest.
        m_longestWindow = std::max(m_longestWindow, budget.window);
    }
    m_recordsSinceSweep += budgets.size();
    if (m_recordsSinceSweep >= kSweepEvery) {
        m_recordsSinceSweep = 0;
        forgetOld(m_longestWindow, now);
    }
    return 0;
}

void AttemptLimiter::giveBack(std::span<const Budget> budgets, qint64 takenAt)
{
    const std::lock_guard lock(m_mutex);
    for (const Budget &budget : budgets) {
        const auto found = m_attempts.find(budget.key);
        if (found == m_attempts.end()) {
            continue;
        }
        std::deque<qint64> &times = found->second;
        // The newest attempt of that time: times only grow along the deque.
        const auto taken = std::find(times.rbegin(), times.rend(), takenAt);
        if (taken != times.rend()) {
            times.erase(std::next(taken).base());
        }
        if (times.empty()) {
            m_attempts.erase(found);
        }
    }
}

void AttemptLimiter::clear(const std::string &key)
{
    const std::lock_guard lock(m_mutex);
    m_attempts.erase(key);
}

void AttemptLimiter::forgetOld(qint64 window, qint64 now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        dropBefore(it->second, now - window);
        it = it->second.empty() ? m_attempts.erase(it) : std::next(it);
    }
}

} // namespace corvida::server
