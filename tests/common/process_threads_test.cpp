// Every thread a process started has ended, its exit destructors included,
// when the exit handlers (OpenSSL's clean-up, the destructors of globals)
// run: the test main ends as the application's does. A pool thread whose
// thread-local clean-up takes a while (as glib's and OpenSSL's do on a
// loaded machine) is still freeing when its QThread has been waited for.

#include "common/process_threads.h"
#include "security/password_hash.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QFile>
#include <QFuture>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvida {
namespace {

char g_reportPath[4096];

// At the start of the exit handlers: how many threads the kernel still
// lists, written where the parent reads it. Plain system calls only: the
// process is ending.
void reportThreadsAtExit()
{
    int count = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d", count);
    const int file = ::open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(file, text, std::size_t(length));
        ::close(file);
    }
}

// Holds a pool thread in its exit destructors for a while.
struct SlowThreadExit {
    ~SlowThreadExit() { ::usleep(300 * 1000); }
};

// Run only by the test below, in a process of its own.
TEST(ProcessThreads, DISABLED_HashesPasswordsOnThePool)
{
    const QByteArray report = qgetenv("CORVIDA_THREADS_REPORT");
    ASSERT_FALSE(report.isEmpty());
    ASSERT_LT(std::size_t(report.size()), sizeof g_reportPath);
    std::memcpy(g_reportPath, report.constData(), std::size_t(report.size()));
    // Registered after Qt's and OpenSSL's exit handlers, so it runs first.
    ASSERT_EQ(std::atexit(reportThreadsAtExit), 0);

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
    QTemporaryDir folder;
    const QString report = folder.filePath(QStringLiteral("threads"));
    for (int run = 0; run < 5; ++run) {
        QFile::remove(report);
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORVIDA_THREADS_REPORT"), report);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=ProcessThreads.DISABLED_HashesPasswordsOnThePool")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const std::string output = child.readAll().toStdString();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
        ASSERT_EQ(child.exitCode(), 0) << output;
        QFile counted(report);
        ASSERT_TRUE(counted.open(QIODevice::ReadOnly)) << output;
        EXPECT_EQ(counted.readAll(), QByteArray("1")) << "run " << run << "\n" << output;
    }
}

} // namespace
} // namespace corvida
