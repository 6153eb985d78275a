#pragma once

// What the two log viewers share: the body that shows a load's progress, its
// failure or emptiness, or the list; the refresh button; the two-line rows;
// and the scrolling details dialog.

#include <QCoroTask>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include <functional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class LogViewerBody : public QStackedWidget {
    Q_OBJECT

public:
    // `content` is shown by showContent(); the body takes it over.
    explicit LogViewerBody(QWidget *content, QWidget *parent = nullptr);

    // A centred progress indicator.
    void showLoading();
    // "Failed to load logs: <error>", centred.
    void showFailure(const QString &error);
    // A centred text (the empty log).
    void showMessage(const QString &text);
    void showContent();

    QString message() const;

    // The app bar's refresh button: icon, tooltip "Refresh".
    static QToolButton *refreshButton(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    QWidget *m_loading;
    QLabel *m_message;
    QWidget *m_content;
    std::optional<QString> m_failure;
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

// A dialog over `context` with the title, a scrolling column `width` wide that
// `fill` puts its lines in, and one "Close" button; completes when closed.
QCoro::Task<void> showLogDetailsDialog(QWidget *context, QString title, int width,
                                       std::function<void(QWidget *content, QVBoxLayout *lines)> fill);

// A plain, selectable, wrapping line of a details dialog.
QLabel *logDetailsLine(const QString &text, QWidget *parent, const QString &objectName = QString());

} // namespace corvida
