#include "ui/shell/quit_dialogs.h"

#include "ui/shell/dialog_wait.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvida {

TeacherPinDialog::TeacherPinDialog(QWidget *context)
    // A tap beside the dialog does not throw the typed PIN away.
    : PageDialog(context, "teacher_pin_dialog"_dialog, Placement::Centre, /*dismissOnBarrier=*/false)
    , m_heading(makeDialogHeading(this))
    , m_caption(new QLabel(this))
    , m_field(new QLineEdit(this))
    , m_cancel(new QPushButton(this))
    , m_confirm(new QPushButton(this))
{
    setModal(true);
    setMinimumWidth(360);
    m_field->setObjectName(QStringLiteral("teacher_pin_field"));
    m_field->setEchoMode(QLineEdit::Password);
    m_cancel->setObjectName(QStringLiteral("teacher_pin_cancel_button"));
    m_confirm->setObjectName(QStringLiteral("teacher_pin_confirm_button"));
    m_cancel->setAutoDefault(false);
    m_confirm->setAutoDefault(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(m_heading);
    layout->addSpacing(8);
    layout->addWidget(m_caption);
    layout->addWidget(m_field);
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(m_cancel, QDialogButtonBox::RejectRole);
    buttons->addButton(m_confirm, QDialogButtonBox::AcceptRole);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

QString TeacherPinDialog::pin() const
{
    return m_field->text().trimmed();
}

void TeacherPinDialog::showEvent(QShowEvent *event)
{
    PageDialog::showEvent(event);
    // The PIN is typed as soon as the dialog opens.
    m_field->setFocus(Qt::PopupFocusReason);
}

void TeacherPinDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    PageDialog::changeEvent(event);
}

void TeacherPinDialog::retranslate()
{
    setWindowTitle(tr("Teacher Password"));
    m_heading->setText(windowTitle());
    m_caption->setText(tr("Password"));
    m_cancel->setText(tr("Cancel"));
    m_confirm->setText(tr("Confirm"));
}

FinalSyncDialog::FinalSyncDialog(const QString &action, QWidget *context)
    : PageDialog(context, "final_sync_dialog"_dialog, Placement::Centre, /*dismissOnBarrier=*/false)
{
    setModal(true);
    setWindowTitle(QStringLiteral("Sync before ") + action);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    QLabel *title = makeDialogHeading(this);
    title->setObjectName(QStringLiteral("final_sync_title"));
    title->setText(windowTitle());
    layout->addWidget(title);
    auto *row = new QHBoxLayout();
    auto *spinner = new QProgressBar(this);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    row->addWidget(spinner);
    row->addSpacing(12);
    auto *message = new QLabel(QStringLiteral("Syncing local and server changes..."), this);
    message->setObjectName(QStringLiteral("final_sync_message"));
    row->addWidget(message, 1);
    layout->addSpacing(8);
    layout->addLayout(row);
}

void FinalSyncDialog::finish()
{
    m_finishing = true;
    done(QDialog::Accepted);
    deleteLater();
}

void FinalSyncDialog::reject()
{
    // Escape, the Back key and the window's close all land here.
    if (m_finishing) {
        PageDialog::reject();
    }
}

void FinalSyncDialog::closeEvent(QCloseEvent *event)
{
    if (!m_finishing) {
        event->ignore();
        return;
    }
    PageDialog::closeEvent(event);
}

} // namespace corvida
