#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace corvida::server {

// Counts attempts per key ("sign-in failures of this account from this
// address", "recovery requests from this address") within a sliding window,
// in memory: a restarted server starts afresh, which costs a guesser a
// restart it cannot cause. Keys whose attempts have all left the window are
// forgotten.
//
// An attempt is counted as it begins and stays unsettled while its password
// is checked: then it either settles as a failure or is given back. A budget
// full of unsettled attempts is no verdict yet (a class signing in together
// from one address fills it with right passwords), so an attempt that finds
// only such a budget full waits for them to settle rather than be refused
// (as many wait at most as there are unsettled attempts in the budget).
class AttemptLimiter {
public:
    // One key's allowance: `limit` attempts within `window` seconds.
    struct Budget {
        std::string key;
        int limit = 0;
        qint64 window = 0;
    };

    // Why `take` counted nothing.
    struct Refusal {
        qint64 wait = 0;            // seconds until every budget has an attempt left
        std::size_t budget = 0;     // the index of the budget that is full longest
    };

    // How long an attempt waits at most for unsettled ones to settle.
    explicit AttemptLimiter(std::chrono::milliseconds settleWait = std::chrono::seconds(30));

    // Takes one attempt from every budget at once, before the attempt is
    // made, so that concurrent attempts never pass a limit: none when each
    // had one left (all are then counted, unsettled), else the refusal
    // (none is counted). Waits while only unsettled attempts fill a budget.
    std::optional<Refusal> take(std::span<const Budget> budgets, qint64 now);
    // The attempt `take` counted stays counted (a wrong password).
    void settle(std::span<const Budget> budgets);
    // Returns the attempts `take` counted at `takenAt` (one that turned out
    // not to count, such as a right password).
    void giveBack(std::span<const Budget> budgets, qint64 takenAt);
    // Forgets the key's settled attempts.
    void clear(const std::string &key);

private:
    qint64 waitFor(const Budget &budget, qint64 now);
    // Whether the budget would have room once its unsettled attempts were given back.
    bool fullOfUnsettled(const Budget &budget) const;
    void unsettle(const std::string &key);
    void forgetOld(qint64 window, qint64 now);

    std::chrono::milliseconds m_settleWait;
    std::mutex m_mutex;
    std::condition_variable m_settled;
    std::unordered_map<std::string, std::deque<qint64>> m_attempts;
    std::unordered_map<std::string, std::size_t> m_unsettled;
    // Attempts waiting in `take` for a full budget's unsettled ones.
    std::unordered_map<std::string, std::size_t> m_waiting;
    std::size_t m_recordsSinceSweep = 0;
    qint64 m_longestWindow = 0;
};

} // namespace corvida::server
