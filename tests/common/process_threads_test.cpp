// Every thread a process started has ended, its exit destructors included,
// when the exit handlers (OpenSSL's clean-up, the destructors of globals)
// run: the test main ends as the application's does. A pool thread whose
// thread-local clean-up takes a while (as glib's and OpenSSL's do on a
// loaded machine) is still freeing when its QThread has been waited for.

#include "common/process_threads.h"
#include "security/password_hash.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/threads_at_exit.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace corvida {
namespace {

// Holds a pool thread in its exit destructors for a while.
struct SlowThreadExit {
    ~SlowThreadExit() { ::usleep(300 * 1000); }
};

// Run only by the test below, in a process of its own.
TEST(ProcessThreads, DISABLED_HashesPasswordsOnThePool)
{
    test::reportThreadsAtExit();

    std::vector<QFuture<QString>> hashes;
    for (int i = 0; i < 4; ++i) {
        hashes.push_back(QtConcurrent::run([i] {
            thread_local SlowThreadExit slowExit;
            (void)slowExit;
            return PasswordHash::hash(QStringLiteral("password %1").arg(i), 20000);
        }));
    }
    for (QFuture<QString> &hash : hashes) {
        EXPECT_TRUE(hash.result().startsWith(QStringLiteral("pbkdf2_sha256$")));
    }
}

TEST(ProcessThreads, AProcessThatHashedPasswordsOnThePoolHasOnlyItsMainThreadLeftWhenItsExitHandlersRun)
{
    for (int run = 0; run < 5; ++run) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QStringLiteral("ProcessThreads.DISABLED_HashesPasswordsOnThePool")),
                  QStringList())
            << "run " << run;
    }
}

} // namespace
} // namespace corvida
