#include "ui/shell/study_mode_exit_guard.h"

#include "common/async.h"

#include <QPointer>

namespace corvida {

StudyModeExitGuard::StudyModeExitGuard(QuitFlow quit, QObject *parent)
    : QObject(parent)
    , m_quit(std::move(quit))
{
}

bool StudyModeExitGuard::handleRootBack()
{
    if (!m_enabled || m_running) {
        return false;
    }
    m_running = true;
    runDetached(runQuit(), QStringLiteral("The quit flow of a back request at the home page"));
    return true;
}

QCoro::Task<void> StudyModeExitGuard::runQuit()
{
    QPointer<StudyModeExitGuard> self(this);
    QuitFlow quit = m_quit;
    try {
        QCoro::Task<void> quitting = quit();
        co_await std::move(quitting);
    } catch (...) {
        if (self) {
            self->m_running = false;
        }
        throw;
    }
    if (self) {
        self->m_running = false;
    }
}

} // namespace corvida
