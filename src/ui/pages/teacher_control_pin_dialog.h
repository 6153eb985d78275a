#pragma once

// The teacher's control PIN, asked for each study-mode change and never
// kept.

#include <QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace corvida {

// "Teacher control PIN" with one masked field; the PIN without surrounding
// blanks, none when the dialog was cancelled or left blank.
QCoro::Task<std::optional<QString>> askTeacherControlPin(QWidget *context);

} // namespace corvida
