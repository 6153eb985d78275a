#pragma once

// Opening a dialog without a nested event loop: open() it and await its
// result. A dialog deleted while open (its page went away) gives none, so
// the awaiting coroutine always resumes.

#include <QCoroTask>

#include <optional>

class QDialog;

namespace corvida {

// The dialog's result code once it has finished; none when it was deleted
// first. The dialog is left to its owner.
QCoro::Task<std::optional<int>> openAndWait(QDialog *dialog);

// Lets queued events run once: a dialog shown with open() is drawn before
// what follows starts.
QCoro::Task<void> nextEventLoopTurn();

} // namespace corvida
