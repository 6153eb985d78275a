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
#include <iterator>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcProcessThreads, "corvida.threads")

namespace corvida {

namespace {

QStringList taskIds()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

QString commPath(const QString &id)
{
    return QStringLiteral("/proc/self/task/%1/comm").arg(id);
}

// Empty for a thread that has ended.
QString threadName(const QString &id)
{
    QFile comm(commPath(id));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
}

// What Linux keeps of a thread's name (TASK_COMM_LEN, less its end).
constexpr qsizetype kThreadNameLength = 15;

// A GStreamer streaming thread's name ("<element>:<pad>") that Linux cut:
// "mpegaudioparse0:src" is listed as "mpegaudioparse0". GStreamer names an
// element after its type, in lower case, with a count; Qt names its
// threads, our own work's among them, in mixed case ("Thread (pooled)", a
// network manager's "QNetworkAccessM"). A thread started unnamed takes
// its starter's name: from the main thread, the program's, which Linux
// cuts too when it is long.
bool isCutStreamingThreadName(const QString &name)
{
    static const QRegularExpression cut(QStringLiteral("^[a-z0-9-]+(:(s(r|in?)?)?)?$"));
    return name.size() == kThreadNameLength && cut.match(name).hasMatch()
           && name != threadName(QString::number(::getpid()));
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
        // A thread that ended meanwhile has no name to read.
        const QString name = threadName(id);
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
                                   QStringLiteral("threaded-ml"), QStringLiteral("QLibProxyWrappe"),
                                   QString::fromLatin1(kUnnamedGStreamerThread)};
    // glib names its pool's threads "pool-<program>" (and "pool-spawner");
    // GStreamer names a streaming thread after its element and pad, and its
    // pool keeps the thread, and the name, once the pipeline has gone.
    static const QRegularExpression streaming(QStringLiteral("^[^:]+:(src|sink)$"));
    return names.contains(name) || name.startsWith(QLatin1String("pool-")) || streaming.match(name).hasMatch()
           || isCutStreamingThreadName(name);
}

void nameLibraryThreadsStartedBy(const char *name, const std::function<void()> &call)
{
    const QString caller = threadName(QString::number(::gettid()));
    const QStringList before = taskIds();
    call();
    for (const QString &id : taskIds()) {
        if (before.contains(id) || threadName(id) != caller) {
            continue;
        }
        // A thread of the process may name another through its comm file.
        QFile comm(commPath(id));
        if (!comm.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || comm.write(name) < 0) {
            qCDebug(lcProcessThreads) << "Could not name thread" << id << "started unnamed:" << comm.errorString();
        }
    }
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
        QStringList running;
        std::copy_if(left.begin(), left.end(), std::back_inserter(running),
                     [](const QString &name) { return !isDesktopLibraryThread(name); });
        if (running.isEmpty()) {
            qCInfo(lcProcessThreads).noquote()
                << "Desktop library threads left at exit:" << left.join(QStringLiteral(", "));
            return false;
        }
        // Such a thread may still be freeing when the exit handlers run.
        if (others.hasExpired()) {
            qCWarning(lcProcessThreads).noquote()
                << "Threads still running at exit:" << running.join(QStringLiteral(", "));
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

} // namespace corvida
