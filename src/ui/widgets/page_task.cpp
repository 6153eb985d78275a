#include "ui/widgets/page_task.h"

#include "common/async.h"
#include "common/errors.h"

#include <QPointer>

Q_LOGGING_CATEGORY(lcPages, "corvida.pages")

namespace corvida {

QString pageErrorText(const std::exception &error)
{
    if (const auto *state = dynamic_cast<const StateError *>(&error)) {
        return QStringLiteral("Bad state: ") + state->message();
    }
    return errorText(error);
}

QString pageErrorText(std::exception_ptr error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return pageErrorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

namespace {

QCoro::Task<void> pageTaskRoot(QPointer<QObject> page, QCoro::Task<void> task, QString what,
                               PageFailureSink showFailure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << what << "failed:" << text;
        if (page && showFailure) {
            showFailure(text);
        }
    }
}

} // namespace

void startPageTask(QObject *page, QCoro::Task<void> task, const QString &what, PageFailureSink showFailure)
{
    runDetached(pageTaskRoot(QPointer<QObject>(page), std::move(task), what, std::move(showFailure)), what);
}

void logSilencedPageFailure(const QString &what, std::exception_ptr error)
{
    qCInfo(lcPages).noquote() << what << "failed (not shown):" << pageErrorText(error);
}

} // namespace corvida
