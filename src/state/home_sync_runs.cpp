#include "state/home_sync_runs.h"

#include <algorithm>

namespace corvida {

HomeSyncRuns::Mark HomeSyncRuns::begin()
{
    SharedResult<void> run;
    std::erase_if(m_runs, [](const SharedResult<void> &earlier) { return earlier.isFinished(); });
    m_runs.push_back(run);
    return Mark(run);
}

std::optional<SharedResult<void>> HomeSyncRuns::runInFlight()
{
    std::erase_if(m_runs, [](const SharedResult<void> &run) { return run.isFinished(); });
    if (m_runs.empty()) {
        return std::nullopt;
    }
    return m_runs.front();
}

HomeSyncRuns::TimerHold HomeSyncRuns::holdTimers()
{
    // Each hold shares the counter; the count beyond this object's own
    // share is the number of holds alive.
    return m_holds;
}

bool HomeSyncRuns::timersHeld() const
{
    return m_holds.use_count() > 1;
}

} // namespace corvida
