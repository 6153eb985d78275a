#pragma once

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace corvida {

// A timer that a coroutine may be resumed from and outlive, and that may be
// dropped from inside its own callback: it is stopped at once and deleted
// from the event loop, never inside its own signal.
struct StopAndDeleteLater {
    void operator()(QTimer *timer) const
    {
        timer->stop();
        timer->deleteLater();
    }
};
using TimerPtr = std::unique_ptr<QTimer, StopAndDeleteLater>;

// Starts a precise one-shot timer: a coarse one may fire up to 5% early,
// and our time limits must not.
TimerPtr singleShotTimer(std::chrono::milliseconds delay, std::function<void()> onTimeout);
// The same, once or (periodic) every interval.
TimerPtr preciseTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout);

} // namespace corvida
