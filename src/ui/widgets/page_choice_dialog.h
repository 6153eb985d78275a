#pragma once

// A page dialog around content of the caller's: a title, the content, and
// "Cancel" and a confirm button. The content keeps what was chosen in state
// of its own (the dialog and its widgets are gone after the wait) and may
// enable or disable the confirm button as the choice changes.

#include "ui/widgets/page_dialogs.h"

#include <QCoroTask>
#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace corvida {

struct ChoiceDialogOptions {
    DialogName name;
    QString title{};
    // Taken over by the dialog.
    QWidget *content = nullptr;
    QString cancelText{}; // empty: "Cancel"
    QString confirmText{};
    // Called once with the confirm button, before the dialog opens.
    std::function<void(QPushButton *confirm)> bindConfirm{};
};

// True only when the confirm button closed it.
QCoro::Task<bool> choiceDialog(QWidget *context, ChoiceDialogOptions options);

} // namespace corvida
