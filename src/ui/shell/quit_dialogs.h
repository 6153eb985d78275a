#pragma once

// The two dialogs of the quit and logout flow. Both lie inside the window
// over the page they were opened for.

#include "ui/widgets/page_dialogs.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvida {

// "Teacher Password": one obscured field; Confirm closes accepted, anything
// else gives no answer. The PIN lives only in the field.
class TeacherPinDialog : public PageDialog {
    Q_OBJECT

public:
    // Over the window of `context`.
    explicit TeacherPinDialog(QWidget *context);

    // The field's text trimmed.
    QString pin() const;
    QLineEdit *field() const { return m_field; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retranslate();

    QLabel *m_heading;
    QLabel *m_caption;
    QLineEdit *m_field;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
};

// Which way the user leaves.
enum class LeaveAction { Quit, Logout };

// What a quit or logout waits for, in the order it comes.
enum class LeaveStage {
    CheckingStudyMode,     // the study-mode heartbeat
    CheckingTeacherPin,    // the server's check of the PIN the user typed
    WaitingForRunInFlight, // a sync something else started
    Syncing,               // the final sync
};

// What the quit or logout waits for, from the click on, with a spinner:
// "Preparing to quit" while study mode and the teacher's PIN are checked,
// then "Sync before quit".
// It blocks the window, has no close button and is deaf to Escape, to taps
// beside it and to close requests; only finish() closes it.
class FinalSyncDialog : public PageDialog {
    Q_OBJECT

public:
    FinalSyncDialog(LeaveAction action, QWidget *context, LeaveStage stage = LeaveStage::Syncing);

    LeaveStage stage() const { return m_stage; }
    void setStage(LeaveStage stage);
    // Closes and deletes the dialog.
    void finish();

public slots:
    void reject() override;

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void retranslate();

    LeaveAction m_action;
    LeaveStage m_stage;
    QLabel *m_title;
    QLabel *m_message;
    bool m_finishing = false;
};

} // namespace corvida
