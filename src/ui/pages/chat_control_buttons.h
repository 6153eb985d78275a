#pragma once

// The look of the session screen's buttons: Learn and Review (raised, in
// the tertiary container colours while highlighted), the help-bias chips
// (Easier, Harder) and Rename; and the Edit and Rename dialogs.

#include <QCoroTask>
#include <QString>

#include <optional>

class QPushButton;
class QToolButton;
class QWidget;

namespace corvida {

QPushButton *chatActionButton(const QString &objectName);
QPushButton *chatHelpBiasChip(const QString &objectName);
void setChatButtonHighlighted(QPushButton *button, bool highlighted);
QToolButton *chatRenameButton();

// The message's text edited, trimmed; none when cancelled or left blank.
QCoro::Task<std::optional<QString>> askEditedMessage(QWidget *page, QString text);
// The name typed (perhaps blank); none when cancelled.
QCoro::Task<std::optional<QString>> askSessionName(QWidget *page, QString current);

} // namespace corvida
