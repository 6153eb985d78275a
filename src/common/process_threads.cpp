#include "common/process_threads.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QThread>
#include <QThreadPool>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcProcessThreads, "corvida.threads")

namespace corvida {

namespace {

QStringList taskIds()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

void endPool(QThreadPool *pool)
{
    // Idle threads leave as soon as they are woken; waitForDone wakes them
    // and waits for their runs to end (their exit comes after, see below).
    pool->setExpiryTimeout(0);
    pool->waitForDone();
}

} // namespace

int processThreadCount()
{
    return int(taskIds().size());
}

QStringList otherProcessThreadNames()
{
    const QString self = QString::number(::gettid());
    QStringList names;
    for (const QString &id : taskIds()) {
        if (id == self) {
            continue;
        }
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        // A thread that ended meanwhile has no name to read.
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
        names.append(name.isEmpty() ? id : name);
    }
    return names;
}

bool finishProcessThreads(std::chrono::milliseconds limit, std::initializer_list<QThreadPool *> pools)
{
    for (QThreadPool *pool : pools) {
        if (pool) {
            endPool(pool);
        }
    }
    endPool(QThreadPool::globalInstance());
    QDeadlineTimer deadline(limit);
    while (processThreadCount() > 1) {
        if (deadline.hasExpired()) {
            qCWarning(lcProcessThreads).noquote()
                << "Threads still running at exit:" << otherProcessThreadNames().join(QStringLiteral(", "));
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

} // namespace corvida
