#include "support/threads_at_exit.h"

#include "common/process_threads.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace corvida::test {

namespace {

constexpr char kReportVariable[] = "CORVIDA_THREADS_AT_EXIT_REPORT";
char g_reportPath[4096];

// How many threads the process has.
int taskCount()
{
    int count = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) {
            count += entry->d_name[0] == '.' ? 0 : 1;
        }
        ::closedir(tasks);
    }
    return count;
}

// Waits while threads are still going: one that a test has just joined is
// listed until the kernel has reaped it, which a loaded machine may put
// off. A thread left running keeps the count, which ends the wait.
void waitForEndingThreads()
{
    const timespec pause{0, 50'000'000};
    int before = taskCount();
    for (int i = 0; i < 20; ++i) {
        ::nanosleep(&pause, nullptr);
        const int now = taskCount();
        if (now >= before) {
            return;
        }
        before = now;
    }
}

// The names of the threads other than the calling one, a line each,
// written where the parent reads them. Plain system calls only: the
// process is ending.
void writeThreadsAtExit()
{
    waitForEndingThreads();
    const int file = ::open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) {
        return;
    }
    char self[32];
    const int selfLength = std::snprintf(self, sizeof self, "%d", int(::gettid()));
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.' || std::strncmp(entry->d_name, self, std::size_t(selfLength) + 1) == 0) {
                continue;
            }
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
            char name[64] = {};
            ssize_t length = -1;
            if (const int comm = ::open(path, O_RDONLY); comm >= 0) {
                length = ::read(comm, name, sizeof name - 1);
                ::close(comm);
            }
            if (length <= 0) {
                continue; // ended between the listing and its name: not left
            }
            if (name[length - 1] == '\n') {
                --length;
            }
            name[length++] = '\n';
            [[maybe_unused]] const ssize_t written = ::write(file, name, std::size_t(length));
        }
        ::closedir(tasks);
    }
    ::close(file);
}

} // namespace

void reportThreadsAtExit()
{
    const QByteArray report = qgetenv(kReportVariable);
    ASSERT_FALSE(report.isEmpty()) << "run by threadsLeftAtExitOf only";
    ASSERT_LT(std::size_t(report.size()), sizeof g_reportPath);
    std::memcpy(g_reportPath, report.constData(), std::size_t(report.size()));
    ASSERT_EQ(std::atexit(writeThreadsAtExit), 0);
}

QStringList threadsLeftAtExitOf(const QString &name)
{
    QTemporaryDir folder;
    const QString report = folder.filePath(QStringLiteral("threads"));
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kReportVariable), report);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + name});
    const bool finished = child.waitForFinished(120000);
    const QString output = QString::fromUtf8(child.readAll());
    QFile written(report);
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0
        || !written.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << name.toStdString() << " in a child process failed or reported nothing:\n"
                      << output.toStdString();
        return {QStringLiteral("<no report>")};
    }
    QStringList left;
    for (const QString &thread : QString::fromUtf8(written.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        if (!isDesktopLibraryThread(thread)) {
            left.append(thread);
        }
    }
    if (!left.isEmpty()) {
        ADD_FAILURE() << "the child's output:\n" << output.toStdString();
    }
    return left;
}

} // namespace corvida::test
