// Every thread a process started has ended, its exit destructors included,
// when the exit handlers (OpenSSL's clean-up, the destructors of globals)
// run: the test main ends as the application's does. A pool thread whose
// thread-local clean-up takes a while (as glib's and OpenSSL's do on a
// loaded machine) is still freeing when its QThread has been waited for.

#include "common/process_threads.h"
#include "platform/qt_audio_player.h"
#include "security/password_hash.h"
#include "support/log_capture.h"
#include "support/private_pulse_audio.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/threads_at_exit.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QNetworkProxy>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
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

// A thread of ours that runs until it is let go, named `name`, or, given
// none, under the name it takes from the thread that starts it, as a
// thread we start unnamed does.
class OwnThread {
public:
    explicit OwnThread(const char *name)
    {
        std::promise<pid_t> started;
        std::future<pid_t> id = started.get_future();
        m_thread = std::thread([started = std::move(started), letGo = m_letGo.get_future()]() mutable {
            started.set_value(::gettid());
            letGo.wait();
        });
        if (name) {
            ::pthread_setname_np(m_thread.native_handle(), name);
        }
        m_id = QString::number(id.get());
    }

    ~OwnThread()
    {
        if (m_thread.joinable()) {
            m_letGo.set_value();
            m_thread.join();
        }
    }

    QString listedName() const
    {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(m_id));
        return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
    }

    // Lets it go and waits until the kernel no longer lists it, which a
    // loaded machine may put off after the join.
    void end()
    {
        m_letGo.set_value();
        m_thread.join();
        EXPECT_TRUE(test::waitUntil([this] { return listedName().isEmpty(); }, 30000));
    }

private:
    std::promise<void> m_letGo;
    std::thread m_thread;
    QString m_id;
};

// In a process of its own that reports its threads at exit: the end of
// main beside desktop libraries' threads that live on, named `library`.
// With a thread of ours still running (see OwnThread for `ownName`), the
// end waits for it, out to its grace of a quarter second, and names it;
// once ours has gone, the end leaves at once. That it waited out its
// grace shows in its warning, logged then and only then, which keeps the
// machine's load out of the verdict.
void endBesideDesktopLibraryThreads(const QStringList &library, const char *ownName = "own work")
{
    ASSERT_TRUE(test::waitUntil(
        [&library] {
            const QStringList listed = otherProcessThreadNames();
            return std::all_of(library.begin(), library.end(),
                               [&listed](const QString &name) { return listed.contains(name); });
        },
        30000))
        << otherProcessThreadNames().join(u',').toStdString();
    const QString stillRunning = QStringLiteral("corvida.threads: Threads still running at exit: ");

    OwnThread own(ownName);
    const QString ownListed = own.listedName();
    {
        const test::LogCapture log;
        EXPECT_FALSE(finishProcessThreads());
        EXPECT_TRUE(log.lines().contains(stillRunning + ownListed)) << log.lines().join(u'\n').toStdString();
    }
    own.end();
    {
        const test::LogCapture log;
        EXPECT_FALSE(finishProcessThreads());
        EXPECT_FALSE(log.contains(stillRunning)) << log.lines().join(u'\n').toStdString();
    }
    const QStringList left = otherProcessThreadNames();
    for (const QString &name : library) {
        EXPECT_TRUE(left.contains(name)) << name.toStdString() << " not in " << left.join(u',').toStdString();
    }
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), isDesktopLibraryThread)) << left.join(u',').toStdString();
}

// Named as glib names its main-context thread, and as lasting.
QString startGlibsMainContextThread()
{
    std::thread mainContext([] {
        for (;;) {
            ::pause();
        }
    });
    ::pthread_setname_np(mainContext.native_handle(), "gmain");
    mainContext.detach();
    return QStringLiteral("gmain");
}

TEST(ProcessThreads, DISABLED_EndsBesideGlibsMainContextThread)
{
    test::reportThreadsAtExit();
    endBesideDesktopLibraryThreads({startGlibsMainContextThread()});
}

// Qt Network's own, as an LLM call to a provider off this machine starts it.
TEST(ProcessThreads, DISABLED_EndsBesideQtsSystemProxyThread)
{
    test::reportThreadsAtExit();
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://tutor.example/v1"))));
    EXPECT_FALSE(proxies.isEmpty());
    endBesideDesktopLibraryThreads({QStringLiteral("QLibProxyWrappe")});
}

// Qt Multimedia's, as a spoken reply playing at the quit leaves them: the
// thread of GStreamer's device monitor, which the first player starts
// unnamed, and the streaming threads of the reply's pipeline, whose MP3
// parser's ("mpegaudioparse0:src") Linux lists cut to 15 characters. The
// reply plays on through the end, so that they all stay while it looks
// (the player's end leaves them idle in GStreamer's pool, under the same
// names, for a while). Beside them runs a thread of ours started unnamed,
// as the monitor's was.
TEST(ProcessThreads, DISABLED_EndsBesideTheThreadsOfASpokenReply)
{
    test::reportThreadsAtExit();
    const test::PrivatePulseAudio pulse;
    if (!pulse.isRunning()) {
        GTEST_SKIP() << pulse.failure().toStdString();
    }
    const QString reply = QDir(test::testRoot()).filePath(QStringLiteral("reply.mp3"));
    const QString ffmpegFailure = test::writeToneWithFfmpeg(reply, 60.0);
    ASSERT_TRUE(ffmpegFailure.isEmpty()) << ffmpegFailure.toStdString();
    QtAudioPlayer player;
    player.setSource(reply);
    player.play();
    ASSERT_TRUE(test::waitUntil([&player] { return player.isPlaying(); }, 30000));
    endBesideDesktopLibraryThreads({QStringLiteral("mpegaudioparse0"), QString::fromLatin1(kUnnamedGStreamerThread)},
                                   nullptr);
}

// A thread we start unnamed from the main thread of a program whose name
// Linux cuts, as it cuts a streaming thread's, takes the cut name: ours.
TEST(ProcessThreads, DISABLED_WaitsForAnUnnamedThreadOfAProgramWithALongName)
{
    test::reportThreadsAtExit();
    ASSERT_EQ(::gettid(), ::getpid());
    ::pthread_setname_np(::pthread_self(), "corvida-desktop");
    endBesideDesktopLibraryThreads({startGlibsMainContextThread()}, nullptr);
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
