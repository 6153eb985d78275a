#include "ui/widgets/page_choice_dialog.h"

#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvida {

QCoro::Task<bool> choiceDialog(QWidget *context, ChoiceDialogOptions options)
{
    auto *dialog = new PageDialog(context, options.name);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(options.title, dialog));
    if (options.content) {
        column->addWidget(options.content);
    }
    QHBoxLayout *row = dialogButtonRow(column);
    QPushButton *cancel = dialogButton(
        QStringLiteral("dialog_cancel_button"),
        options.cancelText.isEmpty() ? pageText(context, PageText::Cancel) : options.cancelText, dialog);
    QPushButton *confirm = dialogButton(QStringLiteral("dialog_confirm_button"), options.confirmText, dialog);
    row->addWidget(cancel);
    row->addWidget(confirm);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    if (options.bindConfirm) {
        options.bindConfirm(confirm);
    }
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    co_return code == QDialog::Accepted;
}

} // namespace corvida
