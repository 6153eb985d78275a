#pragma once

// Small building blocks of page layouts.

#include <QLayout>
#include <QList>
#include <QString>

class QLabel;
class QScrollArea;
class QWidget;

namespace corvida {

// A word-wrapped label that shows its text as plain text, never markup (for
// names and messages from the server or other users).
QLabel *plainTextLabel(const QString &objectName, const QString &text = {});

// A holder that keeps `content` in the middle of whatever room it gets.
QWidget *centredWidget(QWidget *content);

// A frameless area that shows `content` at its full width and scrolls it up
// and down when it is taller than the room it gets.
QScrollArea *verticalScrollArea(QWidget *content);

// Lays its items out left to right and starts a new line when the next one
// does not fit, so a row of controls stays whole in a narrow window. Each
// line is as high as its highest item; items keep their preferred size.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    void insertWidget(int index, QWidget *widget);

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items inside `rect` (only measures unless `apply`) and
    // returns the height they take.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
};

} // namespace corvida
