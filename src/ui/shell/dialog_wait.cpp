#include "ui/shell/dialog_wait.h"

#include "common/async.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>

namespace corvida {

QCoro::Task<std::optional<int>> openAndWait(QDialog *dialog)
{
    SharedResult<std::optional<int>> outcome;
    QObject::connect(dialog, &QDialog::finished, dialog, [outcome](int result) mutable { outcome.setValue(result); });
    QObject::connect(dialog, &QObject::destroyed, [outcome]() mutable { outcome.setValue(std::nullopt); });
    dialog->open();
    const std::optional<int> result = co_await outcome;
    co_return result;
}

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
    QTimer::singleShot(0, [turn]() mutable { turn.setFinished(); });
    co_await turn;
}

} // namespace corvida
