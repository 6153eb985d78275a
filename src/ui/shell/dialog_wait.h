#pragma once

// Opening a dialog without a nested event loop: open() it and await its
// result. A dialog deleted while open (its page went away) gives none, so
// the awaiting coroutine always resumes.

#include <QCoroTask>

#include <optional>

class QDialog;
class QLabel;
class QWidget;

namespace corvida {

// The dialog's result code once it has finished; none when it was deleted
// first. The dialog is left to its owner.
QCoro::Task<std::optional<int>> openAndWait(QDialog *dialog);

// The title line at the top of a dialog's content: the full-screen window
// often shows dialogs without a frame, so the title is drawn inside too.
QLabel *makeDialogHeading(QWidget *dialog);

// Lets queued events run once: a dialog shown with open() is drawn before
// what follows starts.
QCoro::Task<void> nextEventLoopTurn();

} // namespace corvida
