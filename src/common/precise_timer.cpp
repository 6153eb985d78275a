#include "common/precise_timer.h"

namespace corvida {

TimerPtr singleShotTimer(std::chrono::milliseconds delay, std::function<void()> onTimeout)
{
    TimerPtr timer(new QTimer);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(onTimeout));
    timer->start(delay);
    return timer;
}

} // namespace corvida
