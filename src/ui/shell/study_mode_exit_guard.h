#pragma once

// While study mode is on, a back request is refused and runs the quit flow
// instead, once at a time: requests arriving while that flow runs are
// refused and start nothing; once it ends (with any result) the next request
// runs it again.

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

    // The navigator's back guard: true lets the request through.
    bool allowBack();

private:
    QCoro::Task<void> runQuit();

    QuitFlow m_quit;
    bool m_enabled = false;
    bool m_running = false;
};

} // namespace corvida
