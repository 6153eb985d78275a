#include "ui/pages/log_viewer_widgets.h"

#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_texts.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kRowPadding = 6;

QWidget *centred(QWidget *content)
{
    auto *holder = new QWidget();
    auto *column = new QVBoxLayout(holder);
    column->addStretch(1);
    column->addWidget(content, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return holder;
}

} // namespace

LogViewerBody::LogViewerBody(QWidget *content, QWidget *parent)
    : QStackedWidget(parent)
    , m_message(new QLabel())
    , m_content(content)
{
    auto *spinner = new QProgressBar();
    spinner->setObjectName(QStringLiteral("loading_indicator"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(160, 8);
    m_loading = centred(spinner);
    m_message->setObjectName(QStringLiteral("log_message"));
    // Error texts may quote what a log holds: never markup.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setMinimumWidth(480);
    m_message->setMaximumWidth(720);
    addWidget(m_loading);
    addWidget(centred(m_message));
    addWidget(m_content);
    showLoading();
}

void LogViewerBody::showLoading()
{
    m_failure.reset();
    setCurrentWidget(m_loading);
}

void LogViewerBody::showFailure(const QString &error)
{
    m_failure = error;
    retranslate();
    setCurrentWidget(m_message->parentWidget());
}

void LogViewerBody::showMessage(const QString &text)
{
    m_failure.reset();
    m_message->setText(text);
    setCurrentWidget(m_message->parentWidget());
}

void LogViewerBody::showContent()
{
    m_failure.reset();
    setCurrentWidget(m_content);
}

QString LogViewerBody::message() const
{
    return currentWidget() == m_message->parentWidget() ? m_message->text() : QString();
}

QToolButton *LogViewerBody::refreshButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("refresh_button"));
    button->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh"),
                                     QApplication::style()->standardIcon(QStyle::SP_BrowserReload)));
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    button->setToolTip(tr("Refresh"));
    return button;
}

void LogViewerBody::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QStackedWidget::changeEvent(event);
}

void LogViewerBody::retranslate()
{
    if (m_failure) {
        m_message->setText(tr("Failed to load logs: ") + *m_failure);
    }
}

void TwoLineRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QString subtitle = index.data(kSubtitleRole).toString();
    if (subtitle.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString title = item.text;
    item.text.clear();
    QStyle *style = item.widget ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &item, item.widget)
                           .adjusted(4, kRowPadding, -4, -kRowPadding);
    const QFontMetrics metrics(item.font);
    const bool selected = item.state & QStyle::State_Selected;
    painter->save();
    painter->setFont(item.font);
    painter->setPen(item.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect titleRect(area.left(), area.top(), area.width(), metrics.height());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(title, Qt::ElideRight, titleRect.width()));
    painter->setPen(item.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    const QRect subtitleRect(area.left(), titleRect.bottom() + 3, area.width(), metrics.height());
    painter->drawText(subtitleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(subtitle, Qt::ElideRight, subtitleRect.width()));
    painter->restore();
}

QSize TwoLineRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (!index.data(kSubtitleRole).toString().isEmpty()) {
        const QFontMetrics metrics(option.font);
        size.setHeight(std::max(size.height(), 2 * metrics.height() + 3 + 2 * kRowPadding));
    } else {
        size.setHeight(std::max(size.height(), QFontMetrics(option.font).height() + 2 * kRowPadding));
    }
    return size;
}

QLabel *logDetailsLine(const QString &text, QWidget *parent, const QString &objectName)
{
    QLabel *line = dialogTextLabel(text, parent, true);
    line->setWordWrap(true);
    if (!objectName.isEmpty()) {
        line->setObjectName(objectName);
    }
    return line;
}

QCoro::Task<void> showLogDetailsDialog(QWidget *context, QString title, int width,
                                       std::function<void(QWidget *content, QVBoxLayout *lines)> fill)
{
    auto *dialog = new PageDialog(context);
    dialog->setObjectName(QStringLiteral("log_details_dialog"));
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(title, dialog));
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("log_details_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget();
    auto *lines = new QVBoxLayout(content);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    lines->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    fill(content, lines);
    lines->addStretch(1);
    scroll->setWidget(content);
    scroll->setFixedWidth(width);
    // As tall as the lines need, up to what the window leaves.
    const int wanted = content->sizeHint().height() + 4;
    const int room = context && context->window() ? context->window()->height() - 220 : 480;
    scroll->setMinimumHeight(std::max(120, std::min(wanted, room)));
    column->addWidget(scroll, 1);
    QPushButton *close = dialogButton(QStringLiteral("dialog_close_button"), pageText(context, PageText::Close), dialog);
    dialogButtonRow(column)->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

} // namespace corvida
