/*
 * Shows the server catalog as a searchable, filtered and paged list of course cards, on which a
 * student can also request enrollment, download a bundle or ask to quit. The first show creates
 * the API service and starts load(), which replaces the page's courses, labels and student rows in
 * one step. Filters, page number, load flags and running downloads are kept as members; handlers
 * change them and then call redraw(), which derives the visible widgets from them. The actions are
 * coroutines that may outlive the page, so they check a QPointer after each wait before touching
 * it. Both request actions end with another load(), which also decides whether their notice stays
 * on the message card.
 */
#include "ui/pages/marketplace_page.h"

#include "services/client/marketplace_api_service.h"
#include "state/auth_controller.h"
#include "ui/pages/course_download_flow.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"
#include "ui/widgets/persistent_message_card.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvida {

namespace {

// Gives widgets names that carry a row id, such as "label_chip_42". redraw() reads the chip ids
// back out of these names, so the decimal id has to stay at the end.
QString idName(const char *prefix, qint64 id)
{
    return QLatin1String(prefix) + QString::number(id);
}

} // namespace

// Only builds and wires widgets; the API service is not created until the first show. Most widgets
// start without a parent and get one when their layout is attached to the page. m_chips is
// constructed from m_chipRow, so m_chipRow has to be declared before it in the class, because
// members are initialised in declaration order.
MarketplacePage::MarketplacePage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_refreshButton(new QToolButton())
    , m_searchLabel(plainTextLabel(QStringLiteral("marketplace_search_label")))
    , m_search(new QLineEdit())
    , m_gradeLabel(plainTextLabel(QStringLiteral("grade_filter_label")))
    , m_grade(new QComboBox())
    , m_clearButton(new QPushButton())
    , m_chipRow(new QWidget())
    , m_chips(new FlowLayout(m_chipRow, 6))
    , m_resultCount(plainTextLabel(QStringLiteral("marketplace_result_count")))
    , m_card(new PersistentMessageCard(PersistentMessageCard::Look::ErrorOutlineWithCopy,
                                       PersistentMessageCard::InfoColour::PrimaryContainer))
    , m_loadingIndicator(new QProgressBar())
    , m_errorView(new QWidget())
    , m_errorText(plainTextLabel(QStringLiteral("marketplace_load_error")))
    , m_copyErrorButton(new QPushButton())
    , m_retryButton(new QPushButton())
    , m_emptyText(plainTextLabel(QStringLiteral("marketplace_empty_text")))
    , m_list(new QScrollArea())
    , m_cards(nullptr)
    , m_paginationBar(new QWidget())
    , m_pageRange(plainTextLabel(QStringLiteral("pagination_range")))
    , m_previousButton(new QToolButton())
    , m_pageNumber(plainTextLabel(QStringLiteral("pagination_page")))
    , m_nextButton(new QToolButton())
{
    setObjectName(QStringLiteral("MarketplacePage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_refreshButton->setObjectName(QStringLiteral("marketplace_refresh_button"));
    m_refreshButton->setIcon(appIcon(AppIcon::Refresh, themeColors().onSurface));
    m_refreshButton->setIconSize(QSize(24, 24));
    m_refreshButton->setAutoRaise(true);
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { startTask(load(), QStringLiteral("Marketplace load")); });
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context, {m_refreshButton}));
    layout->addWidget(m_bar);

    auto *body = new QVBoxLayout();
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(8);

    // Search and filters, usable whatever the body shows.
    auto *filters = new QHBoxLayout();
    filters->setSpacing(8);
    m_search->setObjectName(QStringLiteral("marketplace_search"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(appIcon(AppIcon::Search, themeColors().onSurfaceVariant), QLineEdit::LeadingPosition);
    m_searchLabel->setWordWrap(false);
    m_searchLabel->setBuddy(m_search);
    // textChanged also fires when code changes the text, which is why clearSearchAndFilters()
    // blocks the field's signals while it empties it.
    connect(m_search, &QLineEdit::textChanged, this, &MarketplacePage::updateSearchQuery);
    m_grade->setObjectName(QStringLiteral("grade_filter"));
    m_grade->setMinimumContentsLength(12);
    m_grade->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_gradeLabel->setWordWrap(false);
    m_gradeLabel->setBuddy(m_grade);
    // activated comes only from a choice by the user, so refreshGradeMenu() can set the index
    // during a redraw without ending up here. The item data is the lower-cased grade, and empty
    // for the first entry, which means no grade filter.
    connect(m_grade, &QComboBox::activated, this,
            [this](int index) { updateGradeFilter(m_grade->itemData(index).toString()); });
    m_clearButton->setObjectName(QStringLiteral("clear_filters_button"));
    connect(m_clearButton, &QPushButton::clicked, this, &MarketplacePage::clearSearchAndFilters);
    filters->addWidget(m_searchLabel);
    filters->addWidget(m_search, 1);
    filters->addWidget(m_gradeLabel);
    filters->addWidget(m_grade);
    filters->addWidget(m_clearButton);
    body->addLayout(filters);
    m_chipRow->setObjectName(QStringLiteral("label_chips"));
    body->addWidget(m_chipRow);
    body->addWidget(m_resultCount);

    m_card->setObjectName(QStringLiteral("marketplace_message"));
    body->addWidget(m_card);

    m_loadingIndicator->setObjectName(QStringLiteral("marketplace_loading"));
    // An equal minimum and maximum of 0 turns the bar into a busy indicator without a percentage.
    m_loadingIndicator->setRange(0, 0);
    m_loadingIndicator->setTextVisible(false);
    m_loadingIndicator->setMaximumHeight(6);
    body->addWidget(m_loadingIndicator);

    m_errorView->setObjectName(QStringLiteral("marketplace_error_view"));
    auto *errorLayout = new QVBoxLayout(m_errorView);
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *errorButtons = new QHBoxLayout();
    m_copyErrorButton->setObjectName(QStringLiteral("copy_load_error_button"));
    m_retryButton->setObjectName(QStringLiteral("retry_button"));
    connect(m_copyErrorButton, &QPushButton::clicked, this, &MarketplacePage::copyLoadError);
    connect(m_retryButton, &QPushButton::clicked, this, [this] { startTask(load(), QStringLiteral("Marketplace load")); });
    errorButtons->addStretch(1);
    errorButtons->addWidget(m_copyErrorButton);
    errorButtons->addWidget(m_retryButton);
    errorButtons->addStretch(1);
    errorLayout->addStretch(1);
    errorLayout->addWidget(m_errorText);
    errorLayout->addLayout(errorButtons);
    errorLayout->addStretch(2);
    // The error view, the empty text and the list all take the same stretch. redraw() shows at
    // most one of them at a time, so that one fills the body.
    body->addWidget(m_errorView, 1);

    m_emptyText->setAlignment(Qt::AlignCenter);
    body->addWidget(m_emptyText, 1);

    auto *cards = new QWidget();
    m_cards = new QVBoxLayout(cards);
    m_cards->setContentsMargins(0, 0, 0, 0);
    m_cards->setSpacing(8);
    // This trailing stretch pushes the cards to the top. refreshCards() counts on it being the
    // last item: it removes everything before it and inserts the new cards in front of it.
    m_cards->addStretch(1);
    m_list->setObjectName(QStringLiteral("marketplace_course_list"));
    m_list->setWidgetResizable(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidget(cards);
    body->addWidget(m_list, 1);

    m_paginationBar->setObjectName(QStringLiteral("pagination_bar"));
    auto *pagination = new QHBoxLayout(m_paginationBar);
    pagination->setContentsMargins(0, 0, 0, 0);
    m_previousButton->setObjectName(QStringLiteral("previous_page_button"));
    m_previousButton->setIcon(appIcon(AppIcon::ArrowBack, themeColors().onSurface));
    m_previousButton->setIconSize(QSize(24, 24));
    m_previousButton->setToolTip(QStringLiteral("Previous page"));
    m_nextButton->setObjectName(QStringLiteral("next_page_button"));
    m_nextButton->setIcon(appIcon(AppIcon::ArrowForward, themeColors().onSurface));
    m_nextButton->setIconSize(QSize(24, 24));
    m_nextButton->setToolTip(QStringLiteral("Next page"));
    m_pageRange->setWordWrap(false);
    m_pageNumber->setWordWrap(false);
    connect(m_previousButton, &QToolButton::clicked, this, [this] {
        // Steps from the page actually shown, not from the stored one, which may lie past the end.
        // With 23 courses and a stored page of 5, page 3 is shown and this goes to 2; stepping
        // from 5 would store 4 and still show page 3.
        setCurrentPage(marketplace::pageSlice(int(marketplace::applySearchAndFilters(m_courses, m_filters).size()), m_currentPage).shownPage - 1);
    });
    connect(m_nextButton, &QToolButton::clicked, this, [this] {
        setCurrentPage(marketplace::pageSlice(int(marketplace::applySearchAndFilters(m_courses, m_filters).size()), m_currentPage).shownPage + 1);
    });
    pagination->addWidget(m_pageRange);
    pagination->addStretch(1);
    pagination->addWidget(m_previousButton);
    pagination->addWidget(m_pageNumber);
    pagination->addWidget(m_nextButton);
    body->addWidget(m_paginationBar);

    layout->addLayout(body, 1);
    // Has to come after the widgets and layouts are built, because it ends in redraw(), which uses
    // the chips, the card layout and the pagination bar.
    retranslate();
    redraw();
}

MarketplacePage::~MarketplacePage() = default;

// The first show starts the loading, so a page that is built but never shown sends no requests.
// Later shows change nothing here. Both cases still go on to QWidget::event(), so the normal
// handling of the event is kept.
bool MarketplacePage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void MarketplacePage::initialise()
{
    // Set before any other work, so that a further show event cannot start a second
    // initialisation.
    m_initialised = true;
    // Under the app now: the page kit's texts follow its language.
    retranslate();
    // Held by a shared pointer because the coroutines take their own copy, which keeps the service
    // alive for them even if the page is destroyed while they wait.
    m_api = std::make_shared<MarketplaceApiService>(m_context->services()->secureStorage);
    startTask(load(), QStringLiteral("Marketplace load"));
}

// Sets the fixed texts and then redraws, because the card texts, the result count, the page
// numbers and the "All grades" entry are written only while drawing.
void MarketplacePage::retranslate()
{
    m_bar->setTitle(tr("Marketplace"));
    m_searchLabel->setText(tr("Search marketplace"));
    m_search->setPlaceholderText(tr("Subject / teacher / description"));
    m_gradeLabel->setText(tr("Grade"));
    m_clearButton->setText(tr("Clear"));
    m_copyErrorButton->setText(pageText(this, PageText::Copy));
    m_retryButton->setText(tr("Retry"));
    redraw();
}

// Empty when there is no context, no auth controller or no logged-in user. load() then treats the
// visitor as a non-student, and downloadBundle() refuses with a message.
std::optional<User> MarketplacePage::currentUser() const
{
    return m_context && m_context->auth ? m_context->auth->currentUser() : std::nullopt;
}

void MarketplacePage::startTask(QCoro::Task<void> task, const QString &what)
{
    // The callback may run after the page is gone, so it holds a QPointer instead of relying on
    // this. The text it receives goes to the message card as an error.
    startPageTask(this, std::move(task), what, [self = QPointer<MarketplacePage>(this)](const QString &text) {
        if (self) {
            self->setPersistentMessage(text, true);
        }
    });
}

void MarketplacePage::setPersistentMessage(const QString &text, bool isError)
{
    // Leaves m_statusNotice alone. A notice may therefore still be recorded after another message
    // has taken its place, and dropSettledStatusNotice() compares the texts for that reason.
    m_card->setMessage(text, isError);
}

// Shows a message together with the condition under which it remains true. The condition is tested
// after each later successful load, long after the calling coroutine's frame may be gone, so it
// must capture its values by copy. Only one notice is tracked; a new one replaces the previous.
void MarketplacePage::showStatusNotice(const QString &text, std::function<bool(const marketplace::StudentCourseState &)> holds)
{
    setPersistentMessage(text, false);
    m_statusNotice = StatusNotice{text, std::move(holds)};
}

// Tests the notice against m_student, so load() must store the new student rows before calling
// this. For example, once a quit is approved the next load no longer has that enrollment, the
// condition turns false and the "waiting" message is cleared.
void MarketplacePage::dropSettledStatusNotice()
{
    if (!m_statusNotice || m_statusNotice->holds(m_student)) {
        return;
    }
    // A message that replaced the notice meanwhile stays.
    if (m_card->message() == m_statusNotice->text) {
        m_card->clear();
    }
    // Forgotten even when another message is on the card; otherwise the settled condition would be
    // tested again on every later load.
    m_statusNotice.reset();
}

// ---- loading

QCoro::Task<void> MarketplacePage::load()
{
    // After a wait the page may be gone, so the coroutine works from locals until it has checked
    // self, and the copied api pointer keeps the service alive. Before initialise() there is no
    // service and the call does nothing.
    QPointer<MarketplacePage> self(this);
    std::shared_ptr<MarketplaceApiService> api = m_api;
    if (!api) {
        co_return;
    }
    // Flag and old error are changed together before drawing, so the redraw shows the busy bar and
    // hides the list, the empty text and any earlier error view.
    m_loading = true;
    m_loadError.reset();
    redraw();
    try {
        const std::optional<User> user = currentUser();
        // Decided once, before the first wait. The rows fetched and the m_studentMode stored later
        // therefore follow the same role, even if the login changes in between.
        const bool student = user && user->role == QLatin1String("student");
        QCoro::Task<std::vector<SubjectLabelSummary>> labelsListed = api->listSubjectLabels();
        std::vector<SubjectLabelSummary> labels = co_await std::move(labelsListed);
        QCoro::Task<std::vector<CatalogCourse>> catalogListed = api->listCourses();
        const std::vector<CatalogCourse> catalog = co_await std::move(catalogListed);
        marketplace::StudentCatalog loaded;
        if (student) {
            QCoro::Task<std::vector<EnrollmentSummary>> enrollmentsListed = api->listEnrollments();
            const std::vector<EnrollmentSummary> enrollments = co_await std::move(enrollmentsListed);
            QCoro::Task<std::vector<EnrollmentRequestSummary>> requestsListed = api->listStudentRequests();
            const std::vector<EnrollmentRequestSummary> requests = co_await std::move(requestsListed);
            loaded = marketplace::buildStudentCatalog(catalog, enrollments, requests);
        } else {
            // Other roles have no requests or enrollments to fetch, so no copy is preferred when
            // duplicates are removed, and the student state stays empty.
            loaded.courses = marketplace::dedupeCoursesByTeacherAndName(catalog);
        }
        if (!self) {
            co_return;
        }
        // From here to the redraw there is no wait, so the courses, labels and student rows always
        // change together and no drawing can mix an old set with a new one.
        m_courses = std::move(loaded.courses);
        const bool labelsChanged = labels != m_labels;
        m_labels = std::move(labels);
        m_studentMode = student;
        // The new list may be shorter or ordered differently, so paging starts over. The search
        // text and the filters are kept across a reload.
        m_currentPage = 1;
        m_student = std::move(loaded.state);
        m_loading = false;
        dropSettledStatusNotice();
        // Chips are recreated only when the labels differ. New chips start unchecked, and the
        // redraw that follows checks them again from the stored selection.
        if (labelsChanged) {
            rebuildLabelChips();
        }
        redraw();
    } catch (...) {
        // The failure is logged even when the page no longer exists; only the part that shows it
        // needs the page. Courses, student rows and a recorded notice stay as they were, since
        // nothing is assigned before all requests have succeeded.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Marketplace load failed:" << text;
        if (self) {
            m_loadError = text;
            m_loading = false;
            redraw();
        }
    }
}

// ---- filters and pages

void MarketplacePage::updateSearchQuery(const QString &text)
{
    // An unchanged text returns early, which saves rebuilding the cards and keeps the current
    // page. A real change goes back to page 1, because the old page number belonged to another
    // result list.
    if (text == m_filters.searchText) {
        return;
    }
    m_filters.searchText = text;
    m_currentPage = 1;
    redraw();
}

void MarketplacePage::updateGradeFilter(const QString &value)
{
    // Choosing the active entry again emits activated too; without this check it would throw the
    // user back to page 1.
    if (value == m_filters.gradeFilter) {
        return;
    }
    m_filters.gradeFilter = value;
    m_currentPage = 1;
    redraw();
}

void MarketplacePage::clearSearchAndFilters()
{
    {
        // Without the blocker, clearing the field would run updateSearchQuery() and redraw once
        // with the grade and labels still set. Blocked, there is a single redraw with everything
        // reset.
        const QSignalBlocker blocker(m_search);
        m_search->clear();
    }
    // The grade menu and the chips are not reset here; redraw() sets both from the now empty
    // filters.
    m_filters = {};
    m_currentPage = 1;
    redraw();
}

// Runs only for the user's own clicks, because redraw() blocks the chips' signals while it sets
// their state.
void MarketplacePage::toggleLabel(qint64 labelId, bool on)
{
    if (on) {
        m_filters.selectedLabelIds.insert(labelId);
    } else {
        m_filters.selectedLabelIds.remove(labelId);
    }
    m_currentPage = 1;
    redraw();
}

void MarketplacePage::setCurrentPage(int page)
{
    // Stored as given, without a range check; pageSlice() clamps it each time it is read.
    m_currentPage = page;
    redraw();
}

void MarketplacePage::copyLoadError()
{
    // Copies the text as displayed, including the translated prefix in front of the error.
    QApplication::clipboard()->setText(m_errorText->text());
    SnackBar::show(this, pageText(this, PageText::CopiedToClipboard));
}

// ---- drawing

void MarketplacePage::rebuildLabelChips()
{
    // takeAt() hands over the layout item but not its widget, so each is disposed of separately.
    // The chip is hidden at once because deleteLater() removes it only when control is back in the
    // event loop.
    while (m_chips->count() > 0) {
        QLayoutItem *item = m_chips->takeAt(0);
        if (QWidget *chip = item->widget()) {
            chip->hide();
            chip->deleteLater();
        }
        delete item;
    }
    for (const SubjectLabelSummary &label : m_labels) {
        auto *chip = new QPushButton(label.name);
        chip->setObjectName(idName("label_chip_", label.subjectLabelId));
        chip->setCheckable(true);
        // Only the id is captured, as a value, so the connection does not depend on m_labels,
        // which the next load replaces.
        const qint64 id = label.subjectLabelId;
        connect(chip, &QPushButton::toggled, this, [this, id](bool on) { toggleLabel(id, on); });
        m_chips->addWidget(chip);
    }
}

// The choices come from all loaded courses, not the filtered ones; otherwise picking one grade
// would remove the others from the menu.
void MarketplacePage::refreshGradeMenu()
{
    const QSignalBlocker blocker(m_grade);
    // Items are rebuilt only when the grades change: a redraw may run from
    // the menu's own signal.
    const QStringList grades = marketplace::gradeFilterOptions(m_courses);
    QStringList shown;
    // Starts at 1 because entry 0 is the "All grades" line, which is not among the grades being
    // compared.
    for (int i = 1; i < m_grade->count(); ++i) {
        shown.append(m_grade->itemText(i));
    }
    // The count check covers the first call: with no courses loaded both lists are empty and
    // equal, yet the "All grades" entry is still missing.
    if (m_grade->count() == 0 || shown != grades) {
        m_grade->clear();
        m_grade->addItem(QString(), QString());
        for (const QString &grade : grades) {
            // The entry shows the grade as written but carries it lower-cased, the form in which
            // the filter is compared below: "Grade 7" is stored as "grade 7".
            m_grade->addItem(grade, grade.toLower());
        }
    }
    // Written on every call, not only on a rebuild, so the entry follows a language change.
    m_grade->setItemText(0, tr("All grades"));
    int selected = 0;
    const QString filter = m_filters.gradeFilter.trimmed().toLower();
    for (int i = 1; i < m_grade->count() && !filter.isEmpty(); ++i) {
        if (m_grade->itemData(i).toString() == filter) {
            selected = i;
            break;
        }
    }
    m_grade->setCurrentIndex(selected);
}

// Brings the whole page in line with the members. It is synchronous and may be called after any
// state change, also from a signal of a widget it updates, so the steps below block signals or
// delay deletion where that matters.
void MarketplacePage::redraw()
{
    const std::vector<CatalogCourse> filtered = marketplace::applySearchAndFilters(m_courses, m_filters);
    const int count = int(filtered.size());

    refreshGradeMenu();
    // Blank text does not count as a filter: a search field with only spaces leaves the button
    // disabled.
    m_clearButton->setEnabled(!m_filters.searchText.trimmed().isEmpty() || !m_filters.gradeFilter.trimmed().isEmpty() ||
                              !m_filters.selectedLabelIds.isEmpty());
    for (int i = 0; i < m_chips->count(); ++i) {
        if (auto *chip = qobject_cast<QPushButton *>(m_chips->itemAt(i)->widget())) {
            // Without this, setChecked() would emit toggled, and toggleLabel() would reset the
            // page and start a redraw inside this one.
            const QSignalBlocker blocker(chip);
            // 11 is the length of "label_chip_", so "label_chip_42" yields 42. The prefix in
            // rebuildLabelChips() and this number must change together.
            chip->setChecked(m_filters.selectedLabelIds.contains(chip->objectName().mid(11).toLongLong()));
        }
    }
    m_chipRow->setVisible(!m_labels.empty());
    m_resultCount->setText(tr("%1 result(s)").arg(count));

    m_loadingIndicator->setVisible(m_loading);
    const bool failed = !m_loading && m_loadError.has_value();
    m_errorView->setVisible(failed);
    if (failed) {
        m_errorText->setText(tr("Failed to load marketplace: ") + *m_loadError);
    }
    // Loading hides everything else, and an error hides courses kept from an earlier load. Only
    // after a successful load does the count decide between the list and the empty text.
    const bool listed = !m_loading && !failed && count > 0;
    const bool empty = !m_loading && !failed && count == 0;
    m_emptyText->setVisible(empty);
    if (empty) {
        // Tells a catalog without any courses apart from one whose courses are all filtered out.
        m_emptyText->setText(m_courses.empty() ? tr("No courses available.")
                                               : QStringLiteral("No courses match the current filters."));
    }
    m_list->setVisible(listed);
    const marketplace::CatalogPageSlice slice = marketplace::pageSlice(count, m_currentPage);
    // Only the courses of the shown page get widgets: with 23 results, page 3 takes indexes 20 to
    // 22. When the list is hidden an empty vector is passed, which removes the old cards.
    refreshCards(listed ? std::vector<CatalogCourse>(filtered.begin() + slice.begin, filtered.begin() + slice.end)
                        : std::vector<CatalogCourse>());
    m_paginationBar->setVisible(listed);
    refreshPaginationBar(count);
}

void MarketplacePage::refreshPaginationBar(int count)
{
    const marketplace::CatalogPageSlice slice = marketplace::pageSlice(count, m_currentPage);
    // The number of the first course shown, counted from 1. On page 3 this is 10 * 3 - 9 = 21, and
    // with 23 results the text reads "Showing 21-23 of 23". With no results the bar is hidden by
    // redraw().
    const int first = marketplace::kCoursesPerPage * slice.shownPage - (marketplace::kCoursesPerPage - 1);
    m_pageRange->setText(tr("Showing %1-%2 of %3").arg(first).arg(slice.end).arg(count));
    m_pageNumber->setText(tr("Page %1 / %2").arg(slice.shownPage).arg(slice.pageCount));
    m_previousButton->setEnabled(slice.shownPage >= 2);
    m_nextButton->setEnabled(slice.shownPage < slice.pageCount);
}

void MarketplacePage::refreshCards(const std::vector<CatalogCourse> &shown)
{
    // Old cards go later: one of their buttons may be the sender of the
    // click that redraws.
    while (m_cards->count() > 1) {
        // Always takes the first item while more than one is left, so the stretch at the end
        // survives.
        QLayoutItem *item = m_cards->takeAt(0);
        if (QWidget *card = item->widget()) {
            card->hide();
            card->deleteLater();
        }
        delete item;
    }
    int index = 0;
    for (const CatalogCourse &course : shown) {
        // Inserting at a rising index keeps the order of the courses and leaves the stretch behind
        // the last card.
        m_cards->insertWidget(index++, buildCourseTile(course));
    }
}

// Returns a card without a parent; inserting it into the card layout gives it one. Lines for
// labels, grade and description are left out when the course has none.
QWidget *MarketplacePage::buildCourseTile(const CatalogCourse &course)
{
    const qint64 id = course.courseId;
    auto *card = new QFrame();
    card->setObjectName(idName("course_card_", id));
    card->setFrameShape(QFrame::StyledPanel);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 12, 10);
    auto *lines = new QVBoxLayout();
    lines->setSpacing(2);
    QLabel *title = plainTextLabel(idName("course_title_", id), course.subject);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    lines->addWidget(title);
    lines->addWidget(plainTextLabel(idName("course_teacher_", id), tr("Teacher: %1").arg(course.teacherName)));
    if (!course.subjectLabels.empty()) {
        QStringList names;
        for (const SubjectLabelSummary &label : course.subjectLabels) {
            names.append(label.name);
        }
        lines->addWidget(plainTextLabel(idName("course_labels_", id), tr("Labels: ") + names.join(QStringLiteral(", "))));
    }
    if (!course.grade.isEmpty()) {
        lines->addWidget(plainTextLabel(idName("course_grade_", id), tr("Grade: %1").arg(course.grade)));
    }
    if (!course.description.isEmpty()) {
        lines->addWidget(plainTextLabel(idName("course_description_", id), course.description));
    }
    row->addLayout(lines, 1);
    // Status line and buttons are for students only; for everyone else the card ends with the
    // description of the course.
    if (!m_studentMode) {
        return card;
    }

    // What the card offers is decided in courseCardState(); the code below only turns the result
    // into texts and connections. Running downloads are passed in so that a card rebuilt meanwhile
    // still shows its progress state.
    const marketplace::CourseCardState state = marketplace::courseCardState(course, m_student, m_downloading);
    QString status;
    switch (state.status) {
    case marketplace::CardStatus::None:
        break;
    case marketplace::CardStatus::Enrolled:
        status = tr("Enrolled.");
        break;
    case marketplace::CardStatus::RequestPending:
        status = tr("Request pending.");
        break;
    case marketplace::CardStatus::RequestRejected:
        status = tr("Request rejected.");
        break;
    }
    if (!status.isEmpty()) {
        lines->addWidget(plainTextLabel(idName("course_status_", id), status));
    }
    if (state.bundleNotUploaded) {
        lines->addWidget(plainTextLabel(idName("course_bundle_line_", id), tr("Bundle: Not uploaded yet.")));
    }

    auto *actions = new QVBoxLayout();
    auto *action = new QPushButton();
    action->setObjectName(idName("course_action_", id));
    action->setEnabled(state.actionEnabled);
    actions->addWidget(action);
    // Only Download and RequestEnrollment connect a handler. The other three cases merely label
    // the button, so clicking it would do nothing even if it were enabled.
    switch (state.action) {
    case marketplace::CardAction::Download:
        action->setText(tr("Download Course"));
        // The course is copied into the handler because the reference points into a temporary list
        // of the redraw. downloadBundle() takes it by value again, so its copy survives the
        // deletion of this card by the redraw it triggers itself.
        connect(action, &QPushButton::clicked, this,
                [this, course] { startTask(downloadBundle(course), QStringLiteral("Course download")); });
        break;
    case marketplace::CardAction::Downloading:
        action->setText(tr("Downloading..."));
        break;
    case marketplace::CardAction::NoBundle:
        action->setText(tr("No Bundle"));
        break;
    case marketplace::CardAction::RequestEnrollment:
        action->setText(tr("Request Enrollment"));
        connect(action, &QPushButton::clicked, this,
                [this, course] { startTask(requestEnrollment(course), QStringLiteral("Enrollment request")); });
        break;
    case marketplace::CardAction::RequestPending:
        action->setText(tr("Request pending."));
        break;
    }
    if (state.showQuit) {
        auto *quit = new QPushButton(tr("Request quit"));
        quit->setObjectName(idName("request_quit_", id));
        quit->setFlat(true);
        quit->setEnabled(state.quitEnabled);
        // The handler is connected only if an enrollment is recorded under this card's id, and it
        // keeps its own copy, since m_student is replaced by the next load.
        if (const auto enrollment = m_student.enrollmentByCourse.find(id); enrollment != m_student.enrollmentByCourse.end()) {
            const EnrollmentSummary summary = enrollment->second;
            connect(quit, &QPushButton::clicked, this,
                    [this, summary] { startTask(requestQuitCourse(summary), QStringLiteral("Quit request")); });
        }
        actions->addWidget(quit);
    }
    actions->addStretch(1);
    row->addLayout(actions);
    return card;
}

// ---- actions

QCoro::Task<void> MarketplacePage::requestEnrollment(CatalogCourse course)
{
    // Asks for an optional message, sends the request, announces it and reloads. The course is a
    // by-value parameter and so lives in the coroutine frame, independent of the card whose button
    // started it.
    QPointer<MarketplacePage> self(this);
    std::shared_ptr<MarketplaceApiService> api = m_api;
    QCoro::Task<std::optional<QString>> asked =
        textFieldDialog(this, {.name = "enrollment_request_dialog"_dialog,
                               .title = tr("Request enrollment for %1").arg(course.subject),
                               .label = tr("Message (optional)"),
                               .cancelText = tr("Cancel"),
                               .confirmText = tr("Request Enrollment")});
    const std::optional<QString> message = co_await std::move(asked);
    // Tests whether the dialog gave an answer at all, not whether it has text: an empty message is
    // still sent, since the message is optional.
    if (!self || !message || !api) {
        co_return;
    }
    try {
        QCoro::Task<void> sent = api->createEnrollmentRequest(course.courseId, *message);
        co_await std::move(sent);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Enrollment request failed:" << text;
        if (self) {
            setPersistentMessage(tr("Request failed: ") + text, true);
        }
        // After a failure there is no notice and no reload, as nothing new is known to be on the
        // server; the list stays usable with the error above it.
        co_return;
    }
    if (!self) {
        co_return;
    }
    // Announces the pending request, as long as the course's card shows it.
    showStatusNotice(tr("Enrollment request sent."), [id = course.courseId](const marketplace::StudentCourseState &state) {
        const auto request = state.requestByCourse.find(id);
        return !state.enrolledCourseIds.contains(id) && request != state.requestByCourse.end() &&
               request->second.status == QLatin1String("pending");
    });
    // The fresh rows let the card change from the request button to the pending state, and the
    // load then tests the notice set just above against them.
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// Follows the same steps as requestEnrollment(), but refers to the enrollment by its own id, both
// in the request and in the condition of the notice.
QCoro::Task<void> MarketplacePage::requestQuitCourse(EnrollmentSummary enrollment)
{
    QPointer<MarketplacePage> self(this);
    std::shared_ptr<MarketplaceApiService> api = m_api;
    QCoro::Task<std::optional<QString>> asked =
        textFieldDialog(this, {.name = "marketplace_quit_request_dialog"_dialog,
                               .title = tr("Request quit: %1").arg(enrollment.courseSubject),
                               .label = tr("Reason (optional)"),
                               .cancelText = tr("Cancel"),
                               .confirmText = tr("Send request")});
    const std::optional<QString> reason = co_await std::move(asked);
    // As with the enrollment message, an empty reason is sent, while a dialog without an answer
    // ends the action here.
    if (!self || !reason || !api) {
        co_return;
    }
    try {
        QCoro::Task<void> sent = api->createQuitRequest(enrollment.enrollmentId, *reason);
        co_await std::move(sent);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Quit request failed:" << text;
        if (self) {
            setPersistentMessage(tr("Quit request failed: ") + text, true);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    // Waits as long as the enrollment lasts; the approved quit ends it.
    showStatusNotice(tr("Quit request sent. Waiting for teacher approval."),
                     [id = enrollment.enrollmentId](const marketplace::StudentCourseState &state) {
                         // Searches the values because the map is keyed by the id of the card an
                         // enrollment shows on, not by the enrollment's id.
                         return std::any_of(state.enrollmentByCourse.begin(), state.enrollmentByCourse.end(),
                                            [id](const auto &entry) { return entry.second.enrollmentId == id; });
                     });
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

QCoro::Task<void> MarketplacePage::downloadBundle(CatalogCourse course)
{
    QPointer<MarketplacePage> self(this);
    // A missing version becomes 0, so the one check below rejects both a missing id and one that
    // is not positive.
    const qint64 version = course.latestBundleVersionId.value_or(0);
    if (version < 1) {
        setPersistentMessage(tr("Bundle: Not uploaded yet."), true);
        co_return;
    }
    const std::optional<User> user = currentUser();
    if (!user || !m_context) {
        setPersistentMessage(tr("Not logged in."), true);
        co_return;
    }
    // A second tap while the first runs starts nothing.
    if (m_downloading.contains(course.courseId)) {
        co_return;
    }
    // Marked before the first wait, so a second click finds the id already there. The redraw then
    // replaces the button with its "Downloading..." form. The early returns above come before this
    // point and have nothing to undo.
    m_downloading.insert(course.courseId);
    redraw();

    // Gathers what the flow needs into one object, with the course and user copied and the API
    // service shared, so the flow does not read the page's members while it runs.
    CourseDownloadFlow::Request request{.course = course,
                                        .bundleVersionId = version,
                                        .user = *user,
                                        .enrollment = std::nullopt,
                                        .services = m_context->services(),
                                        .api = m_api};
    // Looked up by the card's id; when nothing is found the request keeps its empty enrollment.
    if (const auto enrollment = m_student.enrollmentByCourse.find(course.courseId);
        enrollment != m_student.enrollmentByCourse.end()) {
        request.enrollment = enrollment->second;
    }
    // The flow can report while the page is already gone, so the sink checks a QPointer and drops
    // the message in that case.
    CourseDownloadFlow::MessageSink report = [self](const QString &text, bool isError) {
        if (self) {
            self->setPersistentMessage(text, isError);
        }
    };
    QCoro::Task<void> downloading = CourseDownloadFlow::downloadBundle(std::move(request), std::move(report));
    co_await std::move(downloading);
    if (self) {
        // Removes only this course, so other downloads still running keep their state, and the
        // redraw gives the card its normal button again.
        m_downloading.remove(course.courseId);
        redraw();
    }
}

} // namespace corvida
