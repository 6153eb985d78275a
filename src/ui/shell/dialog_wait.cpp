/*
 * Builds the heading label for dialogs and offers a coroutine wait that a zero-delay timer ends.
 */
#include "ui/shell/dialog_wait.h"

#include "common/async.h"

#include <QLabel>
#include <QTimer>

namespace corvida {

QLabel *makeDialogHeading(QWidget *dialog)
{
    auto *heading = new QLabel(dialog);
    heading->setObjectName(QStringLiteral("dialog_heading"));
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setWeight(QFont::Medium);
    heading->setFont(font);
    return heading;
}

QCoro::Task<void> nextEventLoopTurn()
{
    SharedResult<void> turn;
    // Fires only after control returns to the event loop; the captured copy finishes the awaited
    // result.
    QTimer::singleShot(0, [turn]() mutable { turn.setFinished(); });
    co_await turn;
}

} // namespace corvida
