#pragma once

// The home pages' sync runs (the login run and the timer runs) as a quit or
// logout sees them. A run counts from its start to its end, whatever step
// it is in: a teacher's timer run holds no flag of the session sync while it
// is in its enrollment step, and a run of the quit's own beside it would
// race it. A quit or logout also holds the timers from its click on, so no
// timer starts a run the final sync would then have to wait for; once the
// user stays, the timers start runs again.

#include "common/async.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida {

class HomeSyncRuns {
public:
    // A run under way until the mark is dropped.
    class Mark {
    public:
        Mark() = default;
        explicit Mark(SharedResult<void> run) : m_run(std::move(run)) {}
        ~Mark()
        {
            if (m_run) {
                m_run->setFinished();
            }
        }
        Mark(Mark &&other) noexcept : m_run(std::exchange(other.m_run, std::nullopt)) {}
        Mark &operator=(Mark &&other) noexcept
        {
            if (this != &other) {
                if (m_run) {
                    m_run->setFinished();
                }
                m_run = std::exchange(other.m_run, std::nullopt);
            }
            return *this;
        }

    private:
        std::optional<SharedResult<void>> m_run;
    };

    // Counts a run as under way from now until the mark goes.
    Mark begin();
    // A run under way (the earliest begun); none when every run has ended.
    std::optional<SharedResult<void>> runInFlight();

    // The timers stay held while any hold lives.
    using TimerHold = std::shared_ptr<const void>;
    TimerHold holdTimers();
    // Whether a timer may start a run now.
    bool timersHeld() const;

private:
    std::vector<SharedResult<void>> m_runs;
    std::shared_ptr<const bool> m_holds = std::make_shared<const bool>(true);
};

} // namespace corvida
