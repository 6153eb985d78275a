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
#include <vector>

namespace corvida::server {

// Counts attempts per key ("sign-in failures of this account from this
// address", "recovery requests from this address") within a sliding window,
// in memory: a restarted server starts afresh, which costs a guesser a
// restart it cannot cause. Keys whose attempts have all left the window are
// forgotten.
//
// A key is locked out while its settled attempts (for a password, the wrong
// ones that were checked) fill its budget, and only then. An attempt is
// counted as it begins and stays unsettled while it is made: then it either
// settles or is given back (a right password, or one the server was too
// busy to check, which counts nothing). A budget full of unsettled attempts
// is no verdict yet (a class signing in together from one address fills it
// with right passwords), so an attempt that finds only such a budget full
// waits for them to settle (as many wait at most as there are unsettled
// attempts in the budget), and is otherwise refused as busy: to be tried
// again shortly, never locked out.
class AttemptLimiter {
public:
    // One key's allowance: `limit` attempts within `window` seconds.
    struct Budget {
        std::string key;
        int limit = 0;
        qint64 window = 0;

        // The budget of `who` for attempts of a `kind`; the log names the kind.
        static Budget of(const char *kind, const std::string &who, int limit, std::chrono::seconds window)
        {
            return {std::string(kind) + '\n' + who, limit, window.count()};
        }
    };

    // Why `take` counted nothing.
    struct Refusal {
        // Every budget that is full is so only with attempts still being
        // made: try again shortly.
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
    // The lock-out `take` would answer now, without counting or waiting.
    std::optional<Refusal> lockedOut(std::span<const Budget> budgets, qint64 now);
    // The attempt `take` counted stays counted (a wrong password).
    void settle(std::span<const Budget> budgets);
    // Returns the attempts `take` counted at `takenAt` (one that turned out
    // not to count: a right password, or one the server did not make).
    void giveBack(std::span<const Budget> budgets, qint64 takenAt);
    // Counts a settled attempt against each budget at once, limits aside:
    // an event only counted, such as a right sign-in.
    void record(std::span<const Budget> budgets, qint64 now);
    // The budget's attempts within its window.
    struct Count {
        std::size_t settled = 0;
        std::size_t unsettled = 0;
    };
    Count count(const Budget &budget, qint64 now);
    // Forgets the key's settled attempts.
    void clear(const std::string &key);

private:
    struct Attempts {
        std::deque<qint64> times;  // every counted attempt, oldest first
        std::size_t unsettled = 0; // of them, those still being made
    };

    qint64 waitFor(const Budget &budget, qint64 now);
    // What a full budget means for the next caller: locked out (its settled
    // attempts fill it), free to wait for the unsettled ones, or answered
    // busy at once.
    enum class Full { LockedOut, MayWait, Busy };
    Full judge(const Budget &budget) const;
    // The budgets that are full now, and what they mean together.
    struct Verdict {
        std::vector<const std::string *> full;
        std::optional<Refusal> lockedOut; // the longest lock-out among them
        bool mayWait = true;              // none of them answers busy at once
    };
    Verdict verdict(std::span<const Budget> budgets, qint64 now);
    void add(std::span<const Budget> budgets, qint64 now, bool settled);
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
