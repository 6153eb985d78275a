/*
 * Supplies the real clock and timers, and a restartable timer on top of them. Each run of
 * SpeechTimer has its own shared flag, held by both the timer and the callback, which decides
 * whether a timeout still counts.
 */
#include "services/speech/speech_timers.h"

#include "common/precise_timer.h"

namespace corvida {

namespace {

class QtSpeechTimer final : public SpeechTimerHandle {
public:
    QtSpeechTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
        : m_timer(preciseTimer(interval, periodic, std::move(onTimeout)))
    {
    }

private:
    TimerPtr m_timer;
};

} // namespace

SpeechTimers SpeechTimers::real()
{
    SpeechTimers timers;
    timers.start = [](std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout) {
        return std::unique_ptr<SpeechTimerHandle>(
            std::make_unique<QtSpeechTimer>(interval, periodic, std::move(onTimeout)));
    };
    timers.now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
    return timers;
}

SpeechTimer::SpeechTimer(std::shared_ptr<const SpeechTimers> timers) : m_timers(std::move(timers)) {}

SpeechTimer::~SpeechTimer()
{
    cancel();
}

void SpeechTimer::start(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
{
    cancel();
    // A fresh flag for each run: a late timeout of an earlier run still sees its own flag, which
    // is false, and cannot pass for the new one.
    auto live = std::make_shared<bool>(true);
    m_live = live;
    m_handle = m_timers->start(interval, periodic, [live, periodic, onTimeout = std::move(onTimeout)] {
        if (!*live) {
            return;
        }
        // Lowered before the callback runs, so isActive() is already false inside a one-shot's
        // callback unless it starts the timer again.
        if (!periodic) {
            *live = false;
        }
        // A copy: the callback may restart or cancel this timer.
        const std::function<void()> callback = onTimeout;
        callback();
    });
}

void SpeechTimer::cancel()
{
    // The flag falls before the handle goes, so a timeout that still arrives returns at its check.
    if (m_live) {
        *m_live = false;
        m_live.reset();
    }
    // Real timers go from the event loop, so this may run inside the
    // timer's own callback.
    m_handle.reset();
}

} // namespace corvida
