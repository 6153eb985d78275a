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

FinalSyncDialog::FinalSyncDialog(LeaveAction action, QWidget *context, LeaveStage stage)
    : PageDialog(context, "final_sync_dialog"_dialog, Placement::Centre, /*dismissOnBarrier=*/false)
    , m_action(action)
    , m_stage(stage)
    , m_title(makeDialogHeading(this))
    , m_message(new QLabel(this))
{
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_title->setObjectName(QStringLiteral("final_sync_title"));
    layout->addWidget(m_title);
    auto *row = new QHBoxLayout();
    auto *spinner = new QProgressBar(this);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    row->addWidget(spinner);
    row->addSpacing(12);
    m_message->setObjectName(QStringLiteral("final_sync_message"));
    m_message->setWordWrap(true);
    row->addWidget(m_message, 1);
    layout->addSpacing(8);
    layout->addLayout(row);
    retranslate();
}

void FinalSyncDialog::setStage(LeaveStage stage)
{
    if (stage == m_stage) {
        return;
    }
    m_stage = stage;
    retranslate();
    relayout();
}

void FinalSyncDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    PageDialog::changeEvent(event);
}

void FinalSyncDialog::retranslate()
{
    const bool quitting = m_action == LeaveAction::Quit;
    switch (m_stage) {
    case LeaveStage::CheckingStudyMode:
        setWindowTitle(quitting ? tr("Preparing to quit") : tr("Preparing to log out"));
        m_message->setText(tr("Checking study mode with the server..."));
        break;
    case LeaveStage::CheckingTeacherPin:
        setWindowTitle(quitting ? tr("Preparing to quit") : tr("Preparing to log out"));
        m_message->setText(tr("Checking the teacher's password with the server..."));
        break;
    case LeaveStage::WaitingForRunInFlight:
        setWindowTitle(quitting ? tr("Sync before quit") : tr("Sync before logout"));
        m_message->setText(tr("Waiting for a sync already running..."));
        break;
    case LeaveStage::Syncing:
        setWindowTitle(quitting ? tr("Sync before quit") : tr("Sync before logout"));
        m_message->setText(tr("Syncing local and server changes..."));
        break;
    }
    m_title->setText(windowTitle());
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
