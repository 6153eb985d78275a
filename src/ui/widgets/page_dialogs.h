#pragma once

// Dialogs of pages. They open inside the page's window, over a dimmed
// barrier, never as windows of their own: study mode brings the main
// window back to the front and locks the session when it loses focus, so
// a separate dialog window would hide behind it or lock the student out.
//
// Each is opened with open() and awaited; nothing here runs exec(), whose
// nested event loop would resume other coroutines in the middle of the
// caller's work. A dialog closes with its page: the wait then ends as if
// it had been cancelled. Callers check that their page still exists after
// the wait. Every text is shown as plain text.

#include <QCoroTask>
#include <QDialog>
#include <QIcon>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvida {

// The name of a page dialog, given where the dialog is built or opened as
// a string literal with the suffix _dialog (no other way makes one). It
// becomes the dialog's object name. The screenshot test reads every such
// literal in the sources and fails for a dialog that no screen shows, so
// each dialog needs a name of its own and a screen.
class DialogName {
public:
    const char *text() const { return m_text; }

private:
    consteval explicit DialogName(const char *text)
        : m_text(text)
    {
    }
    friend consteval DialogName operator""_dialog(const char *text, std::size_t size);

    const char *m_text;
};

consteval DialogName operator""_dialog(const char *text, std::size_t size)
{
    if (size == 0) {
        throw "a page dialog needs a name";
    }
    return DialogName(text);
}

class PageDialog : public QDialog {
    Q_OBJECT

public:
    // Inset: the whole window less 16 px on each side.
    enum class Placement { Centre, BottomSheet, Inset };

    // Lies over the window of `context`; with `dismissOnBarrier` a click on
    // the barrier cancels it.
    PageDialog(QWidget *context, DialogName name, Placement placement = Placement::Centre, bool dismissOnBarrier = true);
    ~PageDialog() override;

    // Opens the dialog and waits until it closes; its result code
    // (Rejected when it went with its page). The dialog is deleted after.
    QCoro::Task<int> openAndWait();
    // Opens the dialog without waiting, for one its owner closes with
    // done(); it is deleted after it closed.
    void present();

    bool dismissOnBarrier() const { return m_dismissOnBarrier; }
    // A centred dialog is at most this wide (560 unless set), and never wider
    // than the window less 48.
    int widest() const { return m_widest; }
    void setWidest(int width) { m_widest = width; }
    Placement placement() const { return m_placement; }
    // Places the dialog in its barrier again (after its content changed).
    void relayout();

    // The open page dialogs over `window`, the topmost last.
    static QList<PageDialog *> openDialogs(const QWidget *window);

private:
    class Barrier;
    Barrier *m_barrier;
    Placement m_placement;
    bool m_dismissOnBarrier;
    int m_widest = 560;
};

// The parts the kit's dialogs are built from, for pages that build a
// dialog of their own: a padded column, plain (never rich) text, the title,
// a button and the right-aligned button row at the column's foot.
QVBoxLayout *dialogColumn(QWidget *dialog);
QLabel *dialogTextLabel(const QString &text, QWidget *parent, bool selectable = false);
QLabel *dialogTitleLabel(const QString &text, QWidget *parent);
QPushButton *dialogButton(const QString &objectName, const QString &text, QWidget *parent);
QHBoxLayout *dialogButtonRow(QVBoxLayout *column);

struct ErrorDialogOptions {
    DialogName name;
    QString title{};
    QString message{};
    // A "Message:" line above the message, in a scrolling column 520 wide.
    bool withMessageLine = false;
    // False: only its button closes it, not a click beside it.
    bool dismissOnBarrier = true;
};
// Shows the message (selectable) with one "Close" button; completes when
// the dialog is closed.
QCoro::Task<void> showErrorDialog(QWidget *context, ErrorDialogOptions options);

struct ConfirmDialogOptions {
    DialogName name;
    QString title{};
    QString text{};
    QString cancelText{}; // empty: "Cancel"
    QString confirmText{};
};
// True only when the confirm button closed it.
QCoro::Task<bool> confirmDialog(QWidget *context, ConfirmDialogOptions options);

struct TextFieldDialogOptions {
    DialogName name;
    QString title{};
    QString label{};
    QString text{};
    QString cancelText{}; // empty: "Cancel"
    QString confirmText{};
    bool password = false;
    // Above 1: a multi-line field showing up to this many lines.
    int lines = 1;
    // An error text keeps the dialog open and shows under the field.
    std::function<std::optional<QString>(const QString &text)> validate{};
};
// The field's text as typed when the confirm button closed it, else none.
QCoro::Task<std::optional<QString>> textFieldDialog(QWidget *context, TextFieldDialogOptions options);

struct SheetItem {
    QString text{};
    QIcon icon{};
    bool dividerAfter = false;
    // Asked before the item is taken; anything but true keeps the sheet open.
    std::function<QCoro::Task<bool>()> confirm{};
};
// A sheet along the bottom of the window listing the items; the index of
// the item taken, none when dismissed.
QCoro::Task<std::optional<int>> bottomSheetPicker(QWidget *context, DialogName name, std::vector<SheetItem> items);

} // namespace corvida
