#pragma once

#include <QCoroTask>
#include <QString>

#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

namespace corvida::test {

// The temporary folder that stands in for the user's home during the running
// test; HOME, the XDG folders and StandardFolders all point below it. It is
// removed when the test ends.
QString testRoot();

// Runs a coroutine (or any awaitable) to completion on a nested Qt event loop
// and returns its value or rethrows its exception. (QCoro::waitFor would spin
// for ever when the awaitable throws.)
template <typename Awaitable>
auto run(Awaitable &&awaitable)
{
    using Result = QCoro::detail::awaitable_return_type_t<std::remove_cvref_t<Awaitable>>;
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    auto driver = [&](Awaitable &&inner) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await std::forward<Awaitable>(inner);
                value.emplace(true);
            } else {
                value.emplace(co_await std::forward<Awaitable>(inner));
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto task = driver(std::forward<Awaitable>(awaitable));
    if (!finished) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*value);
    }
}

// A benchmark's verdict, "<name>: ratio <R> (goal <G>)", printed at the end
// of the run (after the test framework's summary). A ratio above its goal is
// a miss: the run then names it ("missed goal: <name>") and exits non-zero.
void reportBenchmarkRatio(const char *name, double ratio, double goal);

// The middle one of a benchmark's rounds (the upper middle of an even count).
double benchmarkMedian(std::vector<double> values);

// The median of the rounds' ratios, measured[i] / baseline[i]: each round's
// pair was taken back to back, so a change of the machine's load between
// rounds bears on both sides of a ratio alike.
double benchmarkMedianRatio(const std::vector<double> &measured, const std::vector<double> &baseline);

// Spins the event loop until `done` is true or `timeoutMs` passes; returns done().
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

// Spins the event loop until every coroutine started with runDetached has
// ended (a page's load, a sync run, a request's answer on its way), or
// `timeoutMs` passes; returns whether they all ended. A test whose work is
// still running when it ends fails (see test_main.cpp): fixtures call this,
// or cancel their work, in TearDown.
bool drainDetachedTasks(int timeoutMs = 10000);

} // namespace corvida::test
