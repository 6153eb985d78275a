#pragma once

// The body of the teacher's study-mode pages: a list that can be pulled
// down to reload, under an optional fixed header, showing one of four
// states: a centred spinner, an error text in red, an empty text, or cards.

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace corvida {

class PullScrollArea;

class StudyModeListBody : public QWidget {
    Q_OBJECT

public:
    StudyModeListBody(QWidget *header, std::function<void()> onPull, QWidget *parent = nullptr);

    void showLoading();
    void showError(const QString &text);
    void showEmpty(const QString &text);
    // Takes over `cards`; the cards shown before go after their event.
    void showCards(QWidget *cards);
    // The spinner while loading, else the error, else the empty text when
    // there are no items, else one card per item.
    void showList(bool loading, const std::optional<QString> &error, std::size_t count, const QString &emptyText,
                  const std::function<QWidget *(std::size_t index)> &card);

    PullScrollArea *area() const { return m_area; }

private:
    void dropCards();

    PullScrollArea *m_area;
    QVBoxLayout *m_column;
    QWidget *m_spinner;
    QLabel *m_error;
    QLabel *m_empty;
    QWidget *m_filler;
    QWidget *m_cards = nullptr;
};

} // namespace corvida
