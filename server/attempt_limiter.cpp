#include "server/attempt_limiter.h"

#include <algorithm>
#include <iterator>
#include <vector>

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

AttemptLimiter::AttemptLimiter(std::chrono::milliseconds settleWait) : m_settleWait(settleWait) {}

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

bool AttemptLimiter::fullOfUnsettled(const Budget &budget) const
{
    const auto unsettled = m_unsettled.find(budget.key);
    const auto times = m_attempts.find(budget.key);
    if (unsettled == m_unsettled.end() || times == m_attempts.end()) {
        return false;
    }
    const std::size_t settled = times->second.size() - std::min(unsettled->second, times->second.size());
    // No more wait than there are unsettled attempts to make room: a burst
    // of guesses past that is refused at once rather than holding a worker each.
    const auto waiting = m_waiting.find(budget.key);
    return settled < std::size_t(std::max(budget.limit, 0))
           && (waiting == m_waiting.end() ? 0 : waiting->second) < unsettled->second;
}

std::optional<AttemptLimiter::Refusal> AttemptLimiter::take(std::span<const Budget> budgets, qint64 now)
{
    std::unique_lock lock(m_mutex);
    const auto giveUpAt = std::chrono::steady_clock::now() + m_settleWait;
    for (;;) {
        Refusal refusal;
        std::vector<const std::string *> full;
        bool awaitingSettlement = true;
        for (std::size_t i = 0; i < budgets.size(); ++i) {
            const qint64 wait = waitFor(budgets[i], now);
            if (wait == 0) {
                continue;
            }
            full.push_back(&budgets[i].key);
            awaitingSettlement = awaitingSettlement && fullOfUnsettled(budgets[i]);
            if (wait > refusal.wait) {
                refusal = {wait, i};
            }
        }
        if (refusal.wait == 0) {
            break;
        }
        if (!awaitingSettlement) {
            return refusal;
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
            refusal.wait = std::min<qint64>(
                refusal.wait, std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(m_settleWait).count()));
            return refusal;
        }
    }
    for (const Budget &budget : budgets) {
        m_attempts[budget.key].push_back(now);
        ++m_unsettled[budget.key];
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

void AttemptLimiter::unsettle(const std::string &key)
{
    const auto found = m_unsettled.find(key);
    if (found != m_unsettled.end() && --found->second == 0) {
        m_unsettled.erase(found);
    }
}

void AttemptLimiter::settle(std::span<const Budget> budgets)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            unsettle(budget.key);
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::giveBack(std::span<const Budget> budgets, qint64 takenAt)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            unsettle(budget.key);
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
        const auto unsettled = m_unsettled.find(key);
        std::deque<qint64> &times = found->second;
        const std::size_t keep = unsettled == m_unsettled.end() ? 0 : std::min(unsettled->second, times.size());
        times.erase(times.begin(), times.end() - std::ptrdiff_t(keep));
        if (times.empty()) {
            m_attempts.erase(found);
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::forgetOld(qint64 window, qint64 now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        dropBefore(it->second, now - window);
        it = it->second.empty() ? m_attempts.erase(it) : std::next(it);
    }
}

} // namespace corvida::server
