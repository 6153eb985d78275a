/*
 * Builds two modal forms and turns the way each was closed into an optional result. Both follow
 * the same path: fill the column, add the buttons, copy the input into shared storage when the
 * dialog is accepted, wait, then return the copy or none.
 */
#include "ui/pages/subject_label_dialogs.h"

#include "ui/widgets/page_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace corvida {

namespace {

// "Cancel" and the confirm button at the foot of the column; Cancel
// rejects, the confirm button accepts.
QPushButton *addButtons(PageDialog *dialog, QVBoxLayout *column, const QString &confirmText)
{
    QHBoxLayout *row = dialogButtonRow(column);
    QPushButton *cancel = dialogButton(QStringLiteral("dialog_cancel_button"), QStringLiteral("Cancel"), dialog);
    QPushButton *confirm = dialogButton(QStringLiteral("dialog_confirm_button"), confirmText, dialog);
    row->addWidget(cancel);
    row->addWidget(confirm);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    // Returned so that a caller can switch the button on and off, as the assign dialog does; the
    // edit dialog has no need of it.
    return confirm;
}

} // namespace

QCoro::Task<std::optional<SubjectLabelEdit>> editSubjectLabelDialog(QWidget *context, SubjectLabelEdit current)
{
    auto *dialog = new PageDialog(context, "edit_subject_label_dialog"_dialog);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(QStringLiteral("Edit Subject Label"), dialog));
    column->addWidget(dialogTextLabel(QStringLiteral("Name"), dialog));
    auto *name = new QLineEdit(current.name, dialog);
    name->setObjectName(QStringLiteral("dialog_text_field"));
    name->setMinimumWidth(360);
    column->addWidget(name);
    auto *active = new QCheckBox(QStringLiteral("Active"), dialog);
    active->setObjectName(QStringLiteral("label_active_switch"));
    active->setChecked(current.isActive);
    column->addWidget(active);
    addButtons(dialog, column, QStringLiteral("Save"));
    // The dialog is deleted after the wait: what it holds is read as it closes.
    auto edited = std::make_shared<std::optional<SubjectLabelEdit>>();
    // The handler and the coroutine share the storage, so the values outlive the widgets they were
    // read from. It runs on accepted only; a cancelled dialog leaves the storage empty.
    QObject::connect(dialog, &QDialog::accepted, dialog, [edited, name, active] {
        *edited = SubjectLabelEdit{name->text(), active->isChecked()};
    });
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    if (code != QDialog::Accepted) {
        co_return std::nullopt;
    }
    co_return std::optional<SubjectLabelEdit>(*edited);
}

// The result is a position in the candidates, not a name, so two candidates with the same name can
// still be told apart. The caller must look it up in the same list, in the same order.
QCoro::Task<std::optional<int>> assignSubjectAdminDialog(QWidget *context, QString labelName, QStringList candidates)
{
    auto *dialog = new PageDialog(context, "assign_subject_admin_dialog"_dialog);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(QStringLiteral("Assign Subject Admin - ") + labelName, dialog));
    auto *field = new QComboBox(dialog);
    field->setObjectName(QStringLiteral("candidate_field"));
    field->setMinimumWidth(360);
    field->addItems(candidates);
    column->addWidget(field);
    QPushButton *assign = addButtons(dialog, column, QStringLiteral("Assign"));
    const auto follow = [assign, field] { assign->setEnabled(field->currentIndex() >= 0); };
    QObject::connect(field, &QComboBox::currentIndexChanged, dialog, follow);
    // Called once by hand, because addItems() chose the first entry before the signal was
    // connected. With two candidates the index is 0 and the button is enabled; with none it is -1
    // and the button is disabled.
    follow();
    // Starts at -1, the combo box's own value for no choice, so the test after the wait also turns
    // an acceptance without a candidate into none.
    auto chosen = std::make_shared<int>(-1);
    QObject::connect(dialog, &QDialog::accepted, dialog, [chosen, field] { *chosen = field->currentIndex(); });
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    if (code != QDialog::Accepted || *chosen < 0) {
        co_return std::nullopt;
    }
    co_return std::optional<int>(*chosen);
}

} // namespace corvida
