#pragma once

// The study-mode window lock-down: while active, the main window stays on top
// and open, is brought back whenever it loses focus, the display is kept
// awake, and the session is locked when the window is found without focus.
// Switched by StudyModeController; the quit flow lets exactly one close
// through with allowCloseOnce.

#include "platform/study_mode_platform_bridge.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace corvida {

// A started timer; destroying it cancels it.
class ScreenLockTimer {
public:
    virtual ~ScreenLockTimer() = default;
};

// Starts a timer that calls onTimeout after `interval`, once or (periodic)
// every interval until destroyed. Tests supply timers they fire by hand.
using ScreenLockTimerFactory = std::function<std::unique_ptr<ScreenLockTimer>(
    std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)>;

class ScreenLockService : public QObject, private StudyModeWindowListener {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kBlurGrace{10'000};
    static constexpr std::chrono::milliseconds kEnforcementInterval{10'000};

    // The process-wide lock-down over the application's main window, made on
    // first use; it outlives restarts of the widget tree.
    static ScreenLockService &instance();
    // The app shell names its main window here (again after replacing it).
    static void setMainWindow(QWidget *window);

    // An empty factory means real Qt timers.
    explicit ScreenLockService(std::shared_ptr<StudyModePlatformBridge> bridge,
                               ScreenLockTimerFactory timerFactory = {}, QObject *parent = nullptr);
    ~ScreenLockService() override;

    bool isActive() const { return m_active; }

    // Starts or stops the lock-down when `enabled` differs from its state.
    QCoro::Task<void> setEnabled(bool enabled);
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    // Lets the next close of the window through (the quit flow).
    QCoro::Task<void> allowCloseOnce();

private:
    void onWindowBlur() override;
    void onWindowFocus() override;
    void onWindowCloseRequested() override;
    void onApplicationResumed() override;

    QCoro::Task<void> bringWindowBack();
    QCoro::Task<void> lockIfUnfocused();
    QCoro::Task<void> runEnforcementCheck();
    QCoro::Task<void> reapplyWindowState();
    QCoro::Task<void> resume();

    std::shared_ptr<StudyModePlatformBridge> m_bridge;
    ScreenLockTimerFactory m_timerFactory;
    bool m_active = false;
    bool m_allowClose = false;
    std::unique_ptr<ScreenLockTimer> m_blurTimer;
    std::unique_ptr<ScreenLockTimer> m_enforcementTimer;
};

} // namespace corvida
