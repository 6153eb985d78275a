/*
 * Shows a teacher's students, course versions and student trees, and starts the actions on them.
 * The constructor builds the widgets and the sync cycle; the first show creates the server-side
 * helpers and starts three database streams, each of which fills one list. Server courses and
 * labels arrive separately through refreshMarketplaceState(), and are matched to local courses by
 * name key. tileFlags() merges the local course, its server match and the sets of running pulls
 * and uploads, so a change to any of these has to be followed by refreshTiles().
 */
#include "ui/pages/teacher_home_page.h"

#include "common/async.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/client/marketplace_api_service.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/sync/teacher_course_admin.h"
#include "services/sync/teacher_marketplace_upload_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/course_tile_actions.h"
#include "ui/pages/course_upload_flow.h"
#include "ui/pages/course_version_page.h"
#include "ui/pages/marketplace_page.h"
#include "ui/pages/prompt_settings_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_sessions_page.h"
#include "ui/pages/subject_admin_page.h"
#include "ui/pages/teacher_enrollment_requests_page.h"
#include "ui/pages/teacher_study_mode_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_bar_icons.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"
#include "ui/widgets/persistent_message_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

namespace corvida {

namespace {

// A row that reacts to a click anywhere outside its own buttons.
class RowButton : public QWidget {
public:
    // May stay empty: a release then does nothing, because the handler tests it before calling.
    std::function<void()> onClick;

protected:
    // Accepting the left press makes this row the receiver of the matching release. Other buttons
    // are left unaccepted and travel on to the parent.
    void mousePressEvent(QMouseEvent *event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The release must still lie inside the row, so pressing, dragging off and letting go
        // cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) {
            onClick();
        }
    }
};

// Plain text keeps Qt from reading markup in names that come from data: a user called "<b>x</b>"
// is shown with those characters, not in bold.
QLabel *unwrappedLabel(const QString &objectName)
{
    auto *label = new QLabel();
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// A heading over a list that shows its empty text while it has no rows.
// The list is as tall as its rows; the page scrolls when they do not fit.
struct TeacherHomePage::Section {
    QLabel *heading;
    QLabel *empty;
    QWidget *list;
    QVBoxLayout *rows;

    // The widgets are created without a parent; adding the finished layout to the body's layout
    // hands them to the page's widget tree.
    Section(const QString &name, QVBoxLayout *body)
        : heading(unwrappedLabel(name + QStringLiteral("_heading")))
        , empty(unwrappedLabel(name + QStringLiteral("_empty")))
        , list(new QWidget())
        , rows(new QVBoxLayout(list))
    {
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(6);
        // This stretch is the last layout item from the start. clearRows() and the index-based
        // inserts rely on it being there and staying last.
        rows->addStretch(1);
        list->setObjectName(name + QStringLiteral("_list"));
        // Matches the state before any data has arrived: the empty text is visible and the list is
        // not.
        list->hide();
        auto *area = new QVBoxLayout();
        area->setSpacing(4);
        area->addWidget(heading);
        area->addWidget(empty);
        area->addWidget(list);
        body->addLayout(area);
    }

    // Drops every row but the closing stretch.
    void clearRows()
    {
        // The stretch counts as one item, so three rows give a count of 4; three passes take index
        // 0 each time and stop at 1.
        while (rows->count() > 1) {
            QLayoutItem *item = rows->takeAt(0);
            if (QWidget *widget = item->widget()) {
                // Deletion is deferred because a row may be removed while one of its own click
                // handlers is still on the stack.
                widget->deleteLater();
            }
            // takeAt() gives up ownership of the layout item, and deleting the item does not
            // delete its widget, so both need their own release.
            delete item;
        }
    }

    // Shows exactly one of the two, so the empty text and the rows are not on screen together.
    void showRows(bool any)
    {
        empty->setVisible(!any);
        list->setVisible(any);
    }
};

TeacherHomePage::TeacherHomePage(AppContext &context, HomeSyncOperations sync, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_sync(std::move(sync))
    , m_bar(new AppBar())
    , m_marketplaceButton(appBarIconButton(QStringLiteral("marketplace_button"), AppIcon::Store))
    , m_settingsButton(appBarIconButton(QStringLiteral("settings_button"), AppIcon::Settings))
    , m_logoutButton(appBarIconButton(QStringLiteral("logout_button"), AppIcon::Logout))
    , m_card(new PersistentMessageCard(PersistentMessageCard::Look::ErrorOutlineWithCopy))
    , m_buttons(new FlowLayout())
    , m_loadCourseButton(new QPushButton())
    , m_requestsButton(new QPushButton())
    , m_promptsButton(new QPushButton())
{
    setObjectName(QStringLiteral("TeacherHomePage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(m_marketplaceButton, &QToolButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new MarketplacePage(*m_context)); });
    connect(m_settingsButton, &QToolButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new SettingsPage(*m_context)); });
    m_logoutButton->setAccessibleName(QStringLiteral("Logout"));
    connect(m_logoutButton, &QToolButton::clicked, this,
            [this] { runDetached(AppQuitFlow::logout(this, m_context), QStringLiteral("Logout")); });
    m_bar->setActions(
        buildAppBarActionsWithClose(this, m_context, {m_marketplaceButton, m_settingsButton, m_logoutButton}));
    layout->addWidget(m_bar);

    auto *body = new QVBoxLayout();
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(12);
    body->addWidget(m_card);
    m_loadCourseButton->setObjectName(QStringLiteral("create_course_button"));
    m_buttons->addWidget(m_loadCourseButton);
    m_requestsButton->setObjectName(QStringLiteral("enrollment_requests_button"));
    m_buttons->addWidget(m_requestsButton);
    m_promptsButton->setObjectName(QStringLiteral("prompt_settings_button"));
    m_buttons->addWidget(m_promptsButton);
    connect(m_promptsButton, &QPushButton::clicked, this, [this] {
        const std::optional<User> user = currentUser();
        if (m_context && user) {
            PageNavigator::pushFrom(this, new PromptSettingsPage(*m_context, user->id));
        }
    });
    connect(m_requestsButton, &QPushButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new TeacherEnrollmentRequestsPage(*m_context)); });
    // English only, in either UI language.
    auto *subjectAdmin = new QPushButton(QStringLiteral("Subject Admin"));
    subjectAdmin->setObjectName(QStringLiteral("subject_admin_button"));
    m_buttons->addWidget(subjectAdmin);
    connect(subjectAdmin, &QPushButton::clicked, this, [this] {
        if (m_context) {
            PageNavigator::pushFrom(this, new SubjectAdminPage(*m_context));
        }
    });
    auto *studyModeButton = new QPushButton(QStringLiteral("Student Study Mode"));
    studyModeButton->setObjectName(QStringLiteral("student_study_mode_button"));
    connect(studyModeButton, &QPushButton::clicked, this, [this] {
        if (m_context) {
            // Each click makes a new service over the shared secure storage, so this button does
            // not depend on m_marketplaceApi, which is set only in initialise().
            PageNavigator::pushFrom(this, new TeacherStudyModePage(*m_context, std::make_shared<MarketplaceApiService>(
                                              m_context->services()->secureStorage)));
        }
    });
    // English only, after "Subject Admin".
    m_buttons->addWidget(studyModeButton);
    body->addLayout(m_buttons);
    // No id is passed here, unlike the reload action of a course tile, which passes the id of its
    // course.
    connect(m_loadCourseButton, &QPushButton::clicked, this, [this] { openCourseVersionPage(std::nullopt); });
    auto *sections = new QWidget();
    auto *lists = new QVBoxLayout(sections);
    lists->setContentsMargins(0, 0, 0, 0);
    lists->setSpacing(12);
    // The sections appear in the order they are constructed, since each constructor appends itself
    // to the same layout. The stretch added after them takes up spare height.
    m_students = std::make_unique<Section>(QStringLiteral("students"), lists);
    m_courses = std::make_unique<Section>(QStringLiteral("course_versions"), lists);
    m_trees = std::make_unique<Section>(QStringLiteral("course_student_trees"), lists);
    lists->addStretch(1);
    body->addWidget(verticalScrollArea(sections), 1);
    layout->addLayout(body, 1);

    HomeSyncCycle::Steps steps;
    // Not a coroutine itself: it picks an operation and returns that operation's task. The login
    // sync receives the progress callback; any other kind runs the timer sync, which takes none.
    steps.run = [this](HomeSyncCycle::RunKind kind, User user, SyncProgressCallback progress) -> QCoro::Task<void> {
        if (kind == HomeSyncCycle::RunKind::Login) {
            return callKeepingAlive(m_sync.runLoginSync, std::move(user), std::move(progress));
        }
        return callKeepingAlive(m_sync.runTimerSync, std::move(user));
    };
    // The flag decides whether an expired login is put on the card. Login and start ask for it;
    // the timer's refresh does not, so there such a failure is only logged.
    steps.refreshAfterLogin = [this](User) { return refreshMarketplaceState(true); };
    steps.refreshAfterTimer = [this](User) { return refreshMarketplaceState(false); };
    steps.afterStart = [this] { return refreshMarketplaceState(true); };
    m_cycle = new HomeSyncCycle(*m_context, this, m_card, std::move(steps));
    // Has to come after the sections are built, because it writes their headings and empty texts.
    retranslate();
}

// Defined here because the section pointers are unique_ptrs, and destroying them needs the
// complete Section type, which this file defines.
TeacherHomePage::~TeacherHomePage() = default;

bool TeacherHomePage::event(QEvent *event)
{
    // Qt sends a show event each time the page becomes visible again; the flag limits the set-up
    // to the first one, so the streams are not started twice.
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    // Both events still go to QWidget, which does its own handling of them.
    return QWidget::event(event);
}

void TeacherHomePage::initialise()
{
    m_initialised = true;
    // Must be set before the collaborators below are filled in, since they copy this shared
    // pointer. refreshMarketplaceState() does nothing while it is null.
    m_marketplaceApi = std::make_shared<MarketplaceApiService>(m_context->services()->secureStorage);
    CourseUploadFlow::Collaborators upload;
    upload.page = this;
    upload.services = m_context->services();
    upload.api = m_marketplaceApi;
    // The upload flow works on the page's own set by pointer, the same one tileFlags() reads, so
    // the redraw callback is enough to show a change in it.
    upload.uploading = &m_uploading;
    upload.redraw = [this] { refreshTiles(); };
    upload.findRemoteCourse = [this](const QString &subject) { return findRemoteCourse(subject); };
    upload.card = m_card;
    upload.refreshMarketplaceState = [this](bool surfaceAuthErrors) { return refreshMarketplaceState(surfaceAuthErrors); };
    m_uploadFlow = new CourseUploadFlow(std::move(upload));
    CourseTileActions::Collaborators actions;
    actions.page = this;
    actions.app = m_context;
    actions.admin = std::make_shared<TeacherCourseAdmin>(m_context->database(), m_marketplaceApi,
                                                         m_context->services()->sessionSyncService);
    actions.api = m_marketplaceApi;
    // Reads the labels when called, so the actions get the list from the latest refresh and not
    // the empty one that exists at this point.
    actions.subjectLabels = [this] { return m_subjectLabels; };
    actions.findRemoteCourse = [this](const QString &subject) { return findRemoteCourse(subject); };
    actions.refreshMarketplaceState = [this](bool surfaceAuthErrors) { return refreshMarketplaceState(surfaceAuthErrors); };
    actions.setMessage = [this](const QString &text, bool isError) { m_cycle->setPersistentMessage(text, isError); };
    actions.courseDeleted = [this] { showCourseDeletedNotice(); };
    m_tileActions = new CourseTileActions(std::move(actions));
    // Sets the title again from the user signed in at first show, who need not be the one known at
    // construction.
    retranslate();
    const std::optional<User> user = currentUser();
    // The streams are opened for a user id, so without a user none of them starts and the three
    // lists stay on their empty texts.
    if (!user) {
        return;
    }
    AppDatabase &database = m_context->database();
    // Each list keeps what it showed when its stream fails.
    m_studentStream = database.watchStudents(user->id);
    m_studentStream->listen(
        this, [this](const std::vector<User> &students) { showStudents(students); },
        [](const std::exception_ptr &error) { logSilencedPageFailure(QStringLiteral("Watching students"), error); });
    m_courseStream = database.watchCourseVersions(user->id);
    m_courseStream->listen(
        this, [this](const std::vector<CourseVersion> &courses) { showCourses(courses); },
        [](const std::exception_ptr &error) {
            logSilencedPageFailure(QStringLiteral("Watching course versions"), error);
        });
    m_treeStream = database.watchCourseStudentTrees(user->id);
    m_treeStream->listen(
        this, [this](const std::vector<CourseStudentTreeInfo> &rows) { showTrees(rows); },
        [](const std::exception_ptr &error) {
            logSilencedPageFailure(QStringLiteral("Watching course students"), error);
        });
}

// The displayed text is kept in m_deletedNotice as well, because comparing it with the card is how
// later code tells whether the notice is still the message shown.
void TeacherHomePage::showCourseDeletedNotice()
{
    m_deletedNotice = tr("Course deleted.");
    m_cycle->setPersistentMessage(*m_deletedNotice, false);
    m_deletedNoticeTimer = m_context->timers().start(kDeletedNoticeLifetime, false,
                                                     [self = QPointer<TeacherHomePage>(this)] {
                                                         if (self) {
                                                             self->dropCourseDeletedNotice();
                                                         }
                                                     });
}

void TeacherHomePage::dropCourseDeletedNotice()
{
    // Clears the card only if it still shows this notice. If, say, a failed pull has put its own
    // text there meanwhile, that message stays and just the notice's bookkeeping is dropped.
    if (m_deletedNotice && m_card->message() == *m_deletedNotice) {
        m_card->clear();
    }
    m_deletedNotice.reset();
    m_deletedNoticeTimer.reset();
}

void TeacherHomePage::retranslate()
{
    // A notice on display is replaced by its translation, and the remembered text changes with it;
    // otherwise the timer's comparison would fail and the notice would stay. If another message
    // has taken the card, the notice is forgotten instead.
    if (m_deletedNotice) {
        if (m_card->message() == *m_deletedNotice) {
            m_deletedNotice = tr("Course deleted.");
            m_cycle->setPersistentMessage(*m_deletedNotice, false);
        } else {
            dropCourseDeletedNotice();
        }
    }
    const std::optional<User> user = currentUser();
    // With nobody signed in the title is just the translated prefix.
    m_bar->setTitle(tr("Teacher: ") + (user ? user->username : QString()));
    m_marketplaceButton->setToolTip(tr("Marketplace"));
    m_settingsButton->setToolTip(tr("Settings"));
    m_loadCourseButton->setText(tr("Load Course"));
    m_requestsButton->setText(tr("Enrollment Requests"));
    m_promptsButton->setText(tr("Prompts"));
    m_students->heading->setText(tr("Students"));
    m_students->empty->setText(tr("No students yet."));
    m_courses->heading->setText(tr("Course Versions"));
    m_courses->empty->setText(tr("No courses yet."));
    m_trees->heading->setText(QStringLiteral("Course / Student / Tree"));
    m_trees->empty->setText(QStringLiteral("No rows yet."));
    // Rows already built must be updated in place, as the streams do not deliver again on a
    // language change. This sets the text of every push button in the list, so a second kind of
    // push button in these rows would be renamed too.
    for (QPushButton *tree : m_trees->list->findChildren<QPushButton *>()) {
        tree->setText(tr("Tree"));
    }
    // Looks the buttons up by object name, so the name given in showStudents() has to stay the
    // same as this one.
    for (QToolButton *history : m_students->list->findChildren<QToolButton *>(QStringLiteral("student_sessions_button"))) {
        history->setToolTip(tr("Student sessions"));
    }
}

// Gives no value when there is no context, no auth controller, or nobody signed in. Callers treat
// the three cases alike and do nothing.
std::optional<User> TeacherHomePage::currentUser() const
{
    return m_context && m_context->auth ? m_context->auth->currentUser() : std::nullopt;
}

void TeacherHomePage::openCourseVersionPage(std::optional<qint64> courseVersionId)
{
    const std::optional<User> user = currentUser();
    if (!user) {
        return;
    }
    PageNavigator::pushFrom(this, new CourseVersionPage(*m_context, user->id, courseVersionId));
}

// Rebuilds all rows on each delivery from the stream. Rows hold no state of their own, so nothing
// is lost by it.
void TeacherHomePage::showStudents(const std::vector<User> &students)
{
    m_students->clearRows();
    int index = 0;
    for (const User &student : students) {
        auto *row = new QWidget();
        row->setObjectName(QStringLiteral("student_row_%1").arg(student.id));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        QLabel *name = unwrappedLabel(QStringLiteral("student_name"));
        name->setText(student.username);
        line->addWidget(name, 1);
        auto *history = new QToolButton();
        history->setObjectName(QStringLiteral("student_sessions_button"));
        history->setIcon(appIcon(AppIcon::History, themeColors().onSurfaceVariant));
        history->setAutoRaise(true);
        history->setToolTip(tr("Student sessions"));
        // Captures a copy of the student: the row outlives the vector passed to this call. No
        // course version is given here, while a click on a tree row passes one.
        connect(history, &QToolButton::clicked, this, [this, student] { openStudentSessions(student, std::nullopt); });
        line->addWidget(history);
        // Inserting at a rising index keeps the stream's order and pushes the stretch down: two
        // students land at 0 and 1, the stretch at 2.
        m_students->rows->insertWidget(index++, row);
    }
    m_students->showRows(!students.empty());
}

void TeacherHomePage::openStudentSessions(const User &student, std::optional<qint64> courseVersionId)
{
    if (m_context) {
        PageNavigator::pushFrom(this, new StudentSessionsPage(*m_context, student, courseVersionId));
    }
}

// A tree row knows just the ids, so the full user record is read from the database at click time.
// If the student no longer exists there, the click has no effect.
QCoro::Task<void> TeacherHomePage::openAssignedStudentSessions(qint64 studentId, qint64 courseVersionId)
{
    if (!m_context) {
        co_return;
    }
    const std::optional<User> student = m_context->database().getUserById(studentId);
    // The page must still be the one shown, so that a sessions page is not pushed on top of
    // something else.
    if (student && PageNavigator::isShown(this)) {
        openStudentSessions(*student, courseVersionId);
    }
}

void TeacherHomePage::showTrees(const std::vector<CourseStudentTreeInfo> &rows)
{
    m_trees->clearRows();
    int index = 0;
    for (const CourseStudentTreeInfo &info : rows) {
        auto *row = new RowButton();
        row->setObjectName(QStringLiteral("course_student_row_%1_%2").arg(info.courseVersionId).arg(info.studentId));
        // Copies both ids, because info refers into a vector that the row outlives. The QPointer
        // covers a page that is destroyed before the click.
        row->onClick = [self = QPointer<TeacherHomePage>(this), courseVersionId = info.courseVersionId,
                        studentId = info.studentId] {
            if (self) {
                startPageTask(self, self->openAssignedStudentSessions(studentId, courseVersionId),
                              QStringLiteral("Opening a student's sessions"));
            }
        };
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        // A plain-text label does not take mouse presses, so a click on the text reaches the row
        // and opens the sessions. The Tree button handles its own clicks, which therefore open
        // just the skill tree.
        QLabel *text = unwrappedLabel(QStringLiteral("course_student_text"));
        text->setText(enrollmentsync::stripVersionSuffix(info.courseSubject) + QStringLiteral(" / ") +
                      info.studentUsername);
        line->addWidget(text, 1);
        auto *tree = new QPushButton(tr("Tree"));
        tree->setObjectName(QStringLiteral("course_student_tree_button"));
        tree->setFlat(true);
        line->addWidget(tree);
        connect(tree, &QPushButton::clicked, this, [this, courseVersionId = info.courseVersionId,
                                                    studentId = info.studentId] {
            PageNavigator::pushFrom(this, new SkillTreePage(*m_context, courseVersionId, true, studentId));
        });
        m_trees->rows->insertWidget(index++, row);
    }
    m_trees->showRows(!rows.empty());
}

// Reuses tiles by course id instead of rebuilding them, so a tile that stays keeps its widget.
// With tiles 1, 2, 3 shown and courses 3, 4, 1 arriving, 3 and 1 are updated, 4 is created, 2 is
// removed, and the order becomes 3, 4, 1.
void TeacherHomePage::showCourses(const std::vector<CourseVersion> &courses)
{
    std::map<qint64, CourseTile *> existing;
    for (CourseTile *tile : m_tiles) {
        existing[tile->course().id] = tile;
    }
    std::vector<CourseTile *> kept;
    for (const CourseVersion &course : courses) {
        CourseTile *tile = nullptr;
        if (auto found = existing.find(course.id); found != existing.end()) {
            tile = found->second;
            // Taking the tile out of the map marks it as used; what is left after the loop has no
            // course any more.
            existing.erase(found);
            tile->update(course, tileFlags(course));
        } else {
            tile = new CourseTile(course, tileFlags(course), m_courses->list);
        }
        kept.push_back(tile);
    }
    for (auto &[id, tile] : existing) {
        // Removed from the layout at once, because deleteLater() destroys the tile only later and
        // it would still hold a position until then.
        m_courses->rows->removeWidget(tile);
        tile->deleteLater();
    }
    // Replaces the old list before the event loop destroys the dropped tiles, so m_tiles keeps no
    // pointer to them.
    m_tiles = std::move(kept);
    // The tiles in the order of the stream, the stretch last.
    for (CourseTile *tile : m_tiles) {
        // For a tile created above, which is not in the layout yet, this does nothing. Afterwards
        // just the stretch is left, so the indexes below start from a known state.
        m_courses->rows->removeWidget(tile);
    }
    for (int index = 0; index < static_cast<int>(m_tiles.size()); ++index) {
        m_courses->rows->insertWidget(index, m_tiles[static_cast<std::size_t>(index)]);
    }
    m_courses->showRows(!m_tiles.empty());
}

// Takes a snapshot of the page's state for one course, so it has to be built again after a change.
// The callbacks carry their own copy of the course or its id and a guarded page pointer, as a tile
// may call them much later.
CourseTile::Flags TeacherHomePage::tileFlags(const CourseVersion &course)
{
    CourseTile::Flags flags;
    flags.remoteCourse = findRemoteCourse(course.subject);
    flags.pulling = m_pulling.contains(course.id);
    flags.uploading = m_uploading.contains(course.id);
    flags.onReload = [self = QPointer<TeacherHomePage>(this), id = course.id] {
        if (self) {
            self->openCourseVersionPage(id);
        }
    };
    flags.onSubjectLabels = [self = QPointer<TeacherHomePage>(this), course] {
        // The tile actions exist only after initialise(), hence the second test.
        if (self && self->m_tileActions) {
            self->m_tileActions->start(self->m_tileActions->editCourseSubjectLabels(course),
                                       QStringLiteral("Subject labels"));
        }
    };
    flags.onBundleVersions = [self = QPointer<TeacherHomePage>(this), course] {
        if (self && self->m_tileActions) {
            self->m_tileActions->start(self->m_tileActions->openBundleVersionsPage(course),
                                       QStringLiteral("Bundle versions"));
        }
    };
    flags.onDelete = [self = QPointer<TeacherHomePage>(this), course] {
        if (!self || !self->m_tileActions) {
            return;
        }
        // The tile is looked up at click time, since the callback has the course but not its
        // widget. The pointer stays null if no tile shows the course, and becomes null if the tile
        // is destroyed while the confirmation is pending.
        QPointer<QWidget> tile;
        for (CourseTile *shown : self->m_tiles) {
            if (shown->course().id == course.id) {
                tile = shown;
            }
        }
        self->m_tileActions->start(self->m_tileActions->confirmDeleteCourse(tile, course),
                                   QStringLiteral("Course deletion"));
    };
    flags.onPull = [self = QPointer<TeacherHomePage>(this), course] {
        if (!self) {
            return;
        }
        const std::optional<User> user = self->currentUser();
        if (user) {
            startPageTask(self, self->pullLatestServerBundle(*user, course), QStringLiteral("Pull latest server bundle"));
        }
    };
    // onUpload is set only when the upload flow exists and the course has a source path. A path of
    // spaces trims to empty and counts as none.
    if (m_uploadFlow && !course.sourcePath.value_or(QString()).trimmed().isEmpty()) {
        flags.onUpload = [self = QPointer<TeacherHomePage>(this), course] {
            const std::optional<User> user = self ? self->currentUser() : std::nullopt;
            if (user) {
                startPageTask(self, self->m_uploadFlow->uploadCourseToMarketplace(*user, course),
                              QStringLiteral("Course upload"));
            }
        };
    }
    return flags;
}

// Keeps each tile's course and recomputes its flags. Call it after changing m_pulling, m_uploading
// or m_serverCourses, which the tiles do not watch themselves.
void TeacherHomePage::refreshTiles()
{
    for (CourseTile *tile : m_tiles) {
        tile->update(tile->course(), tileFlags(tile->course()));
    }
}

QString TeacherHomePage::courseNameKey(const QString &subject)
{
    // The namespace is needed: an unqualified call would find this member first and recurse
    // without end.
    return corvida::courseNameKey(subject);
}

// Compares name keys, not raw subjects, and the first match wins. It returns a copy, so the result
// stays valid when a refresh replaces m_serverCourses.
std::optional<TeacherCourseSummary> TeacherHomePage::findRemoteCourse(const QString &subject) const
{
    const QString key = courseNameKey(subject);
    for (const TeacherCourseSummary &course : m_serverCourses) {
        if (courseNameKey(course.subject) == key) {
            return course;
        }
    }
    return std::nullopt;
}

bool TeacherHomePage::isAuthFailure(const MarketplaceApiException &error)
{
    const std::optional<int> status = error.statusCode();
    // An empty status equals neither number. That case, and any other status such as 500, falls
    // through to the message text.
    if (status == 401 || status == 403) {
        return true;
    }
    // Lowercased first, so "Unauthorized" and "UNAUTHORIZED" match as well.
    const QString message = error.message().toLower();
    return message.contains(QLatin1String("missing auth token")) || message.contains(QLatin1String("unauthorized"));
}

// Fetches both server lists before storing either, so if the second call fails the page keeps the
// old courses together with the old labels. Failures are logged and not passed on to the awaiting
// caller.
QCoro::Task<void> TeacherHomePage::refreshMarketplaceState(bool surfaceAuthErrors)
{
    QPointer<TeacherHomePage> self(this);
    // A local shared pointer keeps the service alive through both awaits, even if the page is
    // destroyed in between.
    std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    if (!api) {
        co_return;
    }
    try {
        QCoro::Task<std::vector<TeacherCourseSummary>> listing = api->listTeacherCourses();
        std::vector<TeacherCourseSummary> courses = co_await std::move(listing);
        QCoro::Task<std::vector<SubjectLabelSummary>> labelling = api->listSubjectLabels();
        std::vector<SubjectLabelSummary> labels = co_await std::move(labelling);
        // The page may have been deleted during either await, so no member may be touched before
        // this test.
        if (!self) {
            co_return;
        }
        m_serverCourses = std::move(courses);
        m_subjectLabels = std::move(labels);
        if (m_uploadFlow) {
            // The upload flow gets the new list before the tiles are redrawn, so anything it
            // changes in the shared uploading set shows in the same redraw.
            m_uploadFlow->serverCoursesRefreshed(m_serverCourses);
        }
        refreshTiles();
    } catch (const MarketplaceApiException &error) {
        qCWarning(lcPages).noquote() << "Refreshing the marketplace state failed:" << pageErrorText(error);
        // The page pointer is tested first, because the exception can arrive after the page is
        // gone. Logging above needs no page.
        if (self && surfaceAuthErrors && isAuthFailure(error)) {
            m_cycle->setPersistentMessage(
                QStringLiteral("Server login expired. Log out and sign in again to resume sync."));
        }
    } catch (...) {
        // Swallowing the rest means a pull that succeeded is still reported as a success when the
        // refresh after it fails.
        qCWarning(lcPages).noquote() << "Refreshing the marketplace state failed:"
                                     << pageErrorText(std::current_exception());
    }
}

// User and course are taken by value, so the coroutine has its own copies while suspended,
// whatever happens to the tile that started it.
QCoro::Task<void> TeacherHomePage::pullLatestServerBundle(User user, CourseVersion course)
{
    QPointer<TeacherHomePage> self(this);
    // A second pull of the same course ends here while the first is running; other courses can be
    // pulled at the same time.
    if (m_pulling.contains(course.id) || !m_context) {
        co_return;
    }
    // Marked before the first await and redrawn at once, so the tile shows the pull from the start
    // and the test above sees it.
    m_pulling.insert(course.id);
    refreshTiles();
    // Holding the services here keeps the sync service available until the pull finishes, even
    // without the page.
    std::shared_ptr<AppServices> services = m_context->services();
    try {
        if (!services->enrollmentSyncService) {
            // Thrown inside the try block, so a missing service reaches the user through the same
            // failure message as a failed pull.
            throw StateError(QStringLiteral("The course sync is not available."));
        }
        QCoro::Task<CourseVersion> pulling = services->enrollmentSyncService->pullLatestTeacherCourse(course, user);
        const CourseVersion pulled = co_await std::move(pulling);
        if (self) {
            QCoro::Task<void> refresh = refreshMarketplaceState(true);
            co_await std::move(refresh);
        }
        // Tested again because the refresh is a further await during which the page can disappear.
        if (self) {
            m_cycle->setPersistentMessage(QStringLiteral("Pulled latest server bundle for ") + quoted(pulled.subject) +
                                              QStringLiteral(". Local course content and synced prompt metadata now "
                                                             "match the server."),
                                          false);
        }
    } catch (...) {
        // The text is made before the page is tested, as the log line is written either way.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Pulling the latest server bundle failed:" << text;
        if (self) {
            m_cycle->setPersistentMessage(QStringLiteral("Failed to pull latest server bundle for ") +
                                          quoted(course.subject) + QStringLiteral(": ") + text);
        }
    }
    // Reached after success and failure alike, since the handler above does not rethrow. Without
    // it the course would stay marked as pulling and later pulls would return at the first test.
    if (self) {
        m_pulling.remove(course.id);
        refreshTiles();
    }
}

} // namespace corvida
