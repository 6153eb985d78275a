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

// "Sync before <action>" with a spinner: it blocks the window, has no close
// button and is deaf to Escape, to taps beside it and to close requests;
// only finish() closes it.
class FinalSyncDialog : public PageDialog {
    Q_OBJECT

public:
    FinalSyncDialog(const QString &action, QWidget *context);

    // Closes and deletes the dialog.
    void finish();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_finishing = false;
};

} // namespace corvida
