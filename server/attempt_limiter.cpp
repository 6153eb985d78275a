#include "server/attempt_limiter.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace corvida::server {

namespace {

// How often (in recorded attempts) the whole table drops its old entries.
constexpr std::size_t kSweepEvery = 1024;

// Drops the attempts at or before `oldest`; false when none is left.
bool keepAfter(std::deque<qint64> &times, std::deque<qint64> &paid, qint64 oldest)
{
    while (!times.empty() && times.front() <= oldest) {
        times.pop_front();
    }
    // Paid answers are recorded as they come back, not quite in order.
    std::erase_if(paid, [oldest](qint64 time) { return time <= oldest; });
    return !times.empty();
}

} // namespace

AttemptLimiter::AttemptLimiter(std::chrono::milliseconds settleWait) : m_settleWait(settleWait) {}

qint64 AttemptLimiter::waitFor(const Budget &budget, qint64 now)
{
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return budget.limit > 0 ? 0 : std::max<qint64>(1, budget.window);
    }
    std::deque<qint64> &times = found->second.times;
    keepAfter(times, found->second.paid, now - budget.window);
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

AttemptLimiter::Full AttemptLimiter::judge(const Budget &budget) const
{
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return Full::LockedOut;
    }
    const Attempts &attempts = found->second;
    const std::size_t limit = std::size_t(std::max(budget.limit, 0));
    const std::size_t unsettled = std::min(attempts.unsettled, attempts.times.size());
    const std::size_t settled = attempts.times.size() - unsettled;
    const std::size_t failures = settled - std::min(attempts.paid.size(), settled);
    if (unsettled == 0 || failures >= limit) {
        return Full::LockedOut;
    }
    // No more wait than there are unsettled attempts to make room, and none
    // while paid busy answers fill the budget (a right password may forgive
    // them, but a guesser's failures will not): past that a caller is
    // answered busy at once rather than holding a worker.
    const auto waiting = m_waiting.find(budget.key);
    const std::size_t waiters = waiting == m_waiting.end() ? 0 : waiting->second;
    return waiters < unsettled && settled < limit ? Full::MayWait : Full::Busy;
}

std::optional<AttemptLimiter::Refusal> AttemptLimiter::take(std::span<const Budget> budgets, qint64 now)
{
    std::unique_lock lock(m_mutex);
    const auto giveUpAt = std::chrono::steady_clock::now() + m_settleWait;
    for (;;) {
        Refusal lockedOut;
        bool mayWait = true;
        std::vector<const std::string *> full;
        for (std::size_t i = 0; i < budgets.size(); ++i) {
            const qint64 wait = waitFor(budgets[i], now);
            if (wait == 0) {
                continue;
            }
            full.push_back(&budgets[i].key);
            switch (judge(budgets[i])) {
            case Full::LockedOut:
                if (wait > lockedOut.wait) {
                    lockedOut.wait = wait;
                    lockedOut.budget = i;
                }
                break;
            case Full::Busy:
                mayWait = false;
                break;
            case Full::MayWait:
                break;
            }
        }
        if (full.empty()) {
            break;
        }
        // A wait is never 0 here: any budget locked out sets one.
        if (lockedOut.wait > 0) {
            return lockedOut;
        }
        if (!mayWait) {
            return Refusal{.busy = true};
        }
        for (const std::string *key : full) {
            ++m_waiting[*key];
        }
        const std::cv_status waited = m_settled.wait_until(lock, giveUpAt);
        for (const std::string *key : full) {
            if (--m_waiting[*key] == 0) {
                m_waiting.erase(*key);
            }
        }
        if (waited == std::cv_status::timeout) {
            // Attempts that take this long to settle mean a busy server: try again soon.
            return Refusal{.busy = true};
        }
    }
    for (const Budget &budget : budgets) {
        Attempts &attempts = m_attempts[budget.key];
        attempts.times.push_back(now);
        ++attempts.unsettled;
        // Keys are limited over different windows: the sweep keeps the longest.
        m_longestWindow = std::max(m_longestWindow, budget.window);
    }
    m_recordsSinceSweep += budgets.size();
    if (m_recordsSinceSweep >= kSweepEvery) {
        m_recordsSinceSweep = 0;
        forgetOld(m_longestWindow, now);
    }
    return std::nullopt;
}

void AttemptLimiter::removeOne(std::deque<qint64> &times, qint64 time)
{
    // The newest attempt of that time: times only grow along the deque.
    const auto found = std::find(times.rbegin(), times.rend(), time);
    if (found != times.rend()) {
        times.erase(std::next(found).base());
    }
}

void AttemptLimiter::settle(std::span<const Budget> budgets)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            const auto found = m_attempts.find(budget.key);
            if (found != m_attempts.end() && found->second.unsettled > 0) {
                --found->second.unsettled;
            }
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::giveBack(std::span<const Budget> budgets, qint64 takenAt)
{
    release(budgets, takenAt, false);
}

void AttemptLimiter::refusedBusy(std::span<const Budget> budgets, qint64 takenAt)
{
    release(budgets, takenAt, true);
}

void AttemptLimiter::release(std::span<const Budget> budgets, qint64 takenAt, bool refusedAsBusy)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            const auto found = m_attempts.find(budget.key);
            if (found == m_attempts.end()) {
                continue;
            }
            Attempts &attempts = found->second;
            // Settled ones besides this attempt, which is still unsettled.
            const bool hasFailures = attempts.times.size() > attempts.unsettled;
            attempts.unsettled -= std::min<std::size_t>(attempts.unsettled, 1);
            if (refusedAsBusy && budget.paysWhenBusy && hasFailures) {
                attempts.paid.push_back(takenAt);
                continue;
            }
            removeOne(attempts.times, takenAt);
            if (attempts.times.empty()) {
                m_attempts.erase(found);
            }
        }
    }
    m_settled.notify_all();
}

bool AttemptLimiter::holdsFailures(const Budget &budget, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return false;
    }
    Attempts &attempts = found->second;
    keepAfter(attempts.times, attempts.paid, now - budget.window);
    return attempts.times.size() > attempts.unsettled;
}

void AttemptLimiter::forgiveBusy(const std::string &key)
{
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_attempts.find(key);
        if (found == m_attempts.end() || found->second.paid.empty()) {
            return;
        }
        Attempts &attempts = found->second;
        for (const qint64 time : attempts.paid) {
            removeOne(attempts.times, time);
        }
        attempts.paid.clear();
        if (attempts.times.empty()) {
            m_attempts.erase(found);
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::clear(const std::string &key)
{
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_attempts.find(key);
        if (found == m_attempts.end()) {
            return;
        }
        // The attempts still being checked stay, to settle or be given back.
        Attempts &attempts = found->second;
        const std::size_t keep = std::min(attempts.unsettled, attempts.times.size());
        attempts.times.erase(attempts.times.begin(), attempts.times.end() - std::ptrdiff_t(keep));
        attempts.paid.clear();
        if (attempts.times.empty()) {
            m_attempts.erase(found);
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::forgetOld(qint64 window, qint64 now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        it = keepAfter(it->second.times, it->second.paid, now - window) ? std::next(it) : m_attempts.erase(it);
    }
}

} // namespace corvida::server
