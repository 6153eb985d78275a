/*
 * Answers the two pickers from separate queues, logging each ask before looking for an answer.
 */
#include "support/scripted_date_time_pickers.h"

namespace corvida::test {

QCoro::Task<std::optional<QDate>> ScriptedDateTimePickers::pickDate(QWidget *, QDate initial, QDate first, QDate last)
{
    dateAsks.push_back({initial, first, last});
    std::optional<QDate> answer;
    if (!dates.empty()) {
        answer = dates.front();
        dates.pop_front();
    }
    // Both ends of the range are allowed. A refused date has already left the queue, so the next
    // ask gets the one after it.
    if (answer && (*answer < first || *answer > last)) {
        answer.reset();
    }
    co_return answer;
}

QCoro::Task<std::optional<QTime>> ScriptedDateTimePickers::pickTime(QWidget *, QTime initial)
{
    timeAsks.push_back(initial);
    std::optional<QTime> answer;
    if (!times.empty()) {
        answer = times.front();
        times.pop_front();
    }
    co_return answer;
}

} // namespace corvida::test
