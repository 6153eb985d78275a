#include "ui/shell/server_sync_overlay.h"

#include "ui/shell/theme.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace corvida {

ServerSyncOverlay::ServerSyncOverlay(QWidget *page)
    : QWidget(page)
    , m_message(new QLabel())
    , m_detail(new QLabel())
    , m_bar(new QProgressBar())
{
    setObjectName(QStringLiteral("server_sync_overlay"));
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);

    auto *card = new QFrame();
    card->setObjectName(QStringLiteral("server_sync_overlay_card"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    card->setMaximumWidth(640);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setWordWrap(true);
    QFont small = m_detail->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_detail->setFont(small);
    m_bar->setTextVisible(false);
    column->addWidget(m_message);
    column->addWidget(m_detail);
    column->addWidget(m_bar);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addStretch(1);
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card, 100);
    row->addStretch(1);
    outer->addLayout(row);

    setState(QString(), std::nullopt);
    if (page) {
        setGeometry(page->rect());
        page->installEventFilter(this);
    }
    raise();
    show();
    setFocus();
}

void ServerSyncOverlay::setState(const QString &message, std::optional<double> progress, const QString &detail)
{
    const QString shown = message.trimmed();
    m_message->setText(shown.isEmpty() ? QStringLiteral("Syncing from server...") : shown);
    m_detail->setText(detail.trimmed());
    m_detail->setVisible(!detail.trimmed().isEmpty());
    if (progress && std::isfinite(*progress)) {
        m_bar->setRange(0, 1000);
        m_bar->setValue(static_cast<int>(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
    } else {
        m_bar->setRange(0, 0);
    }
}

QString ServerSyncOverlay::message() const
{
    return m_message->text();
}

QString ServerSyncOverlay::detail() const
{
    return m_detail->isVisibleTo(this) ? m_detail->text() : QString();
}

bool ServerSyncOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void ServerSyncOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), themeColors().overlayScrim);
}

void ServerSyncOverlay::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void ServerSyncOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void ServerSyncOverlay::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
}

void ServerSyncOverlay::wheelEvent(QWheelEvent *event)
{
    event->accept();
}

void ServerSyncOverlay::keyPressEvent(QKeyEvent *event)
{
    event->accept();
}

} // namespace corvida
