#include "services/speech/speech_timers.h"

#include <QCoreApplication>
#include <QTimer>

namespace corvida {

namespace {

class QtSpeechTimer final : public SpeechTimerHandle {
public:
    QtSpeechTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(!periodic);
        m_timer.setInterval(interval);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(onTimeout));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

// A handle may be dropped from inside its own callback; it goes on the next
// turn of the event loop, never while its timer is emitting.
void releaseLater(std::unique_ptr<SpeechTimerHandle> handle)
{
    if (!handle) {
        return;
    }
    if (!QCoreApplication::instance()) {
        return; // leaks nothing that matters at process end
    }
    std::shared_ptr<SpeechTimerHandle> shared(std::move(handle));
    QTimer::singleShot(0, QCoreApplication::instance(), [shared] {});
}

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
    auto live = std::make_shared<bool>(true);
    m_live = live;
    m_handle = m_timers->start(interval, periodic, [live, periodic, onTimeout = std::move(onTimeout)] {
        if (!*live) {
            return;
        }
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
    if (m_live) {
        *m_live = false;
        m_live.reset();
    }
    releaseLater(std::move(m_handle));
}

} // namespace corvida
