#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvida {

QLabel *plainTextLabel(const QString &objectName, const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QWidget *centredWidget(QWidget *content)
{
    auto *holder = new QWidget();
    auto *column = new QVBoxLayout(holder);
    column->addStretch(1);
    column->addWidget(content, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return holder;
}

} // namespace corvida
