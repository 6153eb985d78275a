#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace corvida::server {

// A few threads of their own for slow work (password hashing), so that it
// never takes more of the machine than they are, and a queue of callers in
// front of them, bounded twice: by a count, so that the callers never hold
// every HTTP worker, and by time, so that no caller waits longer than a
// client would. The time bound holds for each caller by its own place in the
// turns (estimated from the jobs that ran lately): a caller whose turn would
// come too late is refused at once, and one that a newcomer with a better
// place, or slower jobs, would make too late is refused then, never left
// waiting past it.
//
// Callers come in ranks: every job of a lower rank runs before any of a
// higher one, and a caller takes the place of one of a higher rank when
// there is no room. Within a rank the queue is shared fairly between
// clients (client addresses): the threads take the clients' jobs in turns,
// one each, the client served least recently first (one never served before
// the rest), and a full queue makes room for a client holding fewer callers
// by refusing the newest waiting caller of the client that holds the most.
// One client, however many callers it sends, never keeps another of its
// rank out or waits more than its share.
//
//   BoundedPool pool(2, 60, std::chrono::seconds(20));
//   std::optional<QString> hash = pool.run(client, [&] { return slowHash(password); });
//   if (!hash) { ... no room: refuse, retry after pool.drainTime() ... }
// Where a caller of a BoundedPool queues, lower first: by tier, then within it.
struct QueueRank {
    unsigned int tier = 0;
    unsigned int within = 0;
    friend auto operator<=>(const QueueRank &, const QueueRank &) = default;
};

class BoundedPool {
public:
    using Clock = std::chrono::steady_clock;
    using Rank = QueueRank;
    static constexpr Rank kFront{};
    static constexpr Rank kLast{~0u, ~0u};

    BoundedPool(unsigned int threads, unsigned int maxCallers,
                std::chrono::milliseconds maxQueueTime = std::chrono::milliseconds::max());
    ~BoundedPool();
    BoundedPool(const BoundedPool &) = delete;
    BoundedPool &operator=(const BoundedPool &) = delete;

    // Runs `job` for `client` on one of the pool's threads and waits for its
    // result (its exception is thrown here). None, at once, when the queue
    // holds `maxCallers` callers and none of a higher rank or of a client
    // holding more than its share gives way, or when its job would not be done
    // within `maxQueueTime`; none, later, when a caller of a lower rank or of a
    // client with fewer callers took its place, or slower jobs made its turn
    // too late, before its job began. The job may use the caller's
    // references: the caller waits until it has run or been refused.
    template <typename Job>
    auto run(const std::string &client, Job &&job, Rank rank = kFront)
        -> std::optional<std::invoke_result_t<Job &>>
    {
        using Result = std::invoke_result_t<Job &>;
        static_assert(!std::is_void_v<Result>, "a pooled job gives a result");
        // Shared with the thread, which may still hold it after the caller has its result.
        auto promise = std::make_shared<std::promise<std::optional<Result>>>();
        std::future<std::optional<Result>> result = promise->get_future();
        auto work = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job));
        Entry entry{[promise, work]() -> std::function<void()> {
                        try {
                            auto value = std::make_shared<std::optional<Result>>((*work)());
                            return [promise, value]() { promise->set_value(std::move(*value)); };
                        } catch (...) {
                            return [promise, error = std::current_exception()]() { promise->set_exception(error); };
                        }
                    },
                    [promise]() { promise->set_value(std::nullopt); }};
        if (!enqueue(client, rank, std::move(entry))) {
            return std::nullopt;
        }
        return result.get();
    }

    // How long the callers of `rank` and those ahead of them waiting now
    // will take to be served, by the recent jobs' time: what a refused
    // caller of that rank is told to wait.
    std::chrono::milliseconds drainTime(Rank rank = kLast) const;
    // The callers whose jobs are queued or running.
    unsigned int callers() const;
    // Refuses every caller whose job has not begun, and from now on every
    // new one: a stopping server answers nobody after its grace.
    void refuseWaiting();

private:
    struct Entry {
        // Runs the job; what it returns hands the result to the caller,
        // once the caller's place is free for the next.
        std::function<std::function<void()>()> run;
        std::function<void()> refuse; // the caller's place was given to another, or its turn is too late
        Clock::time_point deadline{};  // when its job must be done by
        std::uint64_t arrived = 0;     // the order callers came in
        bool late = false;             // to be refused: its turn will not come by its deadline
    };
    struct Client {
        std::deque<Entry> queued;
        unsigned int callers = 0; // queued or running
    };
    // The callers of one rank.
    using Clients = std::unordered_map<std::string, Client>;
    struct Line {
        Clients clients;
    };
    using Lines = std::map<Rank, Line>;

    bool enqueue(const std::string &client, Rank rank, Entry entry);
    // Refuses the newest queued caller of the client holding the most in
    // the highest rank above `rank`, or else of the client of `rank` holding
    // the most when that is more than `client` would hold with one more;
    // whether it did.
    bool makeRoomFor(const std::string &client, Rank rank);
    // Refuses the newest queued caller of the client in `line` holding the
    // most, if it holds more than `least`; whether it did.
    bool refuseNewestOfLargest(Line &line, unsigned int least);
    // Refuses the queued callers whose jobs would not run by their deadline,
    // going through them in the order the threads will take them.
    void refuseLate(Clock::time_point now);
    // Refuses the line's queued callers that `refused` picks.
    void refuseQueued(Line &line, const std::function<bool(const Entry &)> &refused);
    // The line's clients with queued callers, in the order of their turns.
    std::vector<Clients::iterator> turnsOf(Line &line) const;
    // Drops clients without callers, and lines without clients.
    void forgetIdle();
    void served(const std::string &client);
    void work();
    std::chrono::milliseconds drainTimeLocked(unsigned int callers) const;

    unsigned int m_threadCount;
    unsigned int m_maxCallers;
    std::chrono::milliseconds m_maxQueueTime;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Lines m_lines;
    // When each client's last job was taken, by `m_served`'s count; a
    // client not in it was never served (or not for very long).
    std::unordered_map<std::string, std::uint64_t> m_lastServed;
    std::uint64_t m_served = 0;
    std::uint64_t m_arrived = 0;
    unsigned int m_callers = 0; // waiting for a job that is queued or running
    unsigned int m_running = 0;
    // A moving average of the jobs' running time; zero until one has run.
    Clock::duration m_jobTime{};
    bool m_stopping = false;
    bool m_refusing = false; // refuseWaiting() was called
    std::vector<std::thread> m_threads;
};

} // namespace corvida::server
