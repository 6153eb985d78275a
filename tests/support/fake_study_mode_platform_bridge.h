#pragma once

// A study-mode platform bridge that records every call in order, keeps the
// window's focus and stay-on-top state in plain flags, fails on cue, and lets
// a test play window events to the registered listeners. Also a timer
// factory whose timers only fire when the test says so.

#include "common/async.h"
#include "platform/study_mode_platform_bridge.h"
#include "services/device/screen_lock_service.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace corvida::test {

class FakeStudyModePlatformBridge : public StudyModePlatformBridge {
public:
    // Calls as "setScreenAwake(true)", "addWindowListener", "lockWorkstation", ...
    QStringList calls;
    bool focused = true;
    bool alwaysOnTop = false;
    bool preventClose = false;
    // Operation names ("setPreventClose", "show", ...) that throw a StateError.
    QSet<QString> failing;
    // Operation names whose calls stay suspended, after being recorded,
    // until releasePaused().
    QSet<QString> paused;

    QCoro::Task<void> setAlwaysOnTop(bool onTop) override;
    void lockWorkstation() override;
    QCoro::Task<bool> isFocused() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> show() override;
    QCoro::Task<bool> isAlwaysOnTop() override;
    QCoro::Task<void> setPreventClose(bool prevent) override;
    void removeWindowListener(StudyModeWindowListener *listener) override;
    QCoro::Task<void> setScreenAwake(bool awake) override;
    void addWindowListener(StudyModeWindowListener *listener) override;

    // Events for the registered listeners, as the window would send them.
    void blur();
    void gainFocus();
    void requestClose();
    void resume();

    void releasePaused();

    bool hasListener() const { return !m_listeners.empty(); }
    int count(const QString &call) const { return calls.count(call); }

private:
    void record(const QString &call);
    // Records the call, then fails or waits as the test asked.
    QCoro::Task<void> enter(const QString &call);

    std::vector<StudyModeWindowListener *> m_listeners;
    SharedResult<void> m_pauseGate;
};

// Timers made through factory(); fire() runs a live one's callback.
class ManualScreenLockTimers {
public:
    struct Timer {
        std::chrono::milliseconds interval{};
        bool periodic = false;
        std::function<void()> onTimeout;
        bool live = true;
    };

    ScreenLockTimerFactory factory();

    // The live timers, periodic or one-shot.
    int liveCount(bool periodic) const;
    // Fires the newest live timer of that kind (a one-shot one then dies);
    // false when there is none.
    bool fire(bool periodic);

    static constexpr bool kPeriodic = true;
    static constexpr bool kOneShot = false;

private:
    std::vector<std::shared_ptr<Timer>> m_timers;
};

} // namespace corvida::test
