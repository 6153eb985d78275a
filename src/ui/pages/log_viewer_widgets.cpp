#include "ui/pages/log_viewer_widgets.h"

#include "ui/shell/app_bar.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kRowPadding = 6;

} // namespace

LogViewerPage::LogViewerPage(AppContext &context, const QString &objectName, QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_bar(new AppBar())
    , m_refresh(new QToolButton())
    , m_body(new QStackedWidget())
    , m_message(new QLabel())
    , m_content(content)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_refresh->setObjectName(QStringLiteral("refresh_button"));
    m_refresh->setIcon(appIcon(AppIcon::Refresh, themeColors().onSurface));
    m_refresh->setIconSize(QSize(24, 24));
    m_refresh->setAutoRaise(true);
    connect(m_refresh, &QToolButton::clicked, this, [this] { startLoad(QStringLiteral("Refreshing a log")); });
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, &context, {m_refresh}));
    layout->addWidget(m_bar);

    auto *spinner = new QProgressBar();
    spinner->setObjectName(QStringLiteral("loading_indicator"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(160, 8);
    m_progress = centredWidget(spinner);
    m_message->setObjectName(QStringLiteral("log_message"));
    // Error texts may quote what a log holds: never markup.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setMinimumWidth(480);
    m_message->setMaximumWidth(720);
    m_body->addWidget(m_progress);
    m_body->addWidget(centredWidget(m_message));
    m_body->addWidget(m_content);
    layout->addWidget(m_body, 1);

    // After the first frame, so the page shows its progress while it reads;
    // by then the page's own parts are built.
    QMetaObject::invokeMethod(
        this,
        [this] {
            render();
            startLoad(QStringLiteral("Loading a log"));
        },
        Qt::QueuedConnection);
}

void LogViewerPage::startLoad(const QString &what)
{
    startPageTask(this, load(), what);
}

QCoro::Task<void> LogViewerPage::load()
{
    QPointer<LogViewerPage> self(this);
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_loadError.reset();
    render();

    std::function<void()> keep;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::function<void()>> reading = read();
        keep = co_await std::move(reading);
    } catch (...) {
        failure = pageErrorText(std::current_exception());
    }
    // A later load has the page now: this one's result goes.
    if (!self || generation != m_generation) {
        co_return;
    }
    if (failure) {
        qCWarning(lcPages).noquote() << objectName() << "failed to load its log:" << *failure;
    } else if (keep) {
        keep();
    }
    m_loadError = failure;
    m_loading = false;
    render();
}

void LogViewerPage::render()
{
    m_bar->setTitle(title());
    m_refresh->setToolTip(tr("Refresh"));
    if (m_loading) {
        m_body->setCurrentWidget(m_progress);
    } else if (m_loadError) {
        m_message->setText(tr("Failed to load logs: ") + *m_loadError);
        m_body->setCurrentWidget(m_message->parentWidget());
    } else if (!showContent()) {
        m_message->setText(emptyText());
        m_body->setCurrentWidget(m_message->parentWidget());
    } else {
        m_body->setCurrentWidget(m_content);
    }
}

void LogViewerPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        render();
    }
    QWidget::changeEvent(event);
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

namespace {

// Enter on the view's current row; the view then emits no activation.
class EnterChoosesRow : public QObject {
public:
    EnterChoosesRow(QAbstractItemView *view, std::function<void(const QModelIndex &index)> choose)
        : QObject(view)
        , m_view(view)
        , m_choose(std::move(choose))
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_view && event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            const QModelIndex current = m_view->currentIndex();
            if ((key == Qt::Key_Return || key == Qt::Key_Enter) && current.isValid()) {
                m_choose(current);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QAbstractItemView *m_view;
    std::function<void(const QModelIndex &index)> m_choose;
};

} // namespace

void onRowChosen(QAbstractItemView *view, std::function<void(const QModelIndex &index)> choose)
{
    // Only `clicked` for the pointer: `activated` comes on top of it where a
    // single click activates, and with a double click elsewhere.
    QObject::connect(view, &QAbstractItemView::clicked, view, choose);
    new EnterChoosesRow(view, std::move(choose));
}

QCoro::Task<void> showLogDetailsDialog(QWidget *context, QString title, int width,
                                       std::function<void(QWidget *content, QVBoxLayout *lines)> fill)
{
    auto *dialog = new PageDialog(context, "log_details_dialog"_dialog);
    // The content's width and the column's margins.
    dialog->setWidest(width + 48);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(title, dialog));
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("log_details_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Lines wrap at spaces; a longer word (a key, a URL) scrolls sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *content = new QWidget();
    auto *lines = new QVBoxLayout(content);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    fill(content, lines);
    lines->addStretch(1);
    scroll->setWidget(content);
    scroll->setFixedWidth(width);
    // As tall as the lines need, up to what the window leaves.
    const int inner = width - scroll->verticalScrollBar()->sizeHint().width();
    const int wanted =
        (lines->hasHeightForWidth() ? lines->totalHeightForWidth(inner) : content->sizeHint().height()) + 4;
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
