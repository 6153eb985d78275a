#include "ui/shell/snack_bar.h"

#include "ui/shell/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace corvida {

void applySnackBarStyle(QWidget &widget)
{
    widget.setAttribute(Qt::WA_StyledBackground);
    const ThemeColors &colors = themeColors();
    widget.setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 4px; }"
                                        "#%1 QLabel { color: %3; }"
                                        "#%1 QPushButton { color: %4; background: transparent;"
                                        " border: none; font-weight: bold; padding: 4px 8px; }")
                             .arg(widget.objectName(), styleColor(colors.inverseSurface),
                                  styleColor(colors.onInverseSurface), styleColor(colors.primaryContainer)));
}

SnackBarHost::SnackBarHost(QWidget *area)
    : QWidget(area)
    , m_label(new QLabel(this))
    , m_action(new QPushButton(this))
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("snack_bar"));
    applySnackBarStyle(*this);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    layout->addWidget(m_label, 1);
    m_action->setObjectName(QStringLiteral("snack_bar_action"));
    m_action->setCursor(Qt::PointingHandCursor);
    m_action->hide();
    layout->addWidget(m_action);
    connect(m_action, &QPushButton::clicked, this, [this] {
        m_timer->stop();
        hide();
    });
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QWidget::hide);
    if (area) {
        area->installEventFilter(this);
    }
    hide();
}

void SnackBarHost::showMessage(const QString &text)
{
    showMessage(text, kDisplayMs, QString());
}

void SnackBarHost::showMessage(const QString &text, int durationMs, const QString &actionText)
{
    m_label->setText(text);
    m_action->setText(actionText);
    m_action->setVisible(!actionText.isEmpty());
    place();
    QWidget::show();
    raise();
    m_timer->start(durationMs);
}

int SnackBarHost::displayMs() const
{
    return m_timer->interval();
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
