#include "common/async.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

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

QCoro::Task<void> guarded(QCoro::Task<void> task, QString what)
{
    struct Running {
        Running() { ++g_detachedRunning; }
        ~Running() { --g_detachedRunning; }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;
    } running;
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

} // namespace corvida
