#pragma once

// Short results and validation errors of pages: one message at a time along
// the bottom of the app widget, shown as plain text for a few seconds (or as
// long as asked, with an action that hides it). A new message replaces the
// one shown.

#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace corvida {

// Gives `widget` (by its object name, which must be set) the snack bar's
// look: inverse colours, rounded, its labels and flat buttons to match.
void applySnackBarStyle(QWidget &widget);

class SnackBarHost : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDisplayMs = 4000;

    // Lies over the bottom of `area` and follows its size.
    explicit SnackBarHost(QWidget *area);

    void showMessage(const QString &text);
    // Shown for `durationMs`; a non-empty `actionText` adds a button that
    // hides the message.
    void showMessage(const QString &text, int durationMs, const QString &actionText);
    QString currentMessage() const;
    // The display time of the message shown (or last shown).
    int displayMs() const;

    // Shows `text` in the host of the app widget above `context`; nothing
    // when there is none (a page that is gone).
    static void show(const QWidget *context, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QLabel *m_label;
    QPushButton *m_action;
    QTimer *m_timer;
};

} // namespace corvida
