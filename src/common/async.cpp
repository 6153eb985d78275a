#include "common/async.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <list>

Q_LOGGING_CATEGORY(lcAsync, "corvida.async")

namespace corvida {

namespace detail {

void resumeLater(std::coroutine_handle<> handle)
{
    QObject *context = QCoreApplication::instance();
    if (!context) {
        handle.resume();
        return;
    }
    QMetaObject::invokeMethod(context, [handle]() { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace detail

namespace {

std::atomic<int> g_detachedRunning{0};

// What the running detached coroutines do, for the log of those left at
// the end. Touched on the UI thread only, like the coroutines themselves.
std::list<QString> &runningWork()
{
    static std::list<QString> work;
    return work;
}

QCoro::Task<void> guarded(QCoro::Task<void> task, QString what)
{
    struct Running {
        explicit Running(const QString &what) : entry(runningWork().insert(runningWork().end(), what))
        {
            ++g_detachedRunning;
        }
        ~Running()
        {
            runningWork().erase(entry);
            --g_detachedRunning;
        }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;
        std::list<QString>::iterator entry;
    } running(what);
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCWarning(lcAsync).noquote() << what << "failed:" << errorText(error);
    } catch (...) {
        qCWarning(lcAsync).noquote() << what << "failed with an unknown error";
    }
}

} // namespace

void runDetached(QCoro::Task<void> task, const QString &what)
{
    // The returned task is dropped on purpose: QCoro keeps the frame alive
    // until the coroutine finishes.
    (void)guarded(std::move(task), what);
}

int detachedTasksRunning()
{
    return g_detachedRunning.load();
}

bool finishDetachedTasks(std::chrono::milliseconds limit)
{
    if (!QCoreApplication::instance()) {
        return detachedTasksRunning() == 0;
    }
    const QDeadlineTimer deadline(limit);
    // Wakes the wait below now and then: the work left may be waiting on
    // nothing but a timer of its own, or on nothing that will come.
    QTimer wake;
    wake.start(10);
    for (;;) {
        // Objects handed to deleteLater() outside any event loop are deleted
        // only when asked by name; a deleted one may wake a waiting frame.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (detachedTasksRunning() == 0) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return true;
        }
        if (deadline.hasExpired()) {
            QStringList left(runningWork().begin(), runningWork().end());
            qCWarning(lcAsync).noquote() << "Work still running at the end:" << left.join(QStringLiteral("; "));
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

} // namespace corvida
