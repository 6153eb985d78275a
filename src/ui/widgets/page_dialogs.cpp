#include "ui/widgets/page_dialogs.h"

#include "common/async.h"
#include "ui/shell/theme.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace corvida {

// Dims the window and swallows the pointer; holds the dialog.
class PageDialog::Barrier : public QWidget {
public:
    Barrier(QWidget *window, PageDialog *dialog)
        : QWidget(window)
        , m_dialog(dialog)
    {
        setObjectName(QStringLiteral("page_dialog_barrier"));
        setAttribute(Qt::WA_NoMousePropagation);
        if (window) {
            window->installEventFilter(this);
            setGeometry(window->rect());
        }
        hide();
    }

    void place()
    {
        if (!m_dialog) {
            return;
        }
        if (parentWidget()) {
            setGeometry(parentWidget()->rect());
        }
        const QRect area = rect();
        if (m_dialog->placement() == Placement::BottomSheet) {
            const int width = std::min(area.width(), 640);
            const int height = std::min(m_dialog->sizeHint().height(), area.height() * 6 / 10);
            m_dialog->setGeometry(area.center().x() - width / 2, area.bottom() + 1 - height, width, height);
        } else if (m_dialog->placement() == Placement::Inset) {
            m_dialog->setGeometry(area.adjusted(16, 16, -16, -16));
        } else {
            const int width = std::clamp(m_dialog->sizeHint().width(), 280, std::max(280, std::min(area.width() - 48, m_dialog->widest())));
            const int hinted = m_dialog->hasHeightForWidth() ? m_dialog->heightForWidth(width) : -1;
            const int height = std::min(hinted > 0 ? hinted : m_dialog->sizeHint().height(), area.height() - 48);
            m_dialog->setGeometry(area.center().x() - width / 2, area.center().y() - height / 2, width, height);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            place();
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), themeColors().dialogScrim);
    }

    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (m_dialog && m_dialog->dismissOnBarrier() && !m_dialog->geometry().contains(event->position().toPoint())) {
            m_dialog->reject();
        }
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
    void wheelEvent(QWheelEvent *event) override { event->accept(); }

private:
    QPointer<PageDialog> m_dialog;
};

PageDialog::PageDialog(QWidget *context, DialogName name, Placement placement, bool dismissOnBarrier)
    : QDialog(nullptr)
    , m_barrier(new Barrier(context ? context->window() : nullptr, this))
    , m_placement(placement)
    , m_dismissOnBarrier(dismissOnBarrier)
{
    setParent(m_barrier);
    // A child widget of the barrier, not a window of its own.
    setWindowFlags(Qt::Widget);
    setObjectName(QLatin1StringView(name.text()));
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    // By type, so dialogs built on this one keep their own object names.
    setStyleSheet(placement == Placement::BottomSheet
                      ? QStringLiteral("corvida--PageDialog { background: palette(window);"
                                       " border-top-left-radius: 12px; border-top-right-radius: 12px; }")
                      : QStringLiteral("corvida--PageDialog { background: palette(window); border-radius: 12px; }"));
    // However it ends (done(), its buttons, Escape), the barrier goes with
    // it: hidden at once, deleted from the event loop, after the waiter
    // (resumed from there too) has read the dialog.
    connect(this, &QDialog::finished, m_barrier, [barrier = QPointer<QWidget>(m_barrier)] {
        if (barrier) {
            barrier->hide();
            QMetaObject::invokeMethod(barrier, &QObject::deleteLater, Qt::QueuedConnection);
        }
    });
    // The dialog goes with its page.
    if (context) {
        connect(context, &QObject::destroyed, m_barrier, [barrier = QPointer<QWidget>(m_barrier)] {
            if (barrier) {
                barrier->deleteLater();
            }
        });
    }
}

PageDialog::~PageDialog() = default;

void PageDialog::relayout()
{
    m_barrier->place();
}

QList<PageDialog *> PageDialog::openDialogs(const QWidget *window)
{
    QList<PageDialog *> open;
    if (!window) {
        return open;
    }
    // Barriers are direct children of the window, in stacking order.
    for (QObject *child : window->children()) {
        if (auto *barrier = dynamic_cast<Barrier *>(child); barrier && barrier->isVisible()) {
            for (auto *dialog : barrier->findChildren<PageDialog *>(QString(), Qt::FindDirectChildrenOnly)) {
                if (dialog->isVisible()) {
                    open.append(dialog);
                }
            }
        }
    }
    return open;
}

void PageDialog::present()
{
    open();
    m_barrier->place();
    m_barrier->show();
    m_barrier->raise();
    if (!focusWidget()) {
        setFocus();
    }
}

QCoro::Task<int> PageDialog::openAndWait()
{
    SharedResult<int> result;
    connect(this, &QDialog::finished, this, [result](int code) mutable { result.setValue(code); });
    connect(this, &QObject::destroyed, [result]() mutable { result.setValue(QDialog::Rejected); });
    present();
    const int code = co_await result;
    co_return code;
}

QLabel *dialogTextLabel(const QString &text, QWidget *parent, bool selectable)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    return label;
}

QLabel *dialogTitleLabel(const QString &text, QWidget *parent)
{
    QLabel *title = dialogTextLabel(text, parent);
    title->setObjectName(QStringLiteral("dialog_title"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title->setFont(font);
    return title;
}

QPushButton *dialogButton(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAutoDefault(false);
    return button;
}

QHBoxLayout *dialogButtonRow(QVBoxLayout *column)
{
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    column->addSpacing(8);
    column->addLayout(row);
    return row;
}

QVBoxLayout *dialogColumn(QWidget *dialog)
{
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    return column;
}


QCoro::Task<void> showErrorDialog(QWidget *context, ErrorDialogOptions options)
{
    auto *dialog = new PageDialog(context, options.name, PageDialog::Placement::Centre, options.dismissOnBarrier);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(options.title, dialog));
    QLabel *message = dialogTextLabel(options.message, dialog, true);
    message->setObjectName(QStringLiteral("dialog_message"));
    if (options.withMessageLine) {
        auto *scroll = new QScrollArea(dialog);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        auto *content = new QWidget();
        auto *inner = new QVBoxLayout(content);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->addWidget(dialogTextLabel(pageText(context, PageText::MessageLabel), content));
        message->setParent(content);
        inner->addWidget(message);
        inner->addStretch(1);
        scroll->setWidget(content);
        scroll->setMinimumWidth(520);
        column->addWidget(scroll, 1);
    } else {
        column->addWidget(message);
    }
    QPushButton *close = dialogButton(QStringLiteral("dialog_close_button"), pageText(context, PageText::Close), dialog);
    dialogButtonRow(column)->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

QCoro::Task<bool> confirmDialog(QWidget *context, ConfirmDialogOptions options)
{
    auto *dialog = new PageDialog(context, options.name);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(options.title, dialog));
    QLabel *text = dialogTextLabel(options.text, dialog);
    text->setObjectName(QStringLiteral("dialog_message"));
    // A question that is all title leaves no empty line under it.
    text->setVisible(!options.text.isEmpty());
    column->addWidget(text);
    QHBoxLayout *row = dialogButtonRow(column);
    QPushButton *cancel = dialogButton(
        QStringLiteral("dialog_cancel_button"),
        options.cancelText.isEmpty() ? pageText(context, PageText::Cancel) : options.cancelText, dialog);
    QPushButton *confirm = dialogButton(QStringLiteral("dialog_confirm_button"), options.confirmText, dialog);
    row->addWidget(cancel);
    row->addWidget(confirm);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    co_return code == QDialog::Accepted;
}

QCoro::Task<std::optional<QString>> textFieldDialog(QWidget *context, TextFieldDialogOptions options)
{
    auto *dialog = new PageDialog(context, options.name);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(options.title, dialog));
    if (!options.label.isEmpty()) {
        column->addWidget(dialogTextLabel(options.label, dialog));
    }
    QLineEdit *field = nullptr;
    QPlainTextEdit *lines = nullptr;
    if (options.lines > 1) {
        lines = new QPlainTextEdit(options.text, dialog);
        lines->setObjectName(QStringLiteral("dialog_text_field"));
        lines->setMinimumWidth(360);
        const QFontMetrics metrics(lines->font());
        lines->setFixedHeight(metrics.lineSpacing() * options.lines + 2 * int(lines->document()->documentMargin()) + 4);
        column->addWidget(lines);
    } else {
        field = new QLineEdit(options.text, dialog);
        field->setObjectName(QStringLiteral("dialog_text_field"));
        field->setMinimumWidth(360);
        if (options.password) {
            field->setEchoMode(QLineEdit::Password);
        }
        column->addWidget(field);
    }
    QLabel *error = dialogTextLabel(QString(), dialog);
    error->setObjectName(QStringLiteral("dialog_field_error"));
    QPalette errorPalette = error->palette();
    errorPalette.setColor(QPalette::WindowText, themeColors().error);
    error->setPalette(errorPalette);
    error->hide();
    column->addWidget(error);
    QHBoxLayout *row = dialogButtonRow(column);
    QPushButton *cancel = dialogButton(
        QStringLiteral("dialog_cancel_button"),
        options.cancelText.isEmpty() ? pageText(context, PageText::Cancel) : options.cancelText, dialog);
    QPushButton *confirm = dialogButton(QStringLiteral("dialog_confirm_button"), options.confirmText, dialog);
    row->addWidget(cancel);
    row->addWidget(confirm);
    auto answer = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto submit = [dialog, field, lines, error, answer, validate = options.validate] {
        const QString text = field ? field->text() : lines->toPlainText();
        if (validate) {
            if (std::optional<QString> problem = validate(text)) {
                error->setText(*problem);
                error->show();
                dialog->relayout();
                return;
            }
        }
        *answer = text;
        dialog->accept();
    };
    QObject::connect(confirm, &QPushButton::clicked, dialog, submit);
    if (field) {
        QObject::connect(field, &QLineEdit::returnPressed, dialog, submit);
        field->setFocus();
    } else {
        lines->setFocus();
    }
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    if (code != QDialog::Accepted) {
        co_return std::nullopt;
    }
    std::optional<QString> result = *answer;
    co_return result;
}

namespace {

// Asks for the whole list's height, so a short list sizes the sheet to fit
// it; the sheet's own limit then decides how much of a long one shows.
class SheetScrollArea : public QScrollArea {
public:
    explicit SheetScrollArea(QWidget *parent)
        : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    QSize sizeHint() const override
    {
        const QSize list = widget() ? widget()->sizeHint() : QSize();
        const int bar = verticalScrollBar()->sizeHint().width();
        return QSize(list.width() + bar + 2 * frameWidth(), list.height() + 2 * frameWidth());
    }
};

QCoro::Task<void> takeSheetItem(QPointer<PageDialog> sheet, std::shared_ptr<std::optional<int>> choice, int index,
                                std::function<QCoro::Task<bool>()> confirm)
{
    if (confirm) {
        QCoro::Task<bool> asked = confirm();
        const bool confirmed = co_await std::move(asked);
        if (!confirmed || !sheet) {
            co_return;
        }
    }
    if (sheet && sheet->isVisible()) {
        *choice = index;
        sheet->accept();
    }
}

} // namespace

QCoro::Task<std::optional<int>> bottomSheetPicker(QWidget *context, DialogName name, std::vector<SheetItem> items)
{
    auto *sheet = new PageDialog(context, name, PageDialog::Placement::BottomSheet);
    auto *column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(0);
    // The sheet takes at most part of the window; longer lists scroll
    // inside it, each row at its full height.
    auto *list = new QWidget();
    list->setObjectName(QStringLiteral("sheet_items"));
    list->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 24px; }"));
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto *scroll = new SheetScrollArea(sheet);
    scroll->setObjectName(QStringLiteral("sheet_scroll"));
    column->addWidget(scroll);
    auto choice = std::make_shared<std::optional<int>>();
    for (int index = 0; index < static_cast<int>(items.size()); ++index) {
        const SheetItem &item = items[static_cast<std::size_t>(index)];
        auto *button = new QPushButton(item.icon, item.text, list);
        button->setObjectName(QStringLiteral("sheet_item_%1").arg(index));
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setMinimumHeight(48);
        rows->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, sheet,
                         [sheet, choice, index, confirm = item.confirm] {
                             runDetached(takeSheetItem(QPointer<PageDialog>(sheet), choice, index, confirm),
                                         QStringLiteral("Sheet choice"));
                         });
        if (item.dividerAfter) {
            auto *line = new QFrame(list);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            rows->addWidget(line);
        }
    }
    scroll->setWidget(list);
    QCoro::Task<int> shown = sheet->openAndWait();
    const int code = co_await std::move(shown);
    if (code != QDialog::Accepted) {
        co_return std::nullopt;
    }
    std::optional<int> result = *choice;
    co_return result;
}

} // namespace corvida
