#pragma once

// The page's timers and clock as the speech controllers take them, so a
// page's spoken reply runs on whatever clock its environment has (a
// hand-driven one in tests).

#include "services/speech/speech_timers.h"

#include <memory>

namespace corvida {

class PageTimers;

// `timers` must outlive what is started through the result.
std::shared_ptr<const SpeechTimers> speechTimersOf(PageTimers &timers);

} // namespace corvida
