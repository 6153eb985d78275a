/*
 * Turns request records into cards and arranges them on a tabbed page. The text helpers compose
 * titles and subtitles, request cards report a click through a callback with the request's id, a
 * list swaps its whole set of cards at once, and the frame shows one of three body views under the
 * app bar and tabs. Body views are chosen by the order in which the constructor adds them, and a
 * tab finds its view by equal index, so changing either order changes what is shown.
 */
#include "ui/pages/moderation_widgets.h"

#include "ui/shell/app_bar.h"
#include "ui/widgets/page_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QTabBar>
#include <QVBoxLayout>

namespace corvida {

QString joinedLabelNames(const std::vector<SubjectLabelSummary> &labels)
{
    QStringList names;
    for (const SubjectLabelSummary &label : labels) {
        names.append(label.name);
    }
    // The separator goes only between names: one label gives its bare name, and none gives an
    // empty string, which subjectLabelSummary() replaces beforehand.
    return names.join(QStringLiteral(", "));
}

QString subjectLabelSummary(const std::vector<SubjectLabelSummary> &labels)
{
    return labels.empty() ? QStringLiteral("No subject labels") : joinedLabelNames(labels);
}

QString teacherRequestTitle(const TeacherRegistrationApprovalRequest &request)
{
    if (request.displayName.isEmpty()) {
        return request.username;
    }
    // Both values go in with one arg() call, so markers inside them are left alone. With chained
    // calls, a display name such as "Ann %2" would have the username inserted into it.
    return QStringLiteral("%1 (%2)").arg(request.displayName, request.username);
}

QString courseUploadSubtitle(const CourseUploadApprovalRequest &request)
{
    return request.teacherName + QLatin1Char('\n') + subjectLabelSummary(request.subjectLabels);
}

ModerationCard::ModerationCard(const QString &objectName, const QString &title, const QString &subtitle,
                               QWidget *parent)
    : QFrame(parent)
    , m_title(plainTextLabel(QStringLiteral("card_title"), title))
    , m_subtitle(plainTextLabel(QStringLiteral("card_subtitle"), subtitle))
    , m_column(new QVBoxLayout())
    , m_actions(new QHBoxLayout())
{
    setObjectName(objectName);
    setFrameShape(QFrame::StyledPanel);
    // A plain widget inherits its parent's background; the fill must be on for the Base role to be
    // painted.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(8);
    m_column->setSpacing(2);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_subtitle->setForegroundRole(QPalette::PlaceholderText);
    // A hidden label takes neither height nor spacing, so a card without a subtitle closes up
    // around its title.
    m_subtitle->setVisible(!subtitle.isEmpty());
    m_column->addWidget(m_title);
    m_column->addWidget(m_subtitle);
    // The stretch gives all spare width to the text column, which pushes the actions to the right
    // edge.
    row->addLayout(m_column, 1);
    m_actions->setSpacing(4);
    row->addLayout(m_actions);
    // Keeps the buttons level with the title when the column grows by further lines.
    row->setAlignment(m_actions, Qt::AlignTop);
}

ModerationRequestCard::ModerationRequestCard(const TeacherRegistrationApprovalRequest &request,
                                             ModerationDecision decide)
    : ModerationCard(QStringLiteral("teacher_request_%1").arg(request.requestId), teacherRequestTitle(request),
                     subjectLabelSummary(request.subjectLabels))
{
    addDecisions(request.requestId, std::move(decide));
}

ModerationRequestCard::ModerationRequestCard(const CourseUploadApprovalRequest &request, ModerationDecision decide)
    : ModerationCard(QStringLiteral("course_upload_%1").arg(request.requestId), request.courseSubject,
                     courseUploadSubtitle(request))
{
    addDecisions(request.requestId, std::move(decide));
}

void ModerationRequestCard::addDecisions(qint64 requestId, ModerationDecision decide)
{
    auto *reject = new QPushButton(QStringLiteral("Reject"));
    reject->setObjectName(QStringLiteral("reject_button"));
    reject->setFlat(true);
    auto *approve = new QPushButton(QStringLiteral("Approve"));
    approve->setObjectName(QStringLiteral("approve_button"));
    // Each button's handler keeps its own copy of the callback and the id, so the request record
    // need not outlive the constructor.
    connect(reject, &QPushButton::clicked, this, [decide, requestId] { decide(requestId, false); });
    connect(approve, &QPushButton::clicked, this, [decide, requestId] { decide(requestId, true); });
    actions()->addWidget(reject);
    actions()->addWidget(approve);
}

ModerationList::ModerationList(const QString &objectName, const QString &emptyText, QWidget *parent)
    : QScrollArea(parent)
    , m_column(nullptr)
    , m_empty(plainTextLabel(QStringLiteral("empty_text"), emptyText))
{
    setObjectName(objectName);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget();
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(8);
    m_empty->setAlignment(Qt::AlignCenter);
    // setCards() relies on this order: the empty text at index 0 and the stretch as the last item.
    m_column->addWidget(m_empty, 1);
    m_column->addStretch(0);
    setWidget(content);
    // Creates the first, empty holder and settles whether the empty text shows, so the list is
    // consistent before anyone fills it.
    setCards({});
}

void ModerationList::setCards(const QList<QWidget *> &cards)
{
    if (m_cards) {
        // deleteLater() leaves the old holder alive until control returns to the event loop;
        // hiding it now keeps old and new cards from showing together.
        m_cards->hide();
        m_cards->deleteLater();
    }
    m_cards = new QWidget();
    m_cards->setObjectName(QStringLiteral("cards"));
    auto *column = new QVBoxLayout(m_cards);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    for (QWidget *card : cards) {
        // The layout makes each card a child of the holder, so the cards are deleted along with it
        // at the next replacement.
        column->addWidget(card);
    }
    m_count = int(cards.size());
    // Index 1 is right after the empty text. An old holder still waiting for deletion moves down
    // one place, and the stretch stays last.
    m_column->insertWidget(1, m_cards);
    // The empty text fills the view; cards keep to the top.
    const bool empty = cards.isEmpty();
    m_empty->setVisible(empty && !m_empty->text().isEmpty());
    m_cards->setVisible(!empty);
    // The stretch is looked up from the end because the item count varies: it is index 2 of 3 on
    // the first call, but index 3 of 4 while an old holder awaits deletion. With cards it takes
    // the spare height below them; without, the empty text's own stretch gets it.
    m_column->setStretch(m_column->count() - 1, empty ? 0 : 1);
}

ModerationPageFrame::ModerationPageFrame(QWidget *parent)
    : QWidget(parent)
    , m_bar(new AppBar())
    , m_tabBar(new QTabBar())
    , m_body(new QStackedWidget())
    , m_views(new QStackedWidget())
    , m_error(plainTextLabel(QStringLiteral("load_error_text")))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_bar);

    // The tabs belong to the app bar: same background, and they stay while
    // the body shows the progress or the load error.
    auto *tabStrip = new QWidget();
    tabStrip->setObjectName(QStringLiteral("tab_strip"));
    tabStrip->setAutoFillBackground(true);
    tabStrip->setBackgroundRole(QPalette::Button);
    auto *strip = new QHBoxLayout(tabStrip);
    strip->setContentsMargins(8, 0, 8, 0);
    m_tabBar->setObjectName(QStringLiteral("moderation_tabs"));
    m_tabBar->setDrawBase(false);
    m_tabBar->setExpanding(false);
    strip->addWidget(m_tabBar);
    strip->addStretch(1);
    layout->addWidget(tabStrip);

    auto *indicator = new QProgressBar();
    indicator->setObjectName(QStringLiteral("loading_indicator"));
    // An equal minimum and maximum of 0 makes Qt draw a busy indicator without a percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(160, 8);
    // Becomes body index 0, which showLoading() selects; the error view added next is 1 and the
    // tab views are 2.
    m_body->addWidget(centredWidget(indicator));

    m_error->setAlignment(Qt::AlignCenter);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A wrapped label asks for little width; it gets a readable column.
    m_error->setMinimumWidth(480);
    m_error->setMaximumWidth(640);
    QWidget *errorView = centredWidget(m_error);
    errorView->setObjectName(QStringLiteral("load_error_view"));
    m_body->addWidget(errorView);

    m_views->setObjectName(QStringLiteral("tab_views"));
    m_body->addWidget(m_views);
    layout->addWidget(m_body, 1);
    connect(m_tabBar, &QTabBar::currentChanged, m_views, &QStackedWidget::setCurrentIndex);
}

void ModerationPageFrame::addTab(const QString &title, QWidget *view)
{
    // The view goes in first: QTabBar selects its first tab on insertion and emits
    // currentChanged(0), and by then the stack has that page. Adding one of each per call keeps
    // the indexes paired, so tabs should not be added through tabBar() directly.
    m_views->addWidget(view);
    m_tabBar->addTab(title);
}

void ModerationPageFrame::showLoading()
{
    m_body->setCurrentIndex(0);
}

void ModerationPageFrame::showLoadError(const QString &message)
{
    m_error->setText(message);
    m_body->setCurrentIndex(1);
}

void ModerationPageFrame::showTabs()
{
    // The inner stack is untouched by loading and errors, so a reload comes back to the tab chosen
    // before.
    m_body->setCurrentIndex(2);
}

} // namespace corvida
