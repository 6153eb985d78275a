/*
 * Shows a course's skill tree and opens tutoring sessions from its nodes. The constructor only
 * lays out widgets; the first show event reads the course, starts the database watches and, for a
 * student, asks whether the course is still listed. A user's choice goes into the model first,
 * then the graph, chips or details are refreshed from it and the view is saved after a short
 * delay. Progress arrives through a watch and only recolours. Tasks that use the page after
 * waiting check a QPointer first, as it may have closed. A removed course stops saves and taps.
 */
#include "ui/pages/skill_tree_page.h"

#include "common/async.h"
#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/course/skill_tree_lit_toggle.h"
#include "services/tutoring/session_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_course_removal.h"
#include "state/auth_controller.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/course_removal_notice.h"
#include "ui/pages/skill_tree_graph_view.h"
#include "ui/progress_display.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/pan_scroll_view.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace corvida {

namespace {

// Counted from the last change, not the first: each new change restarts the wait, so a burst of
// them costs one write.
constexpr std::chrono::milliseconds kSaveDelay{400};
// Pixels added on each side of the graph. Scroll positions count from the outer edge of this
// padding, so a point at x in the graph lies at scroll position x + 200.
constexpr int kGraphPadding = 200;
// How much of the padding shows above the root when the graph first opens.
constexpr int kGraphTopMargin = 24;
// Upper limit in pixels for the share below; it takes over once the body is taller than about 743
// pixels.
constexpr int kDetailsMaxHeight = 260;
constexpr double kDetailsShare = 0.35;

// Indices into m_body. They must match the order in which the constructor adds the three pages.
enum BodyPage { LoadingPage = 0, TextPage = 1, TreePage = 2 };

// The saved view lives in the progress table, as a row whose key is this reserved one instead of a
// node's id.
QString viewStateKey()
{
    return QString::fromLatin1(kViewStateKpKey);
}

// A missing text, an empty one and one of white space alone count the same.
bool isBlank(const std::optional<QString> &text)
{
    return !text || text->trimmed().isEmpty();
}

// Puts new content into a pan view where the old one stood, keeping the
// scroll positions: the content is shown before the view fits itself to
// it, as a hidden widget adds nothing to the view's size and would let
// the positions collapse.
void replaceContent(PanScrollView *view, QWidget *content)
{
    const int sideways = view->horizontalScrollBar()->value();
    const int vertical = view->verticalScrollBar()->value();
    view->setChild(content);
    if (content) {
        content->show();
        // The padding keeps its value; it is set again for the fitting this brings, which has to
        // come after show().
        view->setPadding(view->padding());
    }
    // QScrollBar clamps to its range, so with smaller new content the view ends at the nearest
    // position it still has.
    view->horizontalScrollBar()->setValue(sideways);
    view->verticalScrollBar()->setValue(vertical);
}

// A row of the details panel; a press released on it is a tap.
class DetailRow : public QFrame {
public:
    DetailRow(std::function<void()> onTap, QWidget *parent = nullptr)
        : QFrame(parent)
        , m_onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // An accepted press makes this row the mouse grabber, so the release comes here too, even when
    // it happens outside the row. QFrame would leave the press to the parent.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        // A release with another button, or after the pointer has left the row, is no tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
            // Called through a copy: the tap leads to selectNode, which replaces the details
            // panel, and the row with its m_onTap may go while the function still runs.
            auto onTap = m_onTap;
            onTap();
        }
    }

private:
    std::function<void()> m_onTap;
};

// Asked by the picker before it starts a new session; false once the page
// has gone.
QCoro::Task<bool> confirmFromPage(QPointer<SkillTreePage> page, std::function<QCoro::Task<bool>()> confirm)
{
    if (!page) {
        co_return false;
    }
    QCoro::Task<bool> asked = confirm();
    const bool confirmed = co_await std::move(asked);
    // The page may have closed while the question stood open, so a yes counts only if the page is
    // still there.
    co_return confirmed && page;
}

} // namespace

// Builds and connects the widgets but reads no data; that waits for the first show event. The
// given student is only kept here and becomes the viewed one in loadTeacherAssignment.
SkillTreePage::SkillTreePage(AppContext &context, qint64 courseVersionId, bool teacherView,
                             std::optional<qint64> studentId, QWidget *parent)
    : QWidget(parent)
    , m_courseVersionId(courseVersionId)
    , m_teacherView(teacherView)
    , m_studentId(studentId)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_body(new QStackedWidget())
    , m_bodyText(new QLabel())
    , m_tree(new QWidget())
    , m_searchLabel(new QLabel())
    , m_search(new QLineEdit())
    , m_levelsLabel(new QLabel())
    , m_levels(new QComboBox())
    , m_yearLabel(new QLabel())
    , m_years(new QComboBox())
    , m_chips(new QWidget())
    , m_graphScroll(new PanScrollView(nullptr, true, QMargins(kGraphPadding, kGraphPadding, kGraphPadding, kGraphPadding)))
    , m_detailsScroll(new PanScrollView(nullptr, false))
    , m_startingSession(new QWidget())
    , m_startingSessionText(new QLabel())
{
    setObjectName(QStringLiteral("skill_tree_page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context));
    layout->addWidget(m_bar);
    layout->addWidget(m_body, 1);

    // The three pages go into m_body in BodyPage order: loading, text, tree.
    auto *loading = new QWidget();
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new QProgressBar();
    spinner->setObjectName(QStringLiteral("skill_tree_loading"));
    // A range from 0 to 0 makes the bar a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    loadingLayout->addStretch(1);
    m_body->addWidget(loading);

    // Outline texts come from teachers: plain text only.
    m_bodyText->setObjectName(QStringLiteral("skill_tree_message"));
    m_bodyText->setTextFormat(Qt::PlainText);
    m_bodyText->setWordWrap(true);
    m_bodyText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_bodyText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_bodyText->setContentsMargins(16, 16, 16, 16);
    auto *textScroll = new QScrollArea();
    textScroll->setFrameShape(QFrame::NoFrame);
    // The label takes the scroll area's width, so long lines wrap and only the height scrolls.
    textScroll->setWidgetResizable(true);
    textScroll->setWidget(m_bodyText);
    m_body->addWidget(textScroll);

    auto *tree = new QVBoxLayout(m_tree);
    tree->setContentsMargins(16, 12, 16, 12);
    tree->setSpacing(8);
    m_searchLabel->setObjectName(QStringLiteral("search_label"));
    tree->addWidget(m_searchLabel);
    m_search->setObjectName(QStringLiteral("search_field"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(appIcon(AppIcon::Search, themeColors().onSurfaceVariant), QLineEdit::LeadingPosition);
    tree->addWidget(m_search);
    auto *fields = new QHBoxLayout();
    m_levels->setObjectName(QStringLiteral("levels_field"));
    m_years->setObjectName(QStringLiteral("year_field"));
    m_levels->setMinimumWidth(100);
    m_years->setMinimumWidth(140);
    fields->addWidget(m_levelsLabel);
    fields->addWidget(m_levels);
    fields->addSpacing(16);
    fields->addWidget(m_yearLabel);
    fields->addWidget(m_years);
    fields->addStretch(1);
    tree->addLayout(fields);
    m_chips->setObjectName(QStringLiteral("search_chips"));
    auto *chipRow = new QHBoxLayout(m_chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(6);
    // The scroll area's viewport becomes the parent of m_chips. refreshChips climbs those two
    // parents to show or hide the whole strip, so another widget in between would break that.
    auto *chipScroll = new QScrollArea();
    chipScroll->setObjectName(QStringLiteral("search_chip_area"));
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setWidgetResizable(true);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setWidget(m_chips);
    // One chip row tall, taken from the search field: a field of 24 pixels gives a strip of 36.
    // The height is fixed, so the graph below gets the remaining space.
    chipScroll->setFixedHeight(m_search->sizeHint().height() + 12);
    chipScroll->hide();
    tree->addWidget(chipScroll);
    m_graphScroll->setObjectName(QStringLiteral("graph_view"));
    tree->addWidget(m_graphScroll, 1);
    m_detailsScroll->setObjectName(QStringLiteral("details_panel"));
    m_detailsScroll->setFrameShape(QFrame::NoFrame);
    m_detailsScroll->hide();
    tree->addWidget(m_detailsScroll);
    m_startingSession->setObjectName(QStringLiteral("session_starting"));
    auto *starting = new QHBoxLayout(m_startingSession);
    starting->setContentsMargins(0, 0, 0, 0);
    auto *startingBar = new QProgressBar();
    startingBar->setRange(0, 0);
    startingBar->setTextVisible(false);
    startingBar->setMaximumWidth(120);
    m_startingSessionText->setObjectName(QStringLiteral("session_starting_text"));
    starting->addWidget(startingBar);
    starting->addWidget(m_startingSessionText, 1);
    m_startingSession->hide();
    tree->addWidget(m_startingSession);
    m_body->addWidget(m_tree);
    m_body->setCurrentIndex(LoadingPage);

    // The viewport, not the scroll view itself, receives the resize, press and wheel events that
    // eventFilter looks for.
    m_graphScroll->viewport()->installEventFilter(this);
    for (QScrollBar *bar : {m_graphScroll->horizontalScrollBar(), m_graphScroll->verticalScrollBar()}) {
        // actionTriggered comes from the user's use of the bar and not from setValue, so
        // placeGraphAtRoot can scroll without marking the graph as moved.
        connect(bar, &QScrollBar::actionTriggered, this, [this] { m_graphMoved = true; });
    }
    connect(m_graphScroll, &PanScrollView::panned, this, [this] { m_graphMoved = true; });
    // textChanged also fires when the program sets the text, which is why loadTree raises
    // m_restoring around its setText.
    connect(m_search, &QLineEdit::textChanged, this, &SkillTreePage::onSearchChanged);
    // activated fires only for a user's choice, so the setCurrentIndex calls in chooseLevel and
    // refreshYearField do not come back here.
    connect(m_levels, &QComboBox::activated, this, [this](int index) { chooseLevel(m_levels->itemData(index).toInt()); });
    connect(m_years, &QComboBox::activated, this, [this](int index) {
        const QVariant year = m_years->itemData(index);
        // The "All years" item carries an invalid QVariant, which becomes an empty filter.
        chooseYear(year.isValid() ? std::optional<int>(year.toInt()) : std::nullopt);
    });
    // Comes last because it writes to the widgets made above. With no model yet, its refreshes of
    // chips and details have little or nothing to do.
    retranslate();
}

SkillTreePage::~SkillTreePage()
{
    // The delayed save is dropped first, as its write is made right here. The members are still
    // alive in the destructor's body, so the model and the database can be read.
    m_saveTimer.reset();
    // The last view is written now, from the page's values, as nothing of
    // the page is left to wait for.
    saveViewState();
}

// Loads on the first show only; m_initialised keeps later shows from reading the course again.
// Each event still goes on to QWidget for its normal handling.
bool SkillTreePage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void SkillTreePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The panel's height is a share of the body's, so it has to follow each resize.
    updateDetailsHeight();
}

// Takes 35 percent of the body's height, at most 260 and at least 0. A body of 400 pixels gives
// 140; one of 800 would give 280 and is cut to 260.
void SkillTreePage::updateDetailsHeight()
{
    const int height = std::min(static_cast<int>(kDetailsShare * m_body->height()), kDetailsMaxHeight);
    m_detailsScroll->setFixedHeight(std::max(height, 0));
}

void SkillTreePage::retranslate()
{
    m_bar->setTitle(tr("Skill Tree"));
    m_searchLabel->setText(tr("Search nodes"));
    m_search->setPlaceholderText(tr("Type id or title"));
    m_levelsLabel->setText(tr("Levels"));
    m_yearLabel->setText(tr("Year"));
    // Item 0 is "All years", the only entry with words to translate; the others read like "Y7".
    // The list is empty until showTree fills it.
    if (m_years->count() > 0) {
        m_years->setItemText(0, tr("All years"));
    }
    // Only this message is set again. An outline shown as text, or an error, stays as it is.
    if (m_showsNoNodes) {
        m_bodyText->setText(tr("No nodes yet."));
    }
    m_startingSessionText->setText(tr("Starting the session..."));
    // The chips and details hold translated words too, so they are built anew from the model
    // instead of being patched.
    refreshChips();
    refreshDetails();
}

// Empty when there is no context, no auth controller or no current user; callers have to handle
// that case.
std::optional<User> SkillTreePage::currentUser() const
{
    return m_context && m_context->auth ? m_context->auth->currentUser() : std::nullopt;
}

// Empty unless the text page is the one showing, even if the label still holds an older text.
QString SkillTreePage::bodyText() const
{
    return m_body->currentIndex() == TextPage ? m_bodyText->text() : QString();
}

// The order matters: m_db and m_viewerId come first because loadTree uses both to find the saved
// view. The viewer is fixed here, and later saves go under that id even if the signed-in user
// changes.
void SkillTreePage::initialise()
{
    m_initialised = true;
    m_db = m_context->services()->database;
    if (const std::optional<User> user = currentUser()) {
        m_viewerId = user->id;
    }
    loadTree();
    watchProgress();
    watchForCourseRemoval();
    if (m_teacherView) {
        startPageTask(this, loadTeacherAssignment(), QStringLiteral("Loading the teacher's view"));
    } else if (m_viewerId && m_context->services()->courseListing) {
        // Set before the task starts, so that a save falling due while the check runs is put off
        // rather than written for a course that may be going.
        m_listingPending = true;
        startPageTask(this, confirmCourseListed(), QStringLiteral("Asking whether the course is still listed"));
    }
}

// Asks whether the student's course is still listed, then either leaves the page or lets the
// put-off save through.
QCoro::Task<void> SkillTreePage::confirmCourseListed()
{
    QPointer<SkillTreePage> self(this);
    // This copy keeps the check alive while the task waits, whatever becomes of the page.
    const std::shared_ptr<CourseListingCheck> check = m_context->services()->courseListing;
    const StudentCourseKey key{.studentId = *m_viewerId, .courseVersionId = m_courseVersionId};
    // Starts as true, so a check that fails, for instance with no connection, leaves the course
    // and the page in place.
    bool listed = true;
    try {
        QCoro::Task<bool> asking = check->stillListed(key);
        listed = co_await std::move(asking);
    } catch (...) {
        logSilencedPageFailure(QStringLiteral("Asking whether the course is still listed"), std::current_exception());
    }
    if (!self) {
        co_return;
    }
    m_listingPending = false;
    if (!listed) {
        // The check took the course off the device.
        handleCourseRemoved();
    } else if (m_saveWaitsForListing) {
        // However many saves were put off, one write is enough, as it takes the model's present
        // state.
        m_saveWaitsForListing = false;
        saveViewState();
    }
}

// The common end of loadTree when there is no graph to draw: it shows the text and ends the
// loading state.
void SkillTreePage::showBodyText(const QString &text)
{
    m_bodyText->setText(text);
    m_body->setCurrentIndex(TextPage);
    m_loading = false;
}

// Reads the course and builds the model, or ends on the text page with the reason. The checks go
// from the missing course to the missing folder, the parse and an outline without nodes, and the
// first that applies returns.
void SkillTreePage::loadTree()
{
    std::optional<CourseVersion> course;
    try {
        course = m_db->getCourseVersionById(m_courseVersionId);
    } catch (...) {
        showBodyText(pageErrorText(std::current_exception()));
        return;
    }
    if (!course) {
        showBodyText(QStringLiteral("Course not found."));
        return;
    }
    if (isBlank(course->sourcePath)) {
        showBodyText(QStringLiteral("Course not loaded. Load the folder first."));
        return;
    }
    try {
        // Built and given its saved view in a local first. If either step throws, m_model stays
        // null, and the null checks in the other methods keep them from using a half-made tree.
        auto model = std::make_unique<SkillTreeModel>(SkillTreeParser().parse(course->textbookText), course->subject);
        if (const std::optional<Json> state = loadViewState()) {
            model->applyViewState(*state);
        }
        m_model = std::move(model);
    } catch (...) {
        showBodyText(QStringLiteral("Failed to parse contents.txt: ") + pageErrorText(std::current_exception()));
        return;
    }
    if (!m_model->hasNodes()) {
        // An outline with text but no recognised nodes is shown as it was written. Only a blank
        // one gets the translated message, and the flag lets retranslate renew it.
        m_showsNoNodes = course->textbookText.trimmed().isEmpty();
        showBodyText(m_showsNoNodes ? tr("No nodes yet.") : course->textbookText);
        return;
    }
    // Putting the saved search into the field is no change of the user's.
    m_restoring = true;
    // This calls onSearchChanged at once, which hands the query back to the model and, as
    // m_restoring is set, stops there.
    m_search->setText(m_model->searchQuery());
    showTree();
    m_loading = false;
    // The flag drops on the next turn of the event loop, after this set-up has finished; until
    // then no save is scheduled. With the page as context, the timer does nothing if the page has
    // gone.
    QTimer::singleShot(0, this, [this] { m_restoring = false; });
}

// No viewer, no row, a blank text, broken JSON or JSON that is not an object all give an empty
// result, and the model then keeps its default view.
std::optional<Json> SkillTreePage::loadViewState()
{
    if (!m_viewerId) {
        return std::nullopt;
    }
    const std::optional<ProgressEntry> row =
        m_db->getProgress({.studentId = *m_viewerId, .courseVersionId = m_courseVersionId, .kpKey = viewStateKey()});
    if (!row || isBlank(row->summaryText)) {
        return std::nullopt;
    }
    std::optional<Json> state = tryParseJson(*row->summaryText);
    if (!state || !state->is_object()) {
        return std::nullopt;
    }
    return state;
}

// Fills both choice lists from the model, turns to the tree page and draws its parts. It needs a
// model that has nodes.
void SkillTreePage::showTree()
{
    m_levels->clear();
    for (int level = 1; level <= m_model->maxDepth(); ++level) {
        m_levels->addItem(QString::number(level), level);
    }
    // Level 1 sits at index 0, so a limit of 3 selects index 2.
    m_levels->setCurrentIndex(m_model->levelLimit() - 1);
    m_years->clear();
    m_years->addItem(tr("All years"), QVariant());
    for (const int year : m_model->yearChoices()) {
        m_years->addItem(QStringLiteral("Y%1").arg(year), year);
    }
    refreshYearField();
    m_body->setCurrentIndex(TreePage);
    rebuildGraphView();
    refreshChips();
    refreshDetails();
    updateDetailsHeight();
}

void SkillTreePage::refreshYearField()
{
    const std::optional<int> year = m_model->yearFilter();
    // findData gives -1 for a year without an item, which becomes 0, the "All years" item. With
    // years 7, 8 and 9 listed, a filter of 8 gives index 2.
    m_years->setCurrentIndex(year ? std::max(0, m_years->findData(*year)) : 0);
}

// Replaces the graph with one drawn from the model's present state. It can run from inside the old
// view's own nodeTapped signal, by way of selectNode.
void SkillTreePage::rebuildGraphView()
{
    if (m_graphView) {
        m_graphView->hide();
    }
    // The view asks for the colour at each paint, so new progress needs only update() and no new
    // view.
    m_graphView = new SkillTreeGraphView(*m_model, [this](const SkillNode &node) { return nodeColor(node); });
    connect(m_graphView, &SkillTreeGraphView::nodeTapped, this, &SkillTreePage::selectNode);
    // Read before replaceContent, which sets the child. Only the first graph is placed at the
    // root; later ones keep the user's scroll position.
    const bool first = m_graphScroll->child() == nullptr;
    replaceContent(m_graphScroll, m_graphView);
    if (first) {
        placeGraphAtRoot();
    }
}

// Puts the root at the top middle of the viewport, but no longer once the user has moved the
// graph.
void SkillTreePage::placeGraphAtRoot()
{
    if (!m_graphView || m_graphMoved) {
        return;
    }
    const QRectF root = m_graphView->nodeRect(m_model->root()->id);
    // With the root's centre at x = 300 and a viewport 800 wide, this gives 300 + 200 - 400 = 100.
    // A negative result is clamped by the scroll bar.
    m_graphScroll->horizontalScrollBar()->setValue(static_cast<int>(root.center().x()) + kGraphPadding -
                                                   m_graphScroll->viewport()->width() / 2);
    // 200 - 24 = 176, which leaves 24 pixels of the padding in sight above the graph.
    m_graphScroll->verticalScrollBar()->setValue(kGraphPadding - kGraphTopMargin);
}

bool SkillTreePage::eventFilter(QObject *watched, QEvent *event)
{
    // The graph opens with its root at the top middle and keeps it there
    // while the page settles its layout, until the user moves the view.
    if (watched == m_graphScroll->viewport()) {
        if (event->type() == QEvent::Resize) {
            // The filter sees the resize before the viewport handles it, so the placing waits one
            // turn of the event loop until the new size has taken effect.
            QTimer::singleShot(0, this, &SkillTreePage::placeGraphAtRoot);
        } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel) {
            // Noted at the press, before a drag has begun, so that a resize cannot pull the graph
            // away under the user's hand.
            m_graphMoved = true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Used for the graph's squares and the detail rows alike, so a node has the same colour in both.
// Without a model it gives the colour of an unlit node at progress 0.
QColor SkillTreePage::nodeColor(const SkillNode &node) const
{
    if (!m_model) {
        return resolveProgressDisplayColor(false, 0);
    }
    return resolveProgressDisplayColor(m_model->isNodeFullyLit(node), m_model->nodeProgress(node.id));
}

void SkillTreePage::refreshChips()
{
    // m_chips sits in the scroll area's viewport, so the area itself is two parents up.
    QWidget *area = m_chips->parentWidget() ? m_chips->parentWidget()->parentWidget() : nullptr;
    auto *row = static_cast<QHBoxLayout *>(m_chips->layout());
    // takeAt hands over the layout item but not its widget, so each is disposed of separately. The
    // closing stretch is an item without a widget.
    while (QLayoutItem *item = row->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
    const bool searching = m_model && !m_model->searchQuery().isEmpty();
    if (area) {
        area->setVisible(searching);
    }
    if (!searching) {
        return;
    }
    const QList<SkillNodePtr> results = m_model->searchResults();
    if (results.isEmpty()) {
        auto *none = new QLabel(tr("No matches."));
        none->setObjectName(QStringLiteral("search_no_matches"));
        row->addWidget(none);
    }
    // At most kMaxSearchChips chips are made. With no matches the bound is 0 and only the label
    // above is shown.
    for (qsizetype index = 0; index < std::min<qsizetype>(results.size(), SkillTreeModel::kMaxSearchChips); ++index) {
        const QString id = results[index]->id;
        auto *chip = new QPushButton(id);
        chip->setObjectName(QStringLiteral("search_chip_") + id);
        chip->setAutoDefault(false);
        chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid palette(mid); border-radius: 12px; "
                                           "padding: 3px 12px; }"));
        connect(chip, &QPushButton::clicked, this, [this, id] { selectNode(id); });
        row->addWidget(chip);
    }
    row->addStretch(1);
}

// Makes one row of the details panel in the node's colour. The row holds copies of the id, not the
// node, so its handlers do not depend on the node staying alive.
QWidget *SkillTreePage::buildDetailRow(const SkillNodePtr &node, bool withLitButtons)
{
    const bool selected = m_model->selectedId() == node->id;
    auto *row = new DetailRow([self = QPointer<SkillTreePage>(this), id = node->id] {
        if (self) {
            // A tap on a row opens a session, while a tap on a graph square or a chip only
            // selects.
            startPageTask(self, self->handleNodeTap(id), QStringLiteral("Opening a session"));
        }
    });
    row->setObjectName(QStringLiteral("detail_row_") + node->id);
    const QColor fill = nodeColor(*node);
    // Ids hold dots, which a style sheet's id selector cannot name.
    row->setProperty("detailRow", true);
    row->setStyleSheet(QStringLiteral("QFrame[detailRow=\"true\"] { background: %1; border-radius: 6px; "
                                      "border: %2px solid %3; } QLabel { color: %4; }")
                           .arg(fill.name(), selected ? QStringLiteral("2") : QStringLiteral("1"),
                                selected ? styleColor(themeColors().selected) : QStringLiteral("transparent"),
                                styleColor(themeColors().onStateFill)));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    // The root shows no id, but its label keeps the fixed width, so the texts of the rows stay in
    // line.
    auto *id = new QLabel(node->id == QLatin1String(SkillTreeModel::kRootId) ? QString() : node->id);
    id->setObjectName(QStringLiteral("detail_id"));
    id->setTextFormat(Qt::PlainText);
    id->setFixedWidth(80);
    QFont bold = id->font();
    bold.setWeight(QFont::DemiBold);
    id->setFont(bold);
    layout->addWidget(id);
    auto *text = new QLabel(SkillTreeModel::nodeDisplayText(*node));
    text->setObjectName(QStringLiteral("detail_text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    if (withLitButtons) {
        const bool leaf = SkillTreeModel::isLeafNode(*node);
        const bool lit = m_model->isNodeFullyLit(*node);
        auto *litButton = new QPushButton(QStringLiteral("lit"));
        litButton->setObjectName(QStringLiteral("lit_button"));
        litButton->setAutoDefault(false);
        litButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                                "border-radius: 4px; padding: 4px 12px; }")
                                     .arg(styleColor(lit ? themeColors().lit : themeColors().unlit),
                                          styleColor(themeColors().onPrimary)));
        // On a leaf this button toggles that node alone; on a node with children it passes true,
        // as the other button does. The buttons take their own clicks, so these do not count as
        // taps on the row.
        connect(litButton, &QPushButton::clicked, this, [this, nodeId = node->id, leaf] { toggleNodeLit(nodeId, !leaf); });
        auto *allButton = new QPushButton(QStringLiteral("all"));
        allButton->setObjectName(QStringLiteral("all_button"));
        allButton->setAutoDefault(false);
        allButton->setMinimumHeight(32);
        allButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; "
                                                "border: 1px solid %2; border-radius: 4px; padding: 4px 12px; }")
                                     .arg(styleColor(themeColors().onStateFill), styleColor(themeColors().stateOutline)));
        connect(allButton, &QPushButton::clicked, this, [this, nodeId = node->id] { toggleNodeLit(nodeId, true); });
        layout->addWidget(litButton);
        layout->addWidget(allButton);
    }
    return row;
}

// Builds the whole panel anew from the model at each call. It shows the count of unparsed lines,
// the selected node's rows or both, and goes away when there is neither.
void SkillTreePage::refreshDetails()
{
    if (!m_model || !m_model->hasNodes()) {
        return;
    }
    const QStringList &unparsed = m_model->parseResult().unparsedLines();
    // A selected id for which the model has no node is treated as no selection.
    const SkillNodePtr selected = m_model->selectedId() ? m_model->nodeById(*m_model->selectedId()) : nullptr;
    if (unparsed.isEmpty() && !selected) {
        m_detailsScroll->hide();
        m_detailsScroll->setChild(nullptr);
        m_details = nullptr;
        return;
    }
    // Hidden at once, so that the old content is not seen beside the new. The call may come from a
    // button inside it, such as the raw toggle.
    if (m_details) {
        m_details->hide();
    }
    m_details = new QWidget();
    auto *column = new QVBoxLayout(m_details);
    column->setContentsMargins(0, 4, 8, 4);
    column->setSpacing(6);
    if (!unparsed.isEmpty()) {
        auto *row = new QHBoxLayout();
        auto *count = new QLabel(tr("Unparsed lines: ") + QString::number(unparsed.size()));
        count->setObjectName(QStringLiteral("unparsed_lines"));
        row->addWidget(count);
        auto *toggle = new QPushButton(m_model->showRaw() ? tr("Hide raw") : tr("Show raw"));
        toggle->setObjectName(QStringLiteral("show_raw_button"));
        toggle->setFlat(true);
        toggle->setAutoDefault(false);
        connect(toggle, &QPushButton::clicked, this, &SkillTreePage::toggleShowRaw);
        row->addWidget(toggle);
        row->addStretch(1);
        column->addLayout(row);
        if (m_model->showRaw()) {
            auto *raw = new QPlainTextEdit(unparsed.join(QLatin1Char('\n')));
            raw->setObjectName(QStringLiteral("raw_lines"));
            raw->setReadOnly(true);
            raw->setFixedHeight(120);
            column->addWidget(raw);
        }
    }
    if (selected) {
        auto *box = new QFrame();
        box->setObjectName(QStringLiteral("detail_box"));
        // The selector names this box's id, so its background does not spread to the labels and
        // rows within.
        box->setStyleSheet(QStringLiteral("QFrame#detail_box { background: %1; border-radius: 8px; }")
                               .arg(palette().color(QPalette::AlternateBase).name()));
        auto *rows = new QVBoxLayout(box);
        rows->setContentsMargins(8, 8, 8, 8);
        rows->setSpacing(4);
        // Lighting writes to a student's progress, so the buttons need both the teacher's view and
        // a viewed student.
        const bool litButtons = m_teacherView && m_viewedStudentId.has_value();
        for (const SkillNodePtr &node : m_model->detailNodesForSelection(*selected)) {
            // The list can hold more nodes than the selected one; only that one gets the buttons.
            rows->addWidget(buildDetailRow(node, litButtons && node->id == selected->id));
        }
        column->addWidget(box);
    }
    column->addStretch(1);
    m_detailsScroll->show();
    replaceContent(m_detailsScroll, m_details);
    updateDetailsHeight();
}

void SkillTreePage::onSearchChanged(const QString &text)
{
    if (!m_model) {
        return;
    }
    // Surrounding spaces are dropped, so " 1.2 " searches for "1.2". A search changes the chips
    // and not the graph, so no graph is built here.
    m_model->setSearchQuery(text.trimmed());
    // While the saved search is being restored the model needs the text, but showTree draws the
    // chips itself and there is nothing new to save.
    if (m_restoring) {
        return;
    }
    refreshChips();
    scheduleViewStateSave();
}

// The common path for graph squares, chips and detail rows. An id the model does not know is
// ignored and leaves the selection as it was.
void SkillTreePage::selectNode(const QString &id)
{
    if (!m_model || !m_model->nodeById(id)) {
        return;
    }
    m_model->selectNode(id);
    rebuildGraphView();
    refreshDetails();
    scheduleViewStateSave();
}

void SkillTreePage::chooseLevel(int level)
{
    if (!m_model) {
        return;
    }
    m_model->setLevelLimit(level);
    // Read back from the model rather than taken from the argument, so the list shows the limit
    // the model really holds.
    m_levels->setCurrentIndex(m_model->levelLimit() - 1);
    rebuildGraphView();
    refreshDetails();
    scheduleViewStateSave();
}

void SkillTreePage::chooseYear(std::optional<int> year)
{
    if (!m_model) {
        return;
    }
    m_model->setYearFilter(year);
    refreshYearField();
    rebuildGraphView();
    scheduleViewStateSave();
}

void SkillTreePage::toggleShowRaw()
{
    if (!m_model) {
        return;
    }
    m_model->setShowRaw(!m_model->showRaw());
    refreshDetails();
    scheduleViewStateSave();
}

// Watches the signed-in student's own progress, or for other users that of the viewed student.
// Called again whenever the viewed student is set.
void SkillTreePage::watchProgress()
{
    const std::optional<User> user = currentUser();
    const std::optional<qint64> student =
        user && user->role == QLatin1String("student") ? std::optional<qint64>(user->id) : m_viewedStudentId;
    // Returns when nothing would change: the same student with a watch running, or still no
    // student. A teacher's page starts with none and returns here; once student 7 is set, the
    // values differ and the watch begins.
    if (!m_db || (student == m_watchedStudentId && (m_progress || !student))) {
        return;
    }
    // The old watch ends before the colours are cleared, so late entries of the previous student
    // cannot land in the tree.
    m_progress.reset();
    m_watchedStudentId = student;
    if (m_model) {
        m_model->clearProgress();
    }
    if (student) {
        m_progress = m_db->watchProgressForCourse({.studentId = *student, .courseVersionId = m_courseVersionId});
        m_progress->listen(
            this,
            [this](const std::vector<ProgressEntry> &entries) {
                if (!m_model) {
                    return;
                }
                // Progress only recolours: the graph keeps its revision.
                m_model->setProgress(entries);
                if (m_graphView) {
                    m_graphView->update();
                }
                refreshDetails();
            },
            [](const std::exception_ptr &error) {
                // The tree keeps the colours it showed.
                logSilencedPageFailure(QStringLiteral("Watching skill tree progress"), error);
            });
    }
    // Shows the cleared colours now, without waiting for the new watch's first entries.
    if (m_graphView) {
        m_graphView->update();
    }
    refreshDetails();
}

// Starts the delay afresh at each change: changes at 0 and 300 ms lead to one write at about 700
// ms.
void SkillTreePage::scheduleViewStateSave()
{
    if (!m_viewerId || m_restoring) {
        return;
    }
    m_saveTimer.reset();
    m_saveTimer = m_context->timers().start(kSaveDelay, false, [this] {
        m_saveTimer.reset();
        saveViewState();
    });
}

// Writes the view at once. Reached from the delay, the destructor and the end of the listing
// check, so it tests for itself that there is a viewer, a model and a course to write for.
void SkillTreePage::saveViewState()
{
    if (!m_viewerId || m_restoring || !m_model || !m_db || m_courseRemoved) {
        return;
    }
    if (m_listingPending) {
        // confirmCourseListed makes this write once the course is known to be listed.
        m_saveWaitsForListing = true;
        return;
    }
    try {
        // Checked with no suspension before the write, as a sync removes
        // courses on this same event loop: a row for a course that has gone
        // would belong to nothing.
        if (!courseStillHeld()) {
            return;
        }
        // Filed under the viewer's own id, so a teacher's view of the tree does not overwrite the
        // student's.
        m_db->upsertTreeViewState({.studentId = *m_viewerId, .courseVersionId = m_courseVersionId},
                                  m_model->viewStateJson());
    } catch (...) {
        // Only the view is lost; the page has nowhere to say so on close.
        logSilencedPageFailure(QStringLiteral("Saving the skill tree view"), std::current_exception());
    }
}

void SkillTreePage::setViewedStudent(std::optional<qint64> studentId)
{
    m_viewedStudentId = studentId;
    watchProgress();
}

// Settles whose progress a teacher sees: the student given to the page, else the first one
// assigned to the course, else none.
QCoro::Task<void> SkillTreePage::loadTeacherAssignment()
{
    QPointer<SkillTreePage> self(this);
    std::optional<qint64> student = m_studentId;
    if (!student) {
        const std::vector<StudentCourseAssignment> assignments = m_db->getAssignmentsForCourse(m_courseVersionId);
        if (!assignments.empty()) {
            student = assignments.front().studentId;
        }
    }
    // Set before the sync is awaited, so the tree shows what this device already holds in the
    // meantime.
    setViewedStudent(student);
    const std::optional<User> user = currentUser();
    if (!student || !user || user->role != QLatin1String("teacher")) {
        co_return;
    }
    std::shared_ptr<SessionSyncService> sync = m_context->services()->sessionSyncService;
    if (!sync) {
        co_return;
    }
    try {
        QCoro::Task<void> materialised = sync->materializeTeacherArtifactsForView(m_courseVersionId, *user, *student);
        // After this wait nothing of the page is used, so it may have closed by then.
        co_await std::move(materialised);
    } catch (...) {
        // Students who never synced are normal here: the tree shows what
        // this device holds.
        logSilencedPageFailure(QStringLiteral("Materialising the teacher's view"), std::current_exception());
    }
}

// A teacher needs only the course itself; a student must also still be assigned to it. The caller
// must have checked m_db and, for a student, m_viewerId, as both are dereferenced here.
bool SkillTreePage::courseStillHeld() const
{
    if (!m_db->getCourseVersionById(m_courseVersionId)) {
        return false;
    }
    if (m_teacherView) {
        return true;
    }
    const std::vector<StudentCourseAssignment> assigned = m_db->getAssignmentsForCourse(m_courseVersionId);
    return std::any_of(assigned.begin(), assigned.end(),
                       [this](const StudentCourseAssignment &row) { return row.studentId == *m_viewerId; });
}

void SkillTreePage::watchForCourseRemoval()
{
    const std::optional<User> user = currentUser();
    if (m_teacherView || !m_db || !user || user->role != QLatin1String("student")) {
        return;
    }
    const qint64 studentId = user->id;
    auto &assignments = m_db->studentCourseAssignments();
    // m_assignment keeps the watch running for as long as the page holds it.
    m_assignment = assignments.watchFirst(assignments.col.studentId == studentId &&
                                          assignments.col.courseVersionId == m_courseVersionId);
    // Only an assignment seen and then gone is a removal: a page opened on a
    // course that is not the student's says so in its body instead.
    auto seen = std::make_shared<bool>(false);
    // The flag is shared because it has to outlive this call and be the same one in each copy of
    // the handler.
    m_assignment->listen(
        this,
        [this, seen](const std::optional<StudentCourseAssignment> &row) {
            if (row) {
                *seen = true;
            } else if (*seen) {
                handleCourseRemoved();
            }
        },
        [](const std::exception_ptr &error) {
            logSilencedPageFailure(QStringLiteral("Watching the course assignment"), error);
        });
}

// Reached from the listing check, the assignment watch and a failed session start. More than one
// can report the same removal, so the flag lets only the first go on.
void SkillTreePage::handleCourseRemoved()
{
    if (m_courseRemoved) {
        return;
    }
    m_courseRemoved = true;
    // A save still waiting would write a row for a course that is gone.
    m_saveTimer.reset();
    const std::optional<User> user = currentUser();
    const std::shared_ptr<StudentCourseRemovals> removals = m_context->services()->courseRemovals;
    std::optional<StudentCourseRemoval> removal;
    if (user && removals) {
        // The record may be missing; the page is left all the same, with an empty removal.
        removal = removals->find(user->id, m_courseVersionId);
    }
    startPageTask(this, leaveForRemovedCourse(this, removal), QStringLiteral("Leaving a removed course"));
}

// Selects the node, finds or makes a session for it and opens that. The id is taken by value
// because the task outlives the row and the string that started it.
QCoro::Task<void> SkillTreePage::handleNodeTap(QString id)
{
    QPointer<SkillTreePage> self(this);
    // One tap opens one session: a new one may wait seconds for the server.
    if (m_courseRemoved || m_openingSession) {
        co_return;
    }
    m_openingSession = true;
    // Frees the page for the next tap on each way out, early returns included. The page may have
    // closed during a wait, hence the check.
    auto opening = qScopeGuard([self] {
        if (self) {
            self->m_openingSession = false;
            self->m_startingSession->hide();
        }
    });
    // Comes before the checks, so a tap that cannot open a session still selects the node.
    selectNode(id);
    const std::optional<User> user = currentUser();
    const bool isStudent = user && user->role == QLatin1String("student");
    const bool isTeacher = user && user->role == QLatin1String("teacher");
    if (!isStudent && !isTeacher) {
        co_return;
    }
    // Students open their own sessions; a teacher opens those of the viewed student.
    const std::optional<qint64> studentId = isStudent ? std::optional<qint64>(user->id) : m_viewedStudentId;
    if (!studentId) {
        QCoro::Task<void> shown = showLeafError(tr("No assigned student for this course."));
        co_await std::move(shown);
        co_return;
    }
    // Copies of the shared pointers, so the database and the service stay alive across the waits
    // even if the page does not.
    std::shared_ptr<AppDatabase> db = m_db;
    std::shared_ptr<SessionService> sessions = m_context->services()->sessionService;
    const StudentKpKey key{.studentId = *studentId, .courseVersionId = m_courseVersionId, .kpKey = id};
    std::optional<CourseVersion> course;
    std::optional<CourseNode> node;
    std::optional<qint64> chosen;
    bool nothingToRead = false;
    std::optional<QString> failure;
    try {
        course = db->getCourseVersionById(m_courseVersionId);
        node = db->getCourseNodeByKey(m_courseVersionId, id);
        if (course && node) {
            const std::vector<ChatSession> existing = db->getSessionsForNode(key);
            if (!existing.empty()) {
                QCoro::Task<std::optional<qint64>> picked = showSessionPicker(existing, isStudent);
                chosen = co_await std::move(picked);
            } else if (isStudent) {
                // -1 stands for a session still to be made, the same value the picker returns for
                // its first entry. With no session yet, a student goes straight to a new one.
                chosen = -1;
            } else {
                // A teacher only reads, so no session is made for one.
                nothingToRead = true;
            }
            // Asked again after the picker, as the page may have closed or the course gone while
            // it was open. self comes first because m_courseRemoved is read through the page.
            if (self && chosen == -1 && !m_courseRemoved) {
                m_startingSession->show();
                QCoro::Task<qint64> created = sessions->createSession(key);
                chosen = co_await std::move(created);
            }
        }
    } catch (const SessionGoneError &) {
        // The course went before the session was made (the server no
        // longer lists it): the page says so itself.
        if (self) {
            handleCourseRemoved();
        }
    } catch (...) {
        // Reading the course or making the session failed: say so rather
        // than leave the tap without an answer.
        failure = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Opening a session for" << id << "failed:" << *failure;
    }
    if (self) {
        // Hidden before a message is shown; the guard would do it only after that dialog had
        // closed.
        m_startingSession->hide();
    }
    // The page says so itself when the course went meanwhile.
    if (!self || m_courseRemoved) {
        co_return;
    }
    if (failure) {
        QCoro::Task<void> shown = showLeafError(*failure);
        co_await std::move(shown);
        co_return;
    }
    if (!course || !node) {
        QCoro::Task<void> shown =
            showLeafError(QStringLiteral("Unable to open session for ") + id + QStringLiteral(". Course data is missing."));
        co_await std::move(shown);
        co_return;
    }
    if (nothingToRead) {
        QCoro::Task<void> shown = showLeafError(tr("No sessions yet."));
        co_await std::move(shown);
        co_return;
    }
    // The picker was closed without a choice, which is no error and needs no message.
    if (!chosen) {
        co_return;
    }
    // The tree takes taps again once the session is open (it waits here
    // until the session's page closes).
    opening.dismiss();
    m_openingSession = false;
    // Both values were checked above. A teacher's session page is opened read only.
    QCoro::Task<void> shownSession = openSession(*course, *node, isTeacher, *chosen);
    co_await std::move(shownSession);
}

QCoro::Task<void> SkillTreePage::showLeafError(QString message)
{
    QCoro::Task<void> shown = showErrorDialog(this, {.name = "leaf_error_dialog"_dialog, .title = tr("Request failed"), .message = message});
    co_await std::move(shown);
}

// Gives the chosen session's id, -1 for a new session, or nothing when the sheet was closed.
QCoro::Task<std::optional<qint64>> SkillTreePage::showSessionPicker(std::vector<ChatSession> sessions,
                                                                     bool offerNewSession)
{
    std::vector<SheetItem> items;
    // Runs parallel to items, so each push to one needs a push to the other. With a new session
    // offered and sessions 12 and 15, it holds -1, 12, 15, and index 2 picks 15.
    std::vector<qint64> choices;
    if (offerNewSession) {
        const int count = static_cast<int>(sessions.size());
        items.push_back({.text = tr("Start new session"),
                         .icon = appIcon(AppIcon::Add, themeColors().onSurface),
                         .dividerAfter = true,
                         .confirm = [self = QPointer<SkillTreePage>(this), count]() -> QCoro::Task<bool> {
                             return confirmFromPage(self, [self, count] { return self->confirmNewSession(count); });
                         }});
        choices.push_back(-1);
    }
    for (const ChatSession &session : sessions) {
        // A missing or blank title is replaced by the id, as in "Session 12", so no entry is
        // empty.
        const QString title = session.title ? session.title->trimmed() : QString();
        items.push_back({.text = title.isEmpty() ? tr("Session ") + QString::number(session.id) : title});
        choices.push_back(session.id);
    }
    QCoro::Task<std::optional<int>> picked = bottomSheetPicker(this, "session_picker_dialog"_dialog, std::move(items));
    const std::optional<int> index = co_await std::move(picked);
    if (!index || *index < 0 || *index >= static_cast<int>(choices.size())) {
        co_return std::nullopt;
    }
    co_return choices[static_cast<std::size_t>(*index)];
}

QCoro::Task<bool> SkillTreePage::confirmNewSession(int count)
{
    QCoro::Task<bool> asked = confirmDialog(
        this, {.name = "new_session_dialog"_dialog,
               .title = tr("Start another session?"),
               .text = tr("There are already %1 sessions for this knowledge point. Start another one?").arg(count),
               .cancelText = tr("Cancel"),
               .confirmText = tr("Start new session")});
    const bool confirmed = co_await std::move(asked);
    co_return confirmed;
}

// Finishes only when the session page has been destroyed, so the caller can wait for its close.
QCoro::Task<void> SkillTreePage::openSession(CourseVersion courseVersion, CourseNode node, bool readOnly,
                                             qint64 sessionId)
{
    auto *chat = new ChatSessionPage(*m_context, sessionId, std::move(courseVersion), std::move(node), readOnly);
    SharedResult<void> closed;
    // The lambda holds a copy that shares its state with the one awaited below. The connection has
    // no context object, so it still fires if the tree page goes first.
    connect(chat, &QObject::destroyed, [closed]() mutable { closed.setFinished(); });
    // Without a pushed page there is no close to wait for.
    if (!PageNavigator::pushFrom(this, chat)) {
        co_return;
    }
    co_await closed;
}

// Toggles the viewed student's progress for one node, or with includeAllLeaves for the leaves
// under it. Nothing is repainted here: the new colours come when the progress watch reports the
// written entries.
void SkillTreePage::toggleNodeLit(const QString &id, bool includeAllLeaves)
{
    if (!m_model || !m_viewedStudentId || !m_db) {
        return;
    }
    try {
        toggleSkillTreeLit(*m_db, *m_model, {.studentId = *m_viewedStudentId, .courseVersionId = m_courseVersionId},
                           id, includeAllLeaves);
    } catch (...) {
        // Nothing was written (one transaction); the teacher is told.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Lighting" << id << "failed:" << text;
        // This is no coroutine, so the dialog runs as a task of its own.
        startPageTask(this, showLeafError(text), QStringLiteral("Showing a lit failure"));
    }
}

} // namespace corvida
