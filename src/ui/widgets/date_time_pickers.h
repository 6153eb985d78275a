#pragma once

// The date and time pickers pages ask for a day or a time of day with.
// Pages take them as an interface, so tests choose the values; the real
// ones are page dialogs (never windows of their own, see page_dialogs.h).

#include <QCoroTask>
#include <QDate>
#include <QTime>

#include <memory>
#include <optional>

class QWidget;

namespace corvida {

class DateTimePickers {
public:
    virtual ~DateTimePickers() = default;
    // A day from `first` to `last`, starting at `initial` (brought into the
    // range); none when cancelled.
    virtual QCoro::Task<std::optional<QDate>> pickDate(QWidget *context, QDate initial, QDate first, QDate last) = 0;
    // An hour and minute, starting at `initial`; none when cancelled.
    virtual QCoro::Task<std::optional<QTime>> pickTime(QWidget *context, QTime initial) = 0;
};

// The page-dialog pickers: a month calendar limited to the range, and an
// hour and minute field.
std::shared_ptr<DateTimePickers> pageDateTimePickers();

} // namespace corvida
