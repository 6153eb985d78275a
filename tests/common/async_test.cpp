/*
 * Exercises the coroutine helpers on a real event loop: a result shared by several waiters, a
 * chain that runs jobs one after another, jobs nobody waits for, and work awaited on behalf of an
 * owner that may die first. The small coroutines between the tests play the waiters and jobs. They
 * start running when called, suspend at their first wait, and report through counters and flags
 * that live in the test body, so those must outlive them. test::run then collects each task's
 * value or exception.
 */
#include "common/async.h"
#include "common/errors.h"

#include "support/log_capture.h"
#include "support/test_env.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace corvida;
using namespace std::chrono_literals;

namespace {

// Takes the result by value, so the coroutine's frame holds its own handle to the shared state
// while suspended. The counter rises only after the value has arrived.
QCoro::Task<int> awaitShared(SharedResult<int> result, int *woken)
{
    const int value = co_await result;
    ++*woken;
    co_return value;
}

// Returns an empty string when nothing is thrown, so a missing exception shows up as a wrong
// message.
QCoro::Task<QString> awaitFailure(SharedResult<int> result)
{
    try {
        co_await result;
    } catch (const StateError &e) {
        co_return e.message();
    }
    co_return QString();
}

QCoro::Task<void> sleepMs(int ms)
{
    // The timer is a local of the coroutine, so it lives in the frame and survives the suspension
    // it ends.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

TEST(SharedResult, DeliversOneValueToEveryWaiter)
{
    SharedResult<int> result;
    int woken = 0;
    auto first = awaitShared(result, &woken);
    auto second = awaitShared(result, &woken);
    EXPECT_EQ(woken, 0);
    // Sets the value from the event loop through a copy of the handle, once both waiters are
    // suspended.
    QTimer::singleShot(10, [result]() mutable { result.setValue(42); });
    EXPECT_EQ(test::run(std::move(first)), 42);
    EXPECT_EQ(test::run(std::move(second)), 42);
    EXPECT_EQ(woken, 2);
    // A late waiter gets the value at once; a second value is ignored.
    result.setValue(7);
    EXPECT_EQ(test::run(awaitShared(result, &woken)), 42);
}

TEST(SharedResult, DeliversTheSameExceptionToEveryWaiter)
{
    SharedResult<int> result;
    auto first = awaitFailure(result);
    auto second = awaitFailure(result);
    result.setException(std::make_exception_ptr(StateError(QStringLiteral("refresh failed"))));
    EXPECT_EQ(test::run(std::move(first)), QStringLiteral("refresh failed"));
    EXPECT_EQ(test::run(std::move(second)), QStringLiteral("refresh failed"));
}

TEST(SharedResult, WaitersResumeAfterTheProducerReturns)
{
    SharedResult<int> result;
    int woken = 0;
    auto waiter = awaitShared(result, &woken);
    // Resuming a waiter inside this call would run its code in the middle of the producer's, hence
    // the count of 0 right after it.
    result.setValue(1);
    EXPECT_EQ(woken, 0) << "waiter ran inside setValue";
    test::run(std::move(waiter));
    EXPECT_EQ(woken, 1);
}

// The first job takes 40 ms and the others no time, so only real queueing gives the order slow,
// failing, fast. The job in the middle throws, which must neither stop the chain nor reach its
// neighbours.
TEST(SerialChain, RunsJobsInCallOrderWhateverTheirDurations)
{
    SerialChain chain;
    QStringList order;
    auto slow = chain.run([&]() -> QCoro::Task<void> {
        co_await sleepMs(40);
        order << QStringLiteral("slow");
    });
    auto failing = chain.run([&]() -> QCoro::Task<void> {
        order << QStringLiteral("failing");
        throw StateError(QStringLiteral("boom"));
        // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
        // function that throws straight out of the call instead of into a task.
        co_return;
    });
    auto fast = chain.run([&]() -> QCoro::Task<int> {
        order << QStringLiteral("fast");
        co_return 5;
    });
    // Waiting for the last job first shows that the earlier ones run without anyone awaiting them;
    // the failure stays in its own task until that is collected.
    EXPECT_EQ(test::run(std::move(fast)), 5);
    test::run(std::move(slow));
    EXPECT_THROW(test::run(std::move(failing)), StateError);
    EXPECT_EQ(order, (QStringList{QStringLiteral("slow"), QStringLiteral("failing"), QStringLiteral("fast")}));
}

namespace {
QCoro::Task<void> failAfterSleep(bool *ran)
{
    co_await sleepMs(5);
    *ran = true;
    // Thrown after the flag is set, so a true flag means the job got as far as its failure.
    throw StateError(QStringLiteral("nobody listens"));
}
} // namespace

TEST(RunDetached, FinishesWithoutAWaiterAndSwallowsFailure)
{
    // A coroutine function, not a lambda: a lambda's captures die with the
    // temporary closure while its coroutine is still suspended.
    bool ran = false;
    runDetached(failAfterSleep(&ran), QStringLiteral("test job"));
    // The wait also keeps the flag alive until the detached job has written through its pointer.
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
}

namespace {

QCoro::Task<int> answerAfter(int ms, int value)
{
    co_await sleepMs(ms);
    co_return value;
}

QCoro::Task<void> failAfter(int ms)
{
    co_await sleepMs(ms);
    throw StateError(QStringLiteral("gone wrong"));
}

} // namespace

TEST(AwaitOwned, GivesTheValueOnlyWhileTheOwnerExistsAndThrowsFailuresEitherWay)
{
    auto kept = std::make_unique<QObject>();
    EXPECT_EQ(test::run(awaitOwned(QPointer<QObject>(kept.get()), answerAfter(5, 7))), std::optional<int>(7));
    // A task without a value gives a true or false answer: whether the owner still existed at the
    // end.
    EXPECT_TRUE(test::run(awaitOwned(QPointer<QObject>(kept.get()), sleepMs(5))));

    auto dropped = std::make_unique<QObject>();
    // The owner goes at the loop's first chance, long before the 20 ms answer, so it dies while
    // the wait is under way.
    QTimer::singleShot(0, [&dropped] { dropped.reset(); });
    EXPECT_EQ(test::run(awaitOwned(QPointer<QObject>(dropped.get()), answerAfter(20, 7))), std::nullopt);

    auto shared = std::make_shared<int>(1);
    const std::weak_ptr<int> weak = shared;
    QTimer::singleShot(0, [&shared] { shared.reset(); });
    EXPECT_FALSE(test::run(awaitOwned(weak, sleepMs(20))));

    EXPECT_THROW(test::run(awaitOwned(QPointer<QObject>(kept.get()), failAfter(5))), StateError);
    // Here the owner is missing from the start, and the failure still comes through.
    EXPECT_THROW(test::run(awaitOwned(std::weak_ptr<int>(), failAfter(5))), StateError);
}

namespace {

QCoro::Task<void> awaitAndMarkEnd(SharedResult<void> result, bool *ended)
{
    // The destructor sets the flag when the coroutine's locals are destroyed, so it marks the end
    // of the body however the wait finishes.
    struct MarkEnd {
        bool *ended;
        ~MarkEnd() { *ended = true; }
    } markEnd{ended};
    co_await result;
}

} // namespace

// As at the end of main, where no event loop runs the queued resumptions.
TEST(FinishDetachedTasks, RunsWokenCoroutinesToTheirEndAndNamesTheOnesLeftAtItsLimit)
{
    SharedResult<void> woken;
    SharedResult<void> silent;
    bool wokenEnded = false;
    bool silentEnded = false;
    runDetached(awaitAndMarkEnd(woken, &wokenEnded), QStringLiteral("woken work"));
    runDetached(awaitAndMarkEnd(silent, &silentEnded), QStringLiteral("silent work"));
    woken.setFinished();
    // Finishing the result only queues the resumption, and no loop has run yet.
    EXPECT_FALSE(wokenEnded);

    {
        test::LogCapture log;
        // False because the silent job is still waiting when the 50 ms are up; the woken one has
        // finished and must not be named.
        EXPECT_FALSE(finishDetachedTasks(50ms));
        EXPECT_TRUE(wokenEnded);
        EXPECT_FALSE(silentEnded);
        EXPECT_TRUE(log.contains(QStringLiteral("silent work")));
        EXPECT_FALSE(log.contains(QStringLiteral("woken work")));
    }

    // Lets the leftover coroutine end inside the test; it holds a pointer to a local flag.
    silent.setFinished();
    EXPECT_TRUE(finishDetachedTasks(10s));
    EXPECT_TRUE(silentEnded);
}
