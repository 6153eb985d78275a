#pragma once

// Sits above the page navigator and sees only the back requests no page
// handled: those at the home page, where back would leave the app. While
// study mode is on such a request runs the quit flow (and its teacher-PIN
// gate), once at a time: requests arriving while that flow runs start
// nothing; once it ends (with any result) the next request runs it again.
// Back on a pushed page never reaches it, so a student in study mode moves
// between the app's pages as usual.

#include <QCoroTask>
#include <QObject>

#include <functional>

namespace corvida {

class StudyModeExitGuard : public QObject {
    Q_OBJECT

public:
    using QuitFlow = std::function<QCoro::Task<void>()>;

    explicit StudyModeExitGuard(QuitFlow quit, QObject *parent = nullptr);

    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool enabled() const { return m_enabled; }
    bool quitRunning() const { return m_running; }

    // The navigator's root back handler: whether the quit flow started.
    bool handleRootBack();

private:
    QCoro::Task<void> runQuit();

    QuitFlow m_quit;
    bool m_enabled = false;
    bool m_running = false;
};

} // namespace corvida
