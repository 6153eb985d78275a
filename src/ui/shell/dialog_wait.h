#pragma once

// Small pieces the shell's dialogs share: their heading line, and a wait
// for one turn of the event loop so a dialog just opened is drawn before
// the work it covers starts.

#include <QCoroTask>

class QLabel;
class QWidget;

namespace corvida {

// The title line at the top of a dialog's content: dialogs lie inside the
// window without a frame, so the title is drawn inside.
QLabel *makeDialogHeading(QWidget *dialog);

// Lets queued events run once: a dialog just opened is drawn before what
// follows starts.
QCoro::Task<void> nextEventLoopTurn();

} // namespace corvida
