#pragma once

#include <QtGlobal>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvida::server {

// Counts attempts per key ("sign-in failures of this account", "recovery
// requests from this address") within a sliding window, in memory: a
// restarted server starts afresh, which costs a guesser a restart it cannot
// cause. Keys whose attempts have all left the window are forgotten.
class AttemptLimiter {
public:
    // Seconds until the key may make another attempt when it already made
    // `limit` within `window` seconds before `now`; 0 when it may now.
    qint64 retryAfter(const std::string &key, int limit, qint64 window, qint64 now);
    void record(const std::string &key, qint64 window, qint64 now);
    void clear(const std::string &key);

private:
    void forgetOld(qint64 window, qint64 now);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<qint64>> m_attempts;
    std::size_t m_recordsSinceSweep = 0;
    qint64 m_longestWindow = 0;
};

} // namespace corvida::server
