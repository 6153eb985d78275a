// The co_await forms that scripts/check_coroutine_temporaries.py lets
// through, built by the project's compiler with real tasks, futures and heap
// strings: each temporary is destroyed exactly once and the coroutine runs to
// its end. The forms the check refuses (anywhere in the statement a capturing
// lambda, a braced initializer or an aggregate built in parentheses, a `?:`;
// in an if, while, switch or for condition a call, a member or a parameter)
// are not here: with g++ 12 they destroy a temporary twice or skip or crash
// the coroutine, so they cannot be run to be shown.

#include "common/async.h"

#include "support/test_env.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace corvida;
using namespace std::chrono_literals;

namespace {

int g_alive = 0;

// Counts its live copies.
class Counted {
public:
    explicit Counted(int value) : m_value(value) { ++g_alive; }
    Counted(const Counted &other) : m_value(other.m_value) { ++g_alive; }
    Counted &operator=(const Counted &) = default;
    ~Counted() { --g_alive; }
    int value() const { return m_value; }

private:
    int m_value;
};

struct Reply {
    Counted counted;
    QString text;
};

// An aggregate, for its value-initialized form.
struct Note {
    QString text;
};

// Every leaf really suspends, so its caller's frame holds the temporaries
// across a return to the event loop.
QCoro::Task<int> lengthLater(Counted counted, QString text)
{
    co_await QCoro::sleepFor(1ms);
    co_return counted.value() + int(text.size());
}

QCoro::Task<Reply> replyLater(QString text)
{
    co_await QCoro::sleepFor(1ms);
    co_return Reply{Counted(1), text};
}

QCoro::Task<void> pause()
{
    co_await QCoro::sleepFor(1ms);
}

QCoro::Task<int> noteLater(Note note)
{
    co_await QCoro::sleepFor(1ms);
    co_return int(note.text.size()) + 1;
}

QString doubled(const QString &text)
{
    return text + text;
}

int lengthOf(const Counted &counted, const QString &text)
{
    return counted.value() + int(text.size());
}

// A local awaited in a switch, in a coroutine with no other local.
QCoro::Task<int> switchOnLocal(QString typed)
{
    QCoro::Task<int> measuring = lengthLater(Counted(0), typed);
    switch (co_await std::move(measuring)) {
    case 0:
        co_return 0;
    default:
        co_return 1;
    }
}

QCoro::Task<int> allowedForms(QString typed, QObject *owner)
{
    int total = 0;
    // Temporaries of classes with constructors as arguments: a Counted, a
    // QString built from the typed heap text, an optional.
    total += co_await lengthLater(Counted(1), typed + QStringLiteral("!"));
    // A future from a call whose arguments are names.
    total += int((co_await QtConcurrent::run(&doubled, typed)).size());
    // A member of the awaited result.
    total += int((co_await replyLater(typed)).text.size());
    // A lambda that captures by reference holds nothing to destroy.
    const int fromLambda = co_await QtConcurrent::run([&typed] { return int(typed.size()); });
    total += fromLambda;
    // awaitOwned on a task from a call, outside a condition.
    QPointer<QObject> self(owner);
    const bool alive = co_await awaitOwned(self, pause());
    total += alive ? 1 : 0;
    // The named form in a condition.
    QCoro::Task<int> checking = lengthLater(Counted(2), typed);
    if (co_await std::move(checking) > 0) {
        ++total;
    }
    // Class temporaries after the brackets around the co_await.
    QCoro::Task<int> first = lengthLater(Counted(1), typed);
    total += (co_await std::move(first)) + lengthOf(Counted(1), typed + QStringLiteral("!"));
    // A value-initialized aggregate: nothing in it is built from a temporary.
    total += co_await noteLater(Note());
    QCoro::Task<int> switching = switchOnLocal(typed);
    total += co_await std::move(switching);
    co_return total;
}

} // namespace

TEST(CoroutineTemporaries, FormsTheCheckAllowsDestroyEachTemporaryOnce)
{
    const QString typed = QString::fromUtf8(QByteArray("typed pass 1"));
    const int n = int(typed.size());
    QObject owner;
    g_alive = 0;
    const int total = test::run(allowedForms(typed, &owner));
    EXPECT_EQ(total, (1 + n + 1) + 2 * n + n + n + 1 + 1 + (1 + n) + (1 + n + 1) + 1 + 1);
    EXPECT_EQ(g_alive, 0);
    // The caller's string kept its one reference: nothing dropped it twice.
    EXPECT_TRUE(typed.isDetached());
    EXPECT_EQ(typed, QStringLiteral("typed pass 1"));
}
