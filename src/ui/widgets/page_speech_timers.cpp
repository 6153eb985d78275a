#include "ui/widgets/page_speech_timers.h"

#include "ui/widgets/page_environment.h"

namespace corvida {

namespace {

class PageSpeechTimer final : public SpeechTimerHandle {
public:
    explicit PageSpeechTimer(std::unique_ptr<PageTimer> timer) : m_timer(std::move(timer)) {}

private:
    std::unique_ptr<PageTimer> m_timer;
};

} // namespace

std::shared_ptr<const SpeechTimers> speechTimersOf(PageTimers &timers)
{
    auto result = std::make_shared<SpeechTimers>();
    PageTimers *source = &timers;
    result->start = [source](std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout) {
        return std::unique_ptr<SpeechTimerHandle>(
            std::make_unique<PageSpeechTimer>(source->start(interval, periodic, std::move(onTimeout))));
    };
    result->now = [source] { return source->now(); };
    return result;
}

} // namespace corvida
