/*
 * Asks for the PIN in a masked text dialog and reduces the answer to a PIN that is not empty, or
 * none.
 */
#include "ui/pages/teacher_control_pin_dialog.h"

#include "ui/widgets/page_dialogs.h"

namespace corvida {

QCoro::Task<std::optional<QString>> askTeacherControlPin(QWidget *context)
{
    QCoro::Task<std::optional<QString>> asking = textFieldDialog(context, {.name = "teacher_control_pin_dialog"_dialog,
                                                                           .title = QStringLiteral("Teacher control PIN"),
                                                                           .label = QStringLiteral("PIN"),
                                                                           .cancelText = QStringLiteral("Cancel"),
                                                                           .confirmText = QStringLiteral("Confirm"),
                                                                           .password = true});
    const std::optional<QString> typed = co_await std::move(asking);
    // A cancelled dialog becomes an empty string here, so one test covers it together with a blank
    // entry. " 4821 " gives "4821", three spaces give none, and blanks inside the text are kept.
    const QString pin = typed.value_or(QString()).trimmed();
    if (pin.isEmpty()) {
        co_return std::nullopt;
    }
    co_return pin;
}

} // namespace corvida
