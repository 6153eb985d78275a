#include "ui/shell/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace corvida {

SnackBarHost::SnackBarHost(QWidget *area)
    : QWidget(area)
    , m_label(new QLabel(this))
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("snack_bar"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#snack_bar { background: #323232; border-radius: 4px; }"
                                 "#snack_bar QLabel { color: white; }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    layout->addWidget(m_label);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QWidget::hide);
    if (area) {
        area->installEventFilter(this);
    }
    hide();
}

void SnackBarHost::showMessage(const QString &text)
{
    m_label->setText(text);
    place();
    QWidget::show();
    raise();
    m_timer->start(kDisplayMs);
}

QString SnackBarHost::currentMessage() const
{
    return isVisibleTo(parentWidget()) ? m_label->text() : QString();
}

void SnackBarHost::show(const QWidget *context, const QString &text)
{
    for (const QWidget *at = context; at; at = at->parentWidget()) {
        if (auto *host = at->findChild<SnackBarHost *>(QString(), Qt::FindDirectChildrenOnly)) {
            host->showMessage(text);
            return;
        }
    }
}

bool SnackBarHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void SnackBarHost::place()
{
    if (!parentWidget()) {
        return;
    }
    const QRect area = parentWidget()->rect();
    const int width = std::min(area.width() - 32, 600);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry(area.center().x() - width / 2, area.bottom() - height - 16, width, height);
}

} // namespace corvida
