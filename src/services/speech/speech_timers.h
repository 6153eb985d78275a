#pragma once

// The clock and timers of the speech controllers. The real ones are precise
// Qt timers over the steady clock; pages hand in their own (tests drive them
// by hand), so nothing in a test waits on wall time.

#include <chrono>
#include <functional>
#include <memory>

namespace corvida {

// A started timer; destroying it cancels it.
class SpeechTimerHandle {
public:
    virtual ~SpeechTimerHandle() = default;
};

struct SpeechTimers {
    // Calls onTimeout after `interval`, once or (periodic) every interval,
    // until the returned handle is destroyed.
    std::function<std::unique_ptr<SpeechTimerHandle>(std::chrono::milliseconds interval, bool periodic,
                                                     std::function<void()> onTimeout)>
        start;
    // A monotonic clock; only differences are used.
    std::function<std::chrono::milliseconds()> now;

    // Precise Qt timers and the steady clock.
    static SpeechTimers real();
};

// One timer of a controller. start() replaces a pending run and cancel()
// stops it; both may be called from inside the timer's own callback, and a
// cancelled timer never calls back again.
class SpeechTimer {
public:
    explicit SpeechTimer(std::shared_ptr<const SpeechTimers> timers);
    ~SpeechTimer();
    SpeechTimer(const SpeechTimer &) = delete;
    SpeechTimer &operator=(const SpeechTimer &) = delete;

    void start(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout);
    void cancel();
    // From start() until a one-shot fired or the timer was cancelled.
    bool isActive() const { return m_live && *m_live; }

private:
    std::shared_ptr<const SpeechTimers> m_timers;
    std::unique_ptr<SpeechTimerHandle> m_handle;
    std::shared_ptr<bool> m_live;
};

} // namespace corvida
