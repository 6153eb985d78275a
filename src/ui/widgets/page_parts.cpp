#include "ui/widgets/page_parts.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

QLabel *plainTextLabel(const QString &objectName, const QString &text, bool wrap)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QWidget *centredSpinner(const QString &objectName)
{
    auto *progress = new QProgressBar();
    progress->setObjectName(objectName);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(160, 8);
    auto *holder = new QWidget();
    auto *column = new QVBoxLayout(holder);
    column->addStretch(1);
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return holder;
}

QFrame *listCard(const QString &objectName)
{
    auto *card = new QFrame();
    card->setObjectName(objectName);
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    return card;
}

QToolButton *deleteIconButton(const QString &objectName, const QWidget *context)
{
    auto *button = new QToolButton();
    button->setObjectName(objectName);
    button->setIcon(QIcon::fromTheme(QStringLiteral("edit-delete"), context->style()->standardIcon(QStyle::SP_TrashIcon)));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    return button;
}

} // namespace corvida
