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
// only such a budget full waits for them to settle (as many wait at most as
// there are unsettled attempts in the budget, and none while paid busy
// answers fill it), and is otherwise refused as busy: to be tried again
// shortly, never locked out. Only a budget whose
// settled failures fill it locks its key out for the window.
//
// An attempt the server was too busy to check counts nothing, except against
// a budget that pays for busy answers and already holds failures: there it
// stays, so that a guesser whose guesses mostly find the server busy still
// spends its budget. Such paid answers are no failures of anyone's password:
// while the key has attempts being checked they are no verdict either, and
// a right password forgives them (forgiveBusy).
class AttemptLimiter {
public:
    // One key's allowance: `limit` attempts within `window` seconds.
    struct Budget {
        std::string key;
        int limit = 0;
        qint64 window = 0;
        // Whether a busy answer counts here once the key holds failures.
        bool paysWhenBusy = false;
    };

    // Why `take` counted nothing.
    struct Refusal {
        // Every budget that is full is so only with attempts still being
        // checked (or busy answers they may forgive): try again shortly.
        bool busy = false;
        qint64 wait = 0;            // locked out: seconds until every budget has an attempt left
        std::size_t budget = 0;     // locked out: the index of the budget that is full longest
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
    // The attempt `take` counted at `takenAt` was not checked: the server was
    // too busy. Given back, except where a budget pays for it.
    void refusedBusy(std::span<const Budget> budgets, qint64 takenAt);
    // Whether the budget's key has settled attempts (failures, or busy
    // answers it paid for) within its window.
    bool holdsFailures(const Budget &budget, qint64 now);
    // Forgets the busy answers the key paid for.
    void forgiveBusy(const std::string &key);
    // Forgets the key's settled attempts.
    void clear(const std::string &key);

private:
    struct Attempts {
        std::deque<qint64> times;  // every counted attempt, oldest first
        std::size_t unsettled = 0; // of them, those still being checked
        std::deque<qint64> paid;   // of them, busy answers paid for
    };

    qint64 waitFor(const Budget &budget, qint64 now);
    // What a full budget means for the next caller: locked out (it would be
    // full even once its undecided attempts, the unsettled ones and the busy
    // answers they may forgive, were given back), free to wait for those
    // attempts, or answered busy at once.
    enum class Full { LockedOut, MayWait, Busy };
    Full judge(const Budget &budget) const;
    // Settles one unchecked attempt: given back, or, when refused as busy
    // where its budget says so, kept as a paid one.
    void release(std::span<const Budget> budgets, qint64 takenAt, bool refusedAsBusy);
    static void removeOne(std::deque<qint64> &times, qint64 time);
    void forgetOld(qint64 window, qint64 now);

    std::chrono::milliseconds m_settleWait;
    std::mutex m_mutex;
    std::condition_variable m_settled;
    std::unordered_map<std::string, Attempts> m_attempts;
    // Attempts waiting in `take` for a full budget's unsettled ones.
    std::unordered_map<std::string, std::size_t> m_waiting;
    std::size_t m_recordsSinceSweep = 0;
    qint64 m_longestWindow = 0;
};

} // namespace corvida::server
