// Every thread a process started has ended, its exit destructors included,
// when the exit handlers (OpenSSL's clean-up, the destructors of globals)
// run: the test main ends as the application's does. A pool thread whose
// thread-local clean-up takes a while (as glib's and OpenSSL's do on a
// loaded machine) is still freeing when its QThread has been waited for.

#include "common/process_threads.h"
#include "platform/qt_audio_player.h"
#include "security/password_hash.h"
#include "support/private_pulse_audio.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/threads_at_exit.h"

#include <QDir>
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
#include <memory>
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
// moment after the end of main begins, beside desktop libraries' threads
// that live on, started by `startLibraryThreads`, which gives their names.
// The own thread is named `ownName`, or, given none, keeps the name it
// takes from the main thread, as a thread we start unnamed does.
void endBesideDesktopLibraryThreads(const std::function<void(QStringList &names)> &startLibraryThreads,
                                    const char *ownName = "own work")
{
    test::reportThreadsAtExit();
    QStringList library;
    startLibraryThreads(library);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto ownEnded = std::make_shared<std::atomic<Clock::rep>>(0);
    std::thread([ownEnded, ownName] {
        if (ownName) {
            ::pthread_setname_np(::pthread_self(), ownName);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *ownEnded = Clock::now().time_since_epoch().count();
    }).detach();

    EXPECT_FALSE(finishProcessThreads());
    const Clock::time_point returned = Clock::now();
    const QStringList left = otherProcessThreadNames();
    for (const QString &name : std::as_const(library)) {
        EXPECT_TRUE(left.contains(name)) << name.toStdString() << " not in " << left.join(u',').toStdString();
    }
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), isDesktopLibraryThread)) << left.join(u',').toStdString();
    // The own thread was waited for; waiting for the desktop libraries'
    // too would have taken the whole grace for the others (a quarter of a
    // second) after it ended.
    ASSERT_NE(ownEnded->load(), 0);
    EXPECT_LT(returned - Clock::time_point(Clock::duration(ownEnded->load())), std::chrono::milliseconds(200));
}

// Named as glib names its main-context thread.
void startGlibsMainContextThread(QStringList &names)
{
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "gmain");
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }).detach();
    names = {QStringLiteral("gmain")};
}

TEST(ProcessThreads, DISABLED_EndsBesideGlibsMainContextThread)
{
    endBesideDesktopLibraryThreads(startGlibsMainContextThread);
}

// Qt Network's own, as an LLM call to a provider off this machine starts it.
TEST(ProcessThreads, DISABLED_EndsBesideQtsSystemProxyThread)
{
    endBesideDesktopLibraryThreads([](QStringList &names) {
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://tutor.example/v1"))));
        EXPECT_FALSE(proxies.isEmpty());
        names = {QStringLiteral("QLibProxyWrappe")};
    });
}

// Qt Multimedia's, as a spoken reply playing at the quit leaves them: the
// thread of GStreamer's device monitor, which the first player starts
// unnamed, and the streaming threads of the reply's pipeline, whose MP3
// parser's ("mpegaudioparse0:src") Linux lists cut to 15 characters.
// Beside them ends a thread of ours started unnamed, as the monitor's was.
TEST(ProcessThreads, DISABLED_EndsBesideTheThreadsOfASpokenReply)
{
    endBesideDesktopLibraryThreads(
        [](QStringList &names) {
            const test::PrivatePulseAudio pulse;
            if (!pulse.isRunning()) {
                GTEST_SKIP() << pulse.failure().toStdString();
            }
            const QString reply = QDir(test::testRoot()).filePath(QStringLiteral("reply.mp3"));
            const QString ffmpegFailure = test::writeToneWithFfmpeg(reply, 5.0);
            ASSERT_TRUE(ffmpegFailure.isEmpty()) << ffmpegFailure.toStdString();
            const QString parser = QStringLiteral("mpegaudioparse0");
            {
                QtAudioPlayer player;
                player.setSource(reply);
                player.play();
                ASSERT_TRUE(test::waitUntil(
                    [&] { return player.isPlaying() && otherProcessThreadNames().contains(parser); }, 30000))
                    << otherProcessThreadNames().join(u',').toStdString();
            } // the quit ends the player with the window
            names = {parser, QString::fromLatin1(kUnnamedGStreamerThread)};
        },
        nullptr);
}

// A thread we start unnamed from the main thread of a program whose name
// Linux cuts, as it cuts a streaming thread's, takes the cut name: ours.
TEST(ProcessThreads, DISABLED_WaitsForAnUnnamedThreadOfAProgramWithALongName)
{
    ASSERT_EQ(::gettid(), ::getpid());
    ::pthread_setname_np(::pthread_self(), "corvida-desktop");
    endBesideDesktopLibraryThreads(startGlibsMainContextThread, nullptr);
}

TEST(ProcessThreads, TheEndOfMainWaitsForItsOwnThreadsButNotForTheDesktopLibrariesOnes)
{
    for (const char *child : {"ProcessThreads.DISABLED_EndsBesideGlibsMainContextThread",
                              "ProcessThreads.DISABLED_EndsBesideQtsSystemProxyThread",
                              "ProcessThreads.DISABLED_EndsBesideTheThreadsOfASpokenReply",
                              "ProcessThreads.DISABLED_WaitsForAnUnnamedThreadOfAProgramWithALongName"}) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QString::fromLatin1(child)), QStringList()) << child;
    }
}

// Names as Linux lists them, cut to 15 characters: GStreamer's streaming
// threads ("<element>:<pad>") against Qt's threads, which run our work.
TEST(ProcessThreads, TellsTheDesktopLibrariesThreadsFromOursByTheirCutNames)
{
    const struct {
        const char *name;
        bool library;
    } cases[] = {
        {"mpegaudioparse0", true}, // "mpegaudioparse0:src"
        {"id3demux100:sin", true}, // "id3demux100:sink", a hundred replies on
        {"Thread (pooled)", false},
        {"QNetworkAccessM", false}, // "QNetworkAccessManager thread"
        {"Qt HTTP synchro", false}, // "Qt HTTP synchronous thread"
    };
    for (const auto &thread : cases) {
        EXPECT_EQ(isDesktopLibraryThread(QString::fromLatin1(thread.name)), thread.library) << thread.name;
    }
}

} // namespace
} // namespace corvida
