#pragma once

#include <QtGlobal>

#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace corvida::server {

// Counts attempts per key ("sign-in failures of this account from this
// address", "recovery requests from this address") within a sliding window,
// in memory: a restarted server starts afresh, which costs a guesser a
// restart it cannot cause. Keys whose attempts have all left the window are
// forgotten.
class AttemptLimiter {
public:
    // One key's allowance: `limit` attempts within `window` seconds.
    struct Budget {
        std::string key;
        int limit = 0;
        qint64 window = 0;
    };

    // Takes one attempt from every budget at once, before the attempt is
    // made, so that concurrent attempts never pass a limit: 0 when each had
    // one left (all are then counted), else the seconds until each has one
    // again (none is counted).
    qint64 take(std::span<const Budget> budgets, qint64 now);
    // Returns the attempts `take` counted at `takenAt` (one that turned out
    // not to count, such as a right password).
    void giveBack(std::span<const Budget> budgets, qint64 takenAt);
    void clear(const std::string &key);

private:
    qint64 waitFor(const Budget &budget, qint64 now);
    void forgetOld(qint64 window, qint64 now);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<qint64>> m_attempts;
    std::size_t m_recordsSinceSweep = 0;
    qint64 m_longestWindow = 0;
};

} // namespace corvida::server
