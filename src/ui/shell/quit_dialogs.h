#pragma once

// The two dialogs of the quit and logout flow.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvida {

// "Teacher Password": one obscured field; Confirm closes accepted, anything
// else gives no answer. The PIN lives only in the field.
class TeacherPinDialog : public QDialog {
    Q_OBJECT

public:
    explicit TeacherPinDialog(QWidget *parent);

    // The field's text trimmed.
    QString pin() const;
    QLineEdit *field() const { return m_field; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    QLabel *m_heading;
    QLabel *m_caption;
    QLineEdit *m_field;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
};

// "Sync before <action>" with a spinner: modal, no close button, deaf to
// Escape and to close requests; only finish() closes it.
class FinalSyncDialog : public QDialog {
    Q_OBJECT

public:
    FinalSyncDialog(const QString &action, QWidget *parent);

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
