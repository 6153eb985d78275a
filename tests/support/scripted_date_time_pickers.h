#pragma once

// Date and time pickers that answer from a script and record what they
// were asked (starting value and range).
//
//   auto pickers = std::make_shared<test::ScriptedDateTimePickers>();
//   pickers->dates.push_back(QDate(2025, 3, 10));
//   pickers->times.push_back(QTime(8, 0));
//   pickers->times.push_back(std::nullopt);   // the next time picker is cancelled

#include "ui/widgets/date_time_pickers.h"

#include <deque>
#include <vector>

namespace corvida::test {

class ScriptedDateTimePickers : public DateTimePickers {
public:
    QCoro::Task<std::optional<QDate>> pickDate(QWidget *context, QDate initial, QDate first, QDate last) override;
    QCoro::Task<std::optional<QTime>> pickTime(QWidget *context, QTime initial) override;

    struct DateAsk {
        QDate initial;
        QDate first;
        QDate last;
    };
    // The next answers, in order; an empty queue cancels. A date outside
    // the asked range is refused (cancelled), as the calendar refuses it.
    std::deque<std::optional<QDate>> dates;
    std::deque<std::optional<QTime>> times;
    std::vector<DateAsk> dateAsks;
    std::vector<QTime> timeAsks;
};

} // namespace corvida::test
