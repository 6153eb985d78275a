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
#include <QNetworkProxy>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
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

// In a process of its own: a thread of the process's own that ends a
// moment after the end of main begins, beside a desktop library's thread
// that lives on, started by `startLibraryThread`, which gives its name.
void endBesideADesktopLibraryThread(const std::function<QString()> &startLibraryThread)
{
    test::reportThreadsAtExit();
    using Clock = std::chrono::steady_clock;
    const QString library = startLibraryThread();
    std::atomic<Clock::rep> ownEnded{0};
    std::thread([&ownEnded] {
        ::pthread_setname_np(::pthread_self(), "own work");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ownEnded = Clock::now().time_since_epoch().count();
    }).detach();

    EXPECT_FALSE(finishProcessThreads());
    const Clock::time_point returned = Clock::now();
    const QStringList left = otherProcessThreadNames();
    EXPECT_TRUE(left.contains(library)) << left.join(u',').toStdString();
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), isDesktopLibraryThread)) << left.join(u',').toStdString();
    // Waiting for the desktop library's thread would have taken the whole
    // grace for the others (a quarter of a second) after the own one ended.
    ASSERT_NE(ownEnded.load(), 0);
    EXPECT_LT(returned - Clock::time_point(Clock::duration(ownEnded.load())), std::chrono::milliseconds(200));
}

// Named as glib names its main-context thread.
TEST(ProcessThreads, DISABLED_EndsBesideGlibsMainContextThread)
{
    endBesideADesktopLibraryThread([] {
        std::thread([] {
            ::pthread_setname_np(::pthread_self(), "gmain");
            std::this_thread::sleep_for(std::chrono::seconds(30));
        }).detach();
        return QStringLiteral("gmain");
    });
}

// Qt Network's own, as an LLM call to a provider off this machine starts it.
TEST(ProcessThreads, DISABLED_EndsBesideQtsSystemProxyThread)
{
    endBesideADesktopLibraryThread([] {
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://tutor.example/v1"))));
        EXPECT_FALSE(proxies.isEmpty());
        return QStringLiteral("QLibProxyWrappe");
    });
}

TEST(ProcessThreads, TheEndOfMainWaitsForItsOwnThreadsButNotForTheDesktopLibrariesOnes)
{
    for (const char *child : {"ProcessThreads.DISABLED_EndsBesideGlibsMainContextThread",
                              "ProcessThreads.DISABLED_EndsBesideQtsSystemProxyThread"}) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QString::fromLatin1(child)), QStringList()) << child;
    }
}

} // namespace
} // namespace corvida
