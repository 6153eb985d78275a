#pragma once

// What the two log viewers share: the page with its load states, the
// two-line rows and the scrolling details dialog.

#include <QCoroTask>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractItemView;
class QLabel;
class QModelIndex;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;

// A log viewer page: the app bar (back, title, refresh, close) over a body
// that shows the load's progress, its failure ("Failed to load logs: "), the
// empty log's text or the page's content. A page reads its log in read() and
// shows it in showContent(); every load's result is kept only while no later
// load has started, so the latest one wins.
class LogViewerPage : public QWidget {
    Q_OBJECT

public:
    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }

    // Starts a load and waits for it; a later load overtakes it.
    QCoro::Task<void> load();

protected:
    // `content` is what a loaded, non-empty log shows; the page takes it.
    LogViewerPage(AppContext &context, const QString &objectName, QWidget *content, QWidget *parent);

    // Reads the log; its result is a step that keeps what was read, run only
    // when this load is still the latest. Touches the page only before its
    // first suspension.
    virtual QCoro::Task<std::function<void()>> read() = 0;
    // The texts in the current language.
    virtual QString title() const = 0;
    virtual QString emptyText() const = 0;
    // Fills the content from what was kept; false when there is nothing.
    virtual bool showContent() = 0;

    // Shows the state of the load; called again on a change of language.
    void render();
    void changeEvent(QEvent *event) override;

private:
    void startLoad(const QString &what);

    quint64 m_generation = 0;
    bool m_loading = true;
    std::optional<QString> m_loadError;

    AppBar *m_bar;
    QToolButton *m_refresh;
    QStackedWidget *m_body;
    QWidget *m_progress;
    QLabel *m_message;
    QWidget *m_content;
};

// Rows with a title and, under it in a quieter colour, the subtitle held in
// kSubtitleRole; rows without a subtitle are drawn as usual.
class TwoLineRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int kSubtitleRole = Qt::UserRole + 1;
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// Runs `choose` once for each row the user opens in `view`: a left click
// (whether or not the style activates items on a single click, and a double
// click counts once) or Enter on the current row.
void onRowChosen(QAbstractItemView *view, std::function<void(const QModelIndex &index)> choose);

// A dialog over `context` with the title, a scrolling column `width` wide that
// `fill` puts its lines in, and one "Close" button; completes when closed.
QCoro::Task<void> showLogDetailsDialog(QWidget *context, QString title, int width,
                                       std::function<void(QWidget *content, QVBoxLayout *lines)> fill);

// A plain, selectable, wrapping line of a details dialog.
QLabel *logDetailsLine(const QString &text, QWidget *parent, const QString &objectName = QString());

} // namespace corvida
