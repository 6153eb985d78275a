/*
 * Keeps, per key, a deque of attempt times and a count of those unsettled, all under one mutex
 * that the private helpers expect to be held already. An attempt enters through take, which checks
 * the budgets together before counting in any of them, and ends in settle or giveBack; record adds
 * one that is settled from the start. Settling, giving back and clearing wake the callers asleep
 * in take, which then judge their budgets afresh.
 */
#include "server/attempt_limiter.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace corvida::server {

namespace {

// How often (in recorded attempts) the whole table drops its old entries.
constexpr std::size_t kSweepEvery = 1024;

// Drops the attempts at or before `oldest`; false when none is left.
bool keepAfter(std::deque<qint64> &times, qint64 oldest)
{
    while (!times.empty() && times.front() <= oldest) {
        times.pop_front();
    }
    return !times.empty();
}

} // namespace

AttemptLimiter::AttemptLimiter(std::chrono::milliseconds settleWait) : m_settleWait(settleWait) {}

// Zero means the budget has room; a full one answers at least 1. With limit 3, window 60 and times
// 10, 20, 30, 40 at now 50, the index is 4 - 3 = 1, so the wait is 20 + 60 - 50 = 30.
qint64 AttemptLimiter::waitFor(const Budget &budget, qint64 now)
{
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return budget.limit > 0 ? 0 : std::max<qint64>(1, budget.window);
    }
    std::deque<qint64> &times = found->second.times;
    keepAfter(times, now - budget.window);
    // A negative limit counts as 0, since the cast would turn it into a huge allowance.
    const std::size_t limit = std::size_t(std::max(budget.limit, 0));
    if (times.size() < limit) {
        return 0;
    }
    // Must come before the lookup below, where a limit of 0 would index one past the end.
    if (limit == 0) {
        return std::max<qint64>(1, budget.window);
    }
    // Free again once the attempt that fills the limit leaves the window.
    return std::max<qint64>(1, times[times.size() - limit] + budget.window - now);
}

// Expects a budget waitFor found full, so a key without attempts can only mean a limit of 0. With
// limit 5 and five attempts, two of them unsettled, two callers may wait and a third is answered
// busy.
AttemptLimiter::Full AttemptLimiter::judge(const Budget &budget) const
{
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return Full::LockedOut;
    }
    const Attempts &attempts = found->second;
    // Pruning drops times without lowering the unsettled count, so it is capped here to keep the
    // subtraction from wrapping.
    const std::size_t unsettled = std::min(attempts.unsettled, attempts.times.size());
    if (attempts.times.size() - unsettled >= std::size_t(std::max(budget.limit, 0))) {
        return Full::LockedOut;
    }
    // No more wait than there are unsettled attempts to make room: past that
    // a caller is answered busy at once rather than holding a worker.
    const auto waiting = m_waiting.find(budget.key);
    const std::size_t waiters = waiting == m_waiting.end() ? 0 : waiting->second;
    return waiters < unsettled ? Full::MayWait : Full::Busy;
}

AttemptLimiter::Verdict AttemptLimiter::verdict(std::span<const Budget> budgets, qint64 now)
{
    Verdict verdict;
    for (std::size_t i = 0; i < budgets.size(); ++i) {
        const qint64 wait = waitFor(budgets[i], now);
        if (wait == 0) {
            continue;
        }
        // Points into the caller's budgets, which must outlive the verdict.
        verdict.full.push_back(&budgets[i].key);
        switch (judge(budgets[i])) {
        case Full::LockedOut:
            if (!verdict.lockedOut || wait > verdict.lockedOut->wait) {
                verdict.lockedOut = Refusal{.wait = wait, .budget = i};
            }
            break;
        case Full::Busy:
            verdict.mayWait = false;
            break;
        case Full::MayWait:
            break;
        }
    }
    return verdict;
}

std::optional<AttemptLimiter::Refusal> AttemptLimiter::lockedOut(std::span<const Budget> budgets, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    return verdict(budgets, now).lockedOut;
}

std::optional<AttemptLimiter::Refusal> AttemptLimiter::take(std::span<const Budget> budgets, qint64 now)
{
    std::unique_lock lock(m_mutex);
    // Fixed once before the loop, so repeated wake-ups don't lengthen the total wait.
    const auto giveUpAt = std::chrono::steady_clock::now() + m_settleWait;
    for (;;) {
        const Verdict found = verdict(budgets, now);
        if (found.full.empty()) {
            break;
        }
        // A lock-out in one budget outranks busy or waiting in another.
        if (found.lockedOut) {
            return found.lockedOut;
        }
        if (!found.mayWait) {
            return Refusal{.busy = true};
        }
        // Registered before sleeping, because the wait releases the mutex and judge must see this
        // caller among the waiters.
        for (const std::string *key : found.full) {
            ++m_waiting[*key];
        }
        const std::cv_status waited = m_settled.wait_until(lock, giveUpAt);
        for (const std::string *key : found.full) {
            if (--m_waiting[*key] == 0) {
                m_waiting.erase(*key);
            }
        }
        if (waited == std::cv_status::timeout) {
            // Attempts that take this long to settle mean a busy server: try again soon.
            return Refusal{.busy = true};
        }
    }
    // The mutex has been held since the verdict, so nobody can take the room found in between.
    add(budgets, now, false);
    return std::nullopt;
}

void AttemptLimiter::record(std::span<const Budget> budgets, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    add(budgets, now, true);
}

void AttemptLimiter::add(std::span<const Budget> budgets, qint64 now, bool settled)
{
    for (const Budget &budget : budgets) {
        Attempts &attempts = m_attempts[budget.key];
        attempts.times.push_back(now);
        attempts.unsettled += settled ? 0 : 1;
        // Keys are limited over different windows: the sweep keeps the longest.
        m_longestWindow = std::max(m_longestWindow, budget.window);
    }
    // Counts budgets, not calls: with two budgets per attempt the sweep runs every 512 attempts.
    m_recordsSinceSweep += budgets.size();
    if (m_recordsSinceSweep >= kSweepEvery) {
        m_recordsSinceSweep = 0;
        forgetOld(m_longestWindow, now);
    }
}

void AttemptLimiter::removeOne(std::deque<qint64> &times, qint64 time)
{
    // The newest attempt of that time: times only grow along the deque.
    const auto found = std::find(times.rbegin(), times.rend(), time);
    if (found != times.rend()) {
        // A reverse iterator's base lies one past its element, hence the step: for 7 in 5, 7, 7, 9
        // this erases the second 7.
        times.erase(std::next(found).base());
    }
}

// The times stay and only the unsettled count falls, which can turn a budget worth waiting for
// into a lock-out.
void AttemptLimiter::settle(std::span<const Budget> budgets)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            const auto found = m_attempts.find(budget.key);
            // The key may have been swept meanwhile, and the unsigned count must not drop below
            // zero.
            if (found != m_attempts.end() && found->second.unsettled > 0) {
                --found->second.unsettled;
            }
        }
    }
    // Waiters on different keys share this condition, so all are woken.
    m_settled.notify_all();
}

// `takenAt` must be the `now` passed to take, as the time is matched exactly.
void AttemptLimiter::giveBack(std::span<const Budget> budgets, qint64 takenAt)
{
    {
        const std::lock_guard lock(m_mutex);
        for (const Budget &budget : budgets) {
            const auto found = m_attempts.find(budget.key);
            if (found == m_attempts.end()) {
                continue;
            }
            Attempts &attempts = found->second;
            attempts.unsettled -= std::min<std::size_t>(attempts.unsettled, 1);
            removeOne(attempts.times, takenAt);
            if (attempts.times.empty()) {
                m_attempts.erase(found);
            }
        }
    }
    m_settled.notify_all();
}

AttemptLimiter::Count AttemptLimiter::count(const Budget &budget, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_attempts.find(budget.key);
    if (found == m_attempts.end()) {
        return {};
    }
    Attempts &attempts = found->second;
    // Prunes the stored times themselves, so later calls for this key no longer see them.
    keepAfter(attempts.times, now - budget.window);
    const std::size_t unsettled = std::min(attempts.unsettled, attempts.times.size());
    return {.settled = attempts.times.size() - unsettled, .unsettled = unsettled};
}

void AttemptLimiter::clear(const std::string &key)
{
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_attempts.find(key);
        if (found == m_attempts.end()) {
            return;
        }
        // The attempts still being made stay, to settle or be given back.
        Attempts &attempts = found->second;
        // With five times and two unsettled, the oldest three go and the newest two stand for the
        // unsettled ones.
        const std::size_t keep = std::min(attempts.unsettled, attempts.times.size());
        attempts.times.erase(attempts.times.begin(), attempts.times.end() - std::ptrdiff_t(keep));
        if (attempts.times.empty()) {
            m_attempts.erase(found);
        }
    }
    m_settled.notify_all();
}

void AttemptLimiter::forgetOld(qint64 window, qint64 now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        // Erasing returns the next entry, so the loop advances either way.
        it = keepAfter(it->second.times, now - window) ? std::next(it) : m_attempts.erase(it);
    }
}

} // namespace corvida::server
