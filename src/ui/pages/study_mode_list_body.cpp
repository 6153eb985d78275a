/*
 * Switches a scrollable column between a spinner, an error, an empty text and a set of cards. The
 * fixed widgets are created once and only shown or hidden; the cards are a separate widget that
 * each change of state discards. showList() picks the state from the caller's values, and the
 * other show methods can also be called directly.
 */
#include "ui/pages/study_mode_list_body.h"

#include "ui/pages/settings_widgets.h"
#include "ui/widgets/page_parts.h"
#include "ui/widgets/pull_scroll_area.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvida {

// The column's order is the header if there is one, the spinner, the error, the empty text and the
// filler. The cards are later put in just before the filler.
StudyModeListBody::StudyModeListBody(QWidget *header, std::function<void()> onPull, QWidget *parent)
    : QWidget(parent)
    , m_area(new PullScrollArea(std::move(onPull)))
    , m_column(nullptr)
    , m_spinner(centredSpinner(QStringLiteral("study_mode_loading")))
    , m_error(plainTextLabel(QStringLiteral("study_mode_error")))
    , m_empty(plainTextLabel(QStringLiteral("study_mode_empty")))
    , m_filler(new QWidget())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *content = new QWidget();
    content->setObjectName(QStringLiteral("study_mode_list"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(8);
    if (header) {
        m_column->addWidget(header);
    }
    m_column->addWidget(m_spinner, 1);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setErrorColour(m_error, true);
    m_column->addWidget(m_error);
    m_empty->setAlignment(Qt::AlignCenter);
    m_column->addWidget(m_empty);
    // Keeps the content at the top; gone while the spinner is centred.
    m_filler->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_column->addWidget(m_filler, 1);
    m_area->setObjectName(QStringLiteral("study_mode_scroll_area"));
    m_area->setWidgetResizable(true);
    m_area->setFrameShape(QFrame::NoFrame);
    m_area->setWidget(content);
    layout->addWidget(m_area);
    // Sets a valid first state, since the widgets above would otherwise all show at once.
    showLoading();
}

// Clears m_cards as well, so a second call before the deferred deletion does nothing.
void StudyModeListBody::dropCards()
{
    if (m_cards) {
        // A card's button may be what led here: it goes after its event.
        m_cards->hide();
        m_cards->deleteLater();
        m_cards = nullptr;
    }
}

void StudyModeListBody::showLoading()
{
    dropCards();
    m_spinner->show();
    m_filler->hide();
    m_error->hide();
    m_empty->hide();
}

void StudyModeListBody::showError(const QString &text)
{
    dropCards();
    m_spinner->hide();
    m_filler->show();
    m_error->setText(text);
    m_error->show();
    m_empty->hide();
}

void StudyModeListBody::showEmpty(const QString &text)
{
    dropCards();
    m_spinner->hide();
    m_filler->show();
    m_error->hide();
    m_empty->setText(text);
    m_empty->show();
}

// The first case that holds wins, so an error is not shown while loading, and a count given with
// an error is ignored. The card function is called only in the last case, in order: a count of 3
// asks for cards 0, 1 and 2. The new cards are complete before showCards() drops the old ones.
void StudyModeListBody::showList(bool loading, const std::optional<QString> &error, std::size_t count,
                                 const QString &emptyText, const std::function<QWidget *(std::size_t)> &card)
{
    if (loading) {
        showLoading();
    } else if (error) {
        showError(*error);
    } else if (count == 0) {
        showEmpty(emptyText);
    } else {
        auto *cards = new QWidget();
        cards->setObjectName(QStringLiteral("study_mode_cards"));
        auto *column = new QVBoxLayout(cards);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        for (std::size_t index = 0; index < count; ++index) {
            column->addWidget(card(index));
        }
        showCards(cards);
    }
}

void StudyModeListBody::showCards(QWidget *cards)
{
    dropCards();
    m_spinner->hide();
    m_filler->show();
    m_error->hide();
    m_empty->hide();
    m_cards = cards;
    // The place is looked up because the header is optional: with no earlier cards in the column,
    // the filler is at index 3 without a header and at 4 with one.
    m_column->insertWidget(m_column->indexOf(m_filler), m_cards);
}

} // namespace corvida
