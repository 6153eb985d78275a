#pragma once

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>
#include <QString>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

namespace corvida {

namespace detail {
// Resumes a suspended coroutine from the event loop rather than from the
// caller's stack, so a producer (possibly inside a database transaction) never
// runs a waiter's code before it returns.
void resumeLater(std::coroutine_handle<> handle);
} // namespace detail

// A one-shot result that any number of coroutines can co_await, each getting
// the value (a copy) or the same exception. A QCoro::Task can be awaited only
// once; this is what shares one token refresh or one in-flight request.
// Copies share one state.
template <typename T>
class SharedResult {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool finished() const { return value.has_value() || error != nullptr; }
    };

public:
    SharedResult() : m_state(std::make_shared<State>()) {}

    bool isFinished() const { return m_state->finished(); }
    // Whether both are copies of one result.
    bool sameAs(const SharedResult &other) const { return m_state == other.m_state; }

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    void setValue(U value)
    {
        if (isFinished()) {
            return;
        }
        m_state->value.emplace(std::move(value));
        wakeAll();
    }

    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    void setFinished()
    {
        if (isFinished()) {
            return;
        }
        m_state->value.emplace(true);
        wakeAll();
    }

    void setException(std::exception_ptr error)
    {
        if (isFinished()) {
            return;
        }
        m_state->error = error ? error : std::make_exception_ptr(std::runtime_error("unknown failure"));
        wakeAll();
    }

    // Completes from a task's outcome.
    QCoro::Task<void> completeFrom(QCoro::Task<T> task)
    {
        SharedResult self = *this;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                self.setFinished();
            } else {
                self.setValue(co_await std::move(task));
            }
        } catch (...) {
            self.setException(std::current_exception());
        }
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->finished(); }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const
        {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *state->value;
            }
        }
    };

    Awaiter operator co_await() const noexcept { return Awaiter{m_state}; }

private:
    void wakeAll()
    {
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto handle : waiters) {
            detail::resumeLater(handle);
        }
    }

    std::shared_ptr<State> m_state;
};

// Runs asynchronous jobs one after another in the order they were handed in,
// whatever order their own waits would finish in (chained log appends). A
// failed job does not stop the ones after it; its caller gets the failure.
class SerialChain {
public:
    SerialChain() { m_tail.setFinished(); }

    template <typename Job>
    auto run(Job job) -> decltype(job())
    {
        // Everything up to the first co_await runs at call time, so the
        // position in the chain is fixed by call order.
        SharedResult<void> previous = m_tail;
        SharedResult<void> mine;
        m_tail = mine;
        return runAfter(std::move(previous), std::move(mine), std::move(job));
    }

    // Starts the chain afresh: the next job runs at once, without waiting for
    // jobs handed in before (they still run to their own end).
    void reset()
    {
        m_tail = SharedResult<void>();
        m_tail.setFinished();
    }

private:
    template <typename Job>
    static auto runAfter(SharedResult<void> previous, SharedResult<void> mine, Job job) -> decltype(job())
    {
        try {
            co_await previous;
        } catch (...) {
        }
        using Result = typename std::invoke_result_t<Job>::value_type;
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await job();
                mine.setFinished();
            } else {
                Result result = co_await job();
                mine.setFinished();
                co_return result;
            }
        } catch (...) {
            mine.setFinished();
            throw;
        }
    }

    SharedResult<void> m_tail;
};

namespace detail {
template <typename T>
bool ownerAlive(const QPointer<T> &owner)
{
    return !owner.isNull();
}
template <typename T>
bool ownerAlive(const std::weak_ptr<T> &owner)
{
    return !owner.expired();
}
template <typename T>
struct OwnedResult {
    using Type = std::optional<T>;
};
template <>
struct OwnedResult<void> {
    using Type = bool;
};
} // namespace detail

// Awaits a task of a coroutine that belongs to an owner which may be gone
// by the time the task ends (a page closed, a service rebuilt), and tells
// whether the owner still exists then: the task's value, or none when the
// owner is gone (a void task: whether the owner is still there). A failure
// of the task is thrown whether or not the owner still exists.
//
//     QPointer<SttService> self(this);
//     QCoro::Task<bool> stopping = awaitOwned(self, recorder->stop());
//     if (!co_await std::move(stopping)) {
//         co_return;
//     }
//
// (Named first: in a condition, g++ 12 mishandles a co_await on a call.)
//
// `owner` is a QPointer or a std::weak_ptr.
template <typename Owner, typename T>
QCoro::Task<typename detail::OwnedResult<T>::Type> awaitOwned(Owner owner, QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return detail::ownerAlive(owner);
    } else {
        T value = co_await std::move(task);
        if (!detail::ownerAlive(owner)) {
            co_return std::nullopt;
        }
        co_return std::optional<T>(std::move(value));
    }
}

// Starts a coroutine that nobody awaits; a failure is logged with `what`
// instead of vanishing inside the abandoned task.
void runDetached(QCoro::Task<void> task, const QString &what);

// How many coroutines started by runDetached have not finished yet: work
// that goes on after whatever started it has reported its end.
int detachedTasksRunning();

// Runs the event loop's queued work, for at most `limit`, until every
// coroutine started by runDetached has ended, also once the application's
// event loop has ended. A coroutine woken then (a page's wait for a page
// that went with the window) is resumed through a queued call that no event
// loop would run any more: its frame, and the services it holds, would
// never be freed. True when they all ended; otherwise the ones still
// running are logged by what they do.
bool finishDetachedTasks(std::chrono::milliseconds limit);

} // namespace corvida
