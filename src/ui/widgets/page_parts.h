#pragma once

// Small parts the list pages are built from: the centred spinner of a
// loading list, a clamped text, a row card and a row's delete icon (the
// plain-text label and the centring holder are in page_layout.h).

#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_layout.h"

#include <QCoroTask>
#include <QString>

class QFrame;
class QLabel;
class QToolButton;
class QWidget;

namespace corvida {

// Plain text shown on at most `maxLines` wrapped lines, the last cut with
// an ellipsis when the text goes on; re-cut when its width changes.
QLabel *clampedTextLabel(const QString &objectName, const QString &text, int maxLines);

// An indefinite progress bar centred in a widget that takes the room it is given.
QWidget *centredSpinner(const QString &objectName);

// A card of a list: a styled panel on the base colour.
QFrame *listCard(const QString &objectName);

// Starts `task` as the page's (startPageTask); a failure it leaves uncaught
// is shown as a snack bar while the page exists.
void startTaskShowingSnackBar(QWidget *page, QCoro::Task<void> task, const QString &what);

// The bin icon button of a row.
QToolButton *deleteIconButton(const QString &objectName, AppIcon glyph = AppIcon::Delete);

} // namespace corvida
