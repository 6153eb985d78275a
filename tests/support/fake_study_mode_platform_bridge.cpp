/*
 * Stands in for the desktop side of study mode without a real window or clock. Awaited operations
 * go through enter(), which logs the call and then throws or suspends as the test chose; only
 * afterwards do they read or change a flag. Events run the other way, from the test to the
 * registered listeners. The manual timers share each timer record with the handle given out, so
 * dropping the handle stops the timer from firing.
 */
#include "support/fake_study_mode_platform_bridge.h"

#include "common/errors.h"

#include <algorithm>
#include <utility>

namespace corvida::test {

namespace {

QString withFlag(const char *name, bool flag)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(name), flag ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

// Logs before it checks for failure, so a failing call still shows up in calls. The lookup uses
// the text before the bracket: "setScreenAwake(true)" is matched as "setScreenAwake".
void FakeStudyModePlatformBridge::record(const QString &call)
{
    calls.append(call);
    const QString operation = call.section(QLatin1Char('('), 0, 0);
    if (failing.contains(operation)) {
        throw StateError(operation + QStringLiteral(" failed"));
    }
}

// A failure wins over a pause, since record() throws before paused is looked at.
QCoro::Task<void> FakeStudyModePlatformBridge::enter(const QString &call)
{
    record(call);
    if (paused.contains(call.section(QLatin1Char('('), 0, 0))) {
        co_await SharedResult<void>(m_pauseGate);
    }
}

void FakeStudyModePlatformBridge::releasePaused()
{
    paused.clear();
    // A fresh gate goes in before the old one is opened, so calls paused later wait for the next
    // release instead of finding their gate already open.
    SharedResult<void> gate = std::exchange(m_pauseGate, SharedResult<void>());
    gate.setFinished();
}

QCoro::Task<void> FakeStudyModePlatformBridge::setAlwaysOnTop(bool onTop)
{
    co_await enter(withFlag("setAlwaysOnTop", onTop));
    alwaysOnTop = onTop;
    co_return;
}

void FakeStudyModePlatformBridge::lockWorkstation()
{
    // Never fails, like the real one.
    calls.append(QStringLiteral("lockWorkstation"));
}

QCoro::Task<bool> FakeStudyModePlatformBridge::isFocused()
{
    co_await enter(QStringLiteral("isFocused"));
    // Read after the wait, so a paused call reports the focus as it is on resuming.
    co_return focused;
}

QCoro::Task<void> FakeStudyModePlatformBridge::focus()
{
    // Whether the window really got focus is the test's to say.
    co_await enter(QStringLiteral("focus"));
    co_return;
}

QCoro::Task<void> FakeStudyModePlatformBridge::show()
{
    co_await enter(QStringLiteral("show"));
    co_return;
}

QCoro::Task<bool> FakeStudyModePlatformBridge::isAlwaysOnTop()
{
    co_await enter(QStringLiteral("isAlwaysOnTop"));
    co_return alwaysOnTop;
}

QCoro::Task<void> FakeStudyModePlatformBridge::setPreventClose(bool prevent)
{
    co_await enter(withFlag("setPreventClose", prevent));
    preventClose = prevent;
    co_return;
}

void FakeStudyModePlatformBridge::removeWindowListener(StudyModeWindowListener *listener)
{
    calls.append(QStringLiteral("removeWindowListener"));
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

QCoro::Task<void> FakeStudyModePlatformBridge::setScreenAwake(bool awake)
{
    co_await enter(withFlag("setScreenAwake", awake));
    co_return;
}

void FakeStudyModePlatformBridge::addWindowListener(StudyModeWindowListener *listener)
{
    calls.append(QStringLiteral("addWindowListener"));
    m_listeners.push_back(listener);
}

void FakeStudyModePlatformBridge::blur()
{
    focused = false;
    // Walks a copy because a callback may add or remove listeners. One removed meanwhile is still
    // called in this round, so it has to stay alive until the loop ends.
    for (StudyModeWindowListener *listener : std::vector(m_listeners)) {
        listener->onWindowBlur();
    }
}

void FakeStudyModePlatformBridge::gainFocus()
{
    focused = true;
    for (StudyModeWindowListener *listener : std::vector(m_listeners)) {
        listener->onWindowFocus();
    }
}

void FakeStudyModePlatformBridge::requestClose()
{
    for (StudyModeWindowListener *listener : std::vector(m_listeners)) {
        listener->onWindowCloseRequested();
    }
}

void FakeStudyModePlatformBridge::resume()
{
    for (StudyModeWindowListener *listener : std::vector(m_listeners)) {
        listener->onApplicationResumed();
    }
}

ScreenLockTimerFactory ManualScreenLockTimers::factory()
{
    return [this](std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout) {
        auto timer = std::make_shared<Timer>(Timer{interval, periodic, std::move(onTimeout)});
        m_timers.push_back(timer);
        struct Handle : ScreenLockTimer {
            std::shared_ptr<Timer> timer;
            ~Handle() override { timer->live = false; }
        };
        auto handle = std::make_unique<Handle>();
        handle->timer = timer;
        return std::unique_ptr<ScreenLockTimer>(std::move(handle));
    };
}

int ManualScreenLockTimers::liveCount(bool periodic) const
{
    return static_cast<int>(std::count_if(m_timers.begin(), m_timers.end(), [periodic](const auto &timer) {
        return timer->live && timer->periodic == periodic;
    }));
}

// With one-shot timers A and then B live, the first fire(kOneShot) runs B and the second runs A.
bool ManualScreenLockTimers::fire(bool periodic)
{
    for (auto it = m_timers.rbegin(); it != m_timers.rend(); ++it) {
        std::shared_ptr<Timer> timer = *it;
        if (timer->live && timer->periodic == periodic) {
            if (!periodic) {
                // Cleared before the callback, so a timer re-armed inside it counts as one live
                // timer, not two.
                timer->live = false;
            }
            // The callback may make timers and so reallocate m_timers; the iterator is not used
            // again after it.
            timer->onTimeout();
            return true;
        }
    }
    return false;
}

} // namespace corvida::test
