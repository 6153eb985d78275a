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

qint64 AttemptLimiter::retryAfter(const std::string &key, int limit, qint64 window, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_attempts.find(key);
    if (found == m_attempts.end()) {
        return 0;
    }
    std::deque<qint64> &times = found->second;
    dropBefore(times, now - window);
    if (times.size() < std::size_t(std::max(limit, 0))) {
        return 0;
    }
    // Free again once the attempt that fills the limit leaves the window.
    return std::max<qint64>(1, times[times.size() - std::size_t(limit)] + window - now);
}

void AttemptLimiter::record(const std::string &key, qint64 window, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    m_attempts[key].push_back(now);
    // Keys are limited over different windows: the sweep keeps the longest.
    m_longestWindow = std::max(m_longestWindow, window);
    if (++m_recordsSinceSweep >= kSweepEvery) {
        m_recordsSinceSweep = 0;
        forgetOld(m_longestWindow, now);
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
