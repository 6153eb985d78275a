#include "common/process_threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcProcessThreads, "corvida.threads")

namespace corvida {

namespace {

QStringList taskIds()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

constexpr std::chrono::milliseconds kOthersGrace{250};

std::mutex g_stopsMutex;
std::vector<std::function<void()>> &stops()
{
    static std::vector<std::function<void()>> registered;
    return registered;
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

bool isDesktopLibraryThread(const QString &name)
{
    // Qt Network asks libproxy for the system's proxies on a thread of its
    // own ("QLibProxyWrapper", cut to the 15 characters a thread name
    // holds), started by the first proxy query for a host off this machine,
    // as an LLM call makes.
    static const QStringList names{QStringLiteral("gmain"), QStringLiteral("gdbus"), QStringLiteral("pool"),
                                   QStringLiteral("dconf worker"), QStringLiteral("QDBusConnection"),
                                   QStringLiteral("threaded-ml"), QStringLiteral("QLibProxyWrappe")};
    // glib names its pool's threads "pool-<program>" (and "pool-spawner");
    // GStreamer names a streaming thread after its element and pad, and its
    // pool keeps the thread, and the name, once the pipeline has gone.
    static const QRegularExpression streaming(QStringLiteral("^[^:]+:(src|sink)$"));
    return names.contains(name) || name.startsWith(QLatin1String("pool-")) || streaming.match(name).hasMatch();
}

void deleteObjectsLeftForLater()
{
    // An object deleted here may hand others over in turn (a manager's
    // replies, a socket's notifiers), which the next round deletes.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds && QCoreApplication::instance(); ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void endThreadsBeforeExit(std::function<void()> stop)
{
    const std::lock_guard lock(g_stopsMutex);
    stops().push_back(std::move(stop));
}

bool finishProcessThreads(std::chrono::milliseconds limit, std::initializer_list<QThreadPool *> pools)
{
    std::vector<std::function<void()>> ending;
    {
        const std::lock_guard lock(g_stopsMutex);
        ending.swap(stops());
    }
    for (const std::function<void()> &stop : ending) {
        stop();
    }
    for (QThreadPool *pool : pools) {
        if (pool) {
            endPool(pool);
        }
    }
    // Gone once the application object is (its destructor ends it): then
    // only its threads' exits are left to wait for.
    if (QThreadPool *global = QThreadPool::globalInstance()) {
        endPool(global);
    }
    // Pool threads (the name Qt gives every one, QtConcurrent's too) have
    // been told to end: each is waited for to its last exit destructor.
    const QString pooled = QStringLiteral("Thread (pooled)");
    QDeadlineTimer deadline(limit);
    while (otherProcessThreadNames().contains(pooled)) {
        if (deadline.hasExpired()) {
            qCWarning(lcProcessThreads).noquote()
                << "Pool threads still running at exit:" << otherProcessThreadNames().join(QStringLiteral(", "));
            return false;
        }
        QThread::msleep(1);
    }
    // Other threads that were ending with the application object (Qt's
    // own, deleted after QThread::wait) end within moments; the desktop
    // libraries' threads are not waited for.
    QDeadlineTimer others(kOthersGrace);
    for (;;) {
        const QStringList left = otherProcessThreadNames();
        if (left.isEmpty()) {
            break;
        }
        if (others.hasExpired() || std::all_of(left.begin(), left.end(), isDesktopLibraryThread)) {
            qCInfo(lcProcessThreads).noquote() << "Threads left at exit:" << left.join(QStringLiteral(", "));
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

} // namespace corvida
