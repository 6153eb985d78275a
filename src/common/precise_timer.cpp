/*
 * Builds and starts timers with their callback connected, one-shot or periodic; the caller must
 * keep the returned pointer, as dropping it stops the timer.
 */
#include "common/precise_timer.h"

namespace corvida {

TimerPtr singleShotTimer(std::chrono::milliseconds delay, std::function<void()> onTimeout)
{
    return preciseTimer(delay, false, std::move(onTimeout));
}

TimerPtr preciseTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
{
    TimerPtr timer(new QTimer);
    timer->setSingleShot(!periodic);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(onTimeout));
    timer->start(interval);
    return timer;
}

} // namespace corvida
