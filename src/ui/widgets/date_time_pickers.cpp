/*
 * Asks for a day or a time of day by placing a calendar or a time field in a page's choice dialog
 * and awaiting the answer. Each picker mirrors the widget's value into a shared pointer on every
 * change, and the result is read from there once the dialog has closed, so it does not depend on
 * the widget still existing. A cancelled dialog gives nullopt.
 */
#include "ui/widgets/date_time_pickers.h"

#include "ui/widgets/page_choice_dialog.h"

#include <QCalendarWidget>
#include <QTimeEdit>

#include <algorithm>

namespace corvida {

namespace {

class PageDateTimePickers : public DateTimePickers {
public:
    QCoro::Task<std::optional<QDate>> pickDate(QWidget *context, QDate initial, QDate first, QDate last) override
    {
        auto *calendar = new QCalendarWidget();
        calendar->setObjectName(QStringLiteral("date_picker_calendar"));
        calendar->setGridVisible(false);
        calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        calendar->setFirstDayOfWeek(Qt::Monday);
        // The calendar refuses days outside the range, so no other day can
        // come back.
        calendar->setDateRange(first, last);
        // With a range of 10 to 20 May, an initial 3 May starts at the 10th. std::clamp requires
        // that first is not after last.
        calendar->setSelectedDate(std::clamp(initial, first, last));
        calendar->setMinimumSize(360, 260);
        // Seeded before the signal is connected, so confirming without touching the calendar
        // returns the starting day. The lambda and this coroutine share ownership, which keeps the
        // value valid after the wait whichever of them ends first.
        auto chosen = std::make_shared<QDate>(calendar->selectedDate());
        QObject::connect(calendar, &QCalendarWidget::selectionChanged, calendar,
                         [calendar, chosen] { *chosen = calendar->selectedDate(); });
        QCoro::Task<bool> asking = choiceDialog(context, {.name = "date_picker_dialog"_dialog,
                                                          .title = QStringLiteral("Select date"),
                                                          .content = calendar,
                                                          .confirmText = QStringLiteral("OK")});
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !chosen->isValid()) {
            co_return std::nullopt;
        }
        co_return *chosen;
    }

    QCoro::Task<std::optional<QTime>> pickTime(QWidget *context, QTime initial) override
    {
        auto *field = new QTimeEdit();
        field->setObjectName(QStringLiteral("time_picker_field"));
        field->setDisplayFormat(QStringLiteral("HH:mm"));
        // Drops seconds and milliseconds, which the field does not show: 14:05:37 starts as 14:05.
        field->setTime(QTime(initial.hour(), initial.minute()));
        // Stepping past the end of the range goes round to its start instead of stopping there.
        field->setWrapping(true);
        field->setMinimumWidth(160);
        QFont larger = field->font();
        larger.setPointSizeF(larger.pointSizeF() * 1.6);
        field->setFont(larger);
        // Holds the starting time until the first change, as the date picker does with its day.
        auto chosen = std::make_shared<QTime>(field->time());
        QObject::connect(field, &QTimeEdit::timeChanged, field, [chosen](QTime time) { *chosen = time; });
        QCoro::Task<bool> asking = choiceDialog(context, {.name = "time_picker_dialog"_dialog,
                                                          .title = QStringLiteral("Select time"),
                                                          .content = field,
                                                          .confirmText = QStringLiteral("OK")});
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !chosen->isValid()) {
            co_return std::nullopt;
        }
        co_return QTime(chosen->hour(), chosen->minute());
    }
};

} // namespace

// The pickers hold no state of their own; each question keeps its values in its coroutine, so one
// instance can serve several callers.
std::shared_ptr<DateTimePickers> pageDateTimePickers()
{
    return std::make_shared<PageDateTimePickers>();
}

} // namespace corvida
