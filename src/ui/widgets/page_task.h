#pragma once

// How a page runs work it does not wait for, and the text it shows for a
// failure.
//
// A page coroutine outlives nothing: it keeps a QPointer to its page and
// checks it after every co_await before it touches the page ("still
// shown" means the page object still exists, also under a pushed page).
// It is started with startPageTask, which catches what the coroutine leaves
// uncaught, logs it and shows it the page's way while the page exists.

#include <QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>

Q_DECLARE_LOGGING_CATEGORY(lcPages)

namespace corvida {

// The text a page shows for a caught failure: the program's own exceptions
// give their message (the user message where the type has one), a
// StateError reads "Bad state: <message>", anything else its own text.
QString pageErrorText(const std::exception &error);
QString pageErrorText(std::exception_ptr error);

using PageFailureSink = std::function<void(const QString &text)>;

// Starts `task` without waiting for it. A failure it leaves uncaught is
// logged with `what` and, when `page` still exists, handed to `showFailure`
// with its pageErrorText.
void startPageTask(QObject *page, QCoro::Task<void> task, const QString &what, PageFailureSink showFailure = {});

// Calls `function` with `args` and awaits its task, holding the function
// (and what it captured) in this frame for the whole wait.
template <typename Function, typename... Args>
QCoro::Task<void> callKeepingAlive(Function function, Args... args)
{
    QCoro::Task<void> task = function(args...);
    co_await std::move(task);
}

// For failures a page drops on purpose: they still reach the log.
void logSilencedPageFailure(const QString &what, std::exception_ptr error);

} // namespace corvida
