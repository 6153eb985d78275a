#pragma once

// Waiting for work until a deadline without ending the work: what a bounded
// wait gives up on goes on by itself, and its outcome still reaches its
// shared result. Used where a peer that never answers must not keep the
// user waiting longer than a bound of the user's own (the quit).
//
//   SharedResult<Answer> answer = startShared(api.ask(), QStringLiteral("asking"));
//   QCoro::Task<bool> waiting = settlesBefore(answer, deadline);
//   if (!co_await std::move(waiting)) { /* too late */ }
//   const Answer value = co_await answer; // the value, or the failure thrown

#include "common/async.h"
#include "common/precise_timer.h"

#include <QCoroTask>
#include <QString>

#include <chrono>

namespace corvida {

using DeadlineClock = std::chrono::steady_clock;

namespace detail {

template <typename T>
QCoro::Task<void> noteSettled(SharedResult<T> result, SharedResult<bool> first)
{
    try {
        co_await result;
    } catch (...) {
    }
    first.setValue(true);
}

} // namespace detail

// Starts `task` on its own; the result settles with its outcome.
template <typename T>
SharedResult<T> startShared(QCoro::Task<T> task, const QString &what)
{
    SharedResult<T> result;
    runDetached(result.completeFrom(std::move(task)), what);
    return result;
}

// Whether `result` settles (with a value or a failure) before `deadline`;
// DeadlineClock::time_point::max() waits for as long as it takes.
template <typename T>
QCoro::Task<bool> settlesBefore(SharedResult<T> result, DeadlineClock::time_point deadline)
{
    if (result.isFinished()) {
        co_return true;
    }
    if (deadline == DeadlineClock::time_point::max()) {
        try {
            co_await result;
        } catch (...) {
        }
        co_return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DeadlineClock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        co_return false;
    }
    SharedResult<bool> first;
    runDetached(detail::noteSettled(result, first), QStringLiteral("Waiting for a result until a deadline"));
    const TimerPtr timer = singleShotTimer(left, [first]() mutable { first.setValue(false); });
    const bool settled = co_await first;
    co_return settled;
}

} // namespace corvida
