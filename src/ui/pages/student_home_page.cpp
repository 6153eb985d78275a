/*
 * Shows a signed-in student's assigned courses as tiles, keeps the device in step with the server,
 * and offers quit requests and the two full copies. The constructor builds the widgets and the
 * sync cycle; the first show sets up the API client and starts watching the database for courses.
 * Course rows come from that watch, while their quit state comes from maps that an enrollment
 * refresh replaces after syncs, copies and quit requests. Both meet in refreshRows. Work that
 * waits on the server or a dialog runs as coroutines that check a QPointer after waiting, because
 * the page may be gone by then.
 */
#include "ui/pages/student_home_page.h"

#include "common/async.h"
#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/device_identity_service.h"
#include "services/sync/sync_failure.h"
#include "state/auth_controller.h"
#include "state/study_mode_controller.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/course_removal_notice.h"
#include "ui/pages/marketplace_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_bar_icons.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"
#include "ui/widgets/persistent_message_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// Gate for the server calls about a student. A missing remote id becomes 0 and fails the test just
// as a stored 0 does, so an account known only to this device sends nothing.
bool isSyncedStudent(const std::optional<User> &user)
{
    return user && user->role == QLatin1String("student") && user->remoteUserId.value_or(0) > 0;
}

// The refresh step after a good timer run: the heartbeat, whose failure
// fails the run, then the enrollment state, which reports its own.
QCoro::Task<void> heartbeatThenEnrollments(QPointer<StudentHomePage> page, User user)
{
    // The page is passed as a QPointer because this is a free coroutine: nothing else would tell
    // it that the page was destroyed before it started or while the heartbeat was out.
    if (!page) {
        co_return;
    }
    // Nothing is caught here. An exception from the heartbeat leaves the coroutine at the
    // co_await, so the enrollment refresh below is skipped.
    QCoro::Task<void> heartbeat = page->syncRemoteStudyMode(user);
    co_await std::move(heartbeat);
    if (!page) {
        co_return;
    }
    QCoro::Task<void> refresh = page->refreshRemoteEnrollmentState();
    co_await std::move(refresh);
}

// A failed step of the coordinator already reads "<step> failed: ...";
// anything else (the heartbeat, an unreachable server) is the run's own.
QString syncRunFailureText(std::exception_ptr error)
{
    // std::rethrow_exception must not be given a null pointer, so an absent error is turned into
    // text before the try block.
    if (!error) {
        return describeSyncFailure(error, QStringLiteral("Sync")).userText;
    }
    try {
        std::rethrow_exception(error);
    } catch (const HomeSyncException &failed) {
        // Taken unchanged; passing it through describeSyncFailure as well would put a second
        // "Sync" description around a text that already names its step.
        return failed.userText();
    } catch (...) {
        return describeSyncFailure(std::current_exception(), QStringLiteral("Sync")).userText;
    }
}

} // namespace

// One of the two copy operations.
struct StudentHomePage::CopyFlow {
    DialogName dialog;
    // Used only in the log line of a failed copy; the user sees failurePrefix instead.
    QString what;
    QString title;
    QString text;
    QString confirmText;
    QString successText;
    // The error text is appended to this directly, so the prefix has to end with its own colon and
    // space.
    QString failurePrefix;
    // May be empty when the page was given no such operation; runCopy then returns before it asks
    // anything.
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> operation;
};

// Builds the page without reading the course list or calling the server; that waits for the first
// show. Members are initialised in the order the class declares them, so m_list has to be declared
// ahead of m_rows, which is laid out on it.
StudentHomePage::StudentHomePage(AppContext &context, HomeSyncOperations sync, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_sync(std::move(sync))
    , m_bar(new AppBar())
    , m_marketplaceButton(appBarIconButton(QStringLiteral("marketplace_button"), AppIcon::Store))
    , m_settingsButton(appBarIconButton(QStringLiteral("settings_button"), AppIcon::Settings))
    , m_logoutButton(appBarIconButton(QStringLiteral("logout_button"), AppIcon::Logout))
    , m_card(new PersistentMessageCard())
    , m_serverCopyButton(new QPushButton())
    , m_deviceCopyButton(new QPushButton())
    , m_empty(new QLabel())
    , m_list(new QWidget())
    , m_rows(new QVBoxLayout(m_list))
{
    setObjectName(QStringLiteral("StudentHomePage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(m_marketplaceButton, &QToolButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new MarketplacePage(*m_context)); });
    connect(m_settingsButton, &QToolButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new SettingsPage(*m_context)); });
    m_logoutButton->setToolTip(QStringLiteral("Logout"));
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
    auto *copies = new QHBoxLayout();
    m_serverCopyButton->setObjectName(QStringLiteral("take_server_copy_button"));
    m_serverCopyButton->setIcon(appIcon(AppIcon::CloudDownload, themeColors().onSurface));
    m_deviceCopyButton->setObjectName(QStringLiteral("take_this_device_copy_button"));
    m_deviceCopyButton->setIcon(appIcon(AppIcon::CloudUpload, themeColors().onSurface));
    copies->addWidget(m_serverCopyButton);
    copies->addWidget(m_deviceCopyButton);
    copies->addStretch(1);
    body->addLayout(copies);

    m_empty->setObjectName(QStringLiteral("no_assigned_courses"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setTextFormat(Qt::PlainText);
    body->addWidget(m_empty, 1);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    // The stretch is the layout's first item. showCourses inserts tiles at 0, 1, 2 and so on,
    // which keeps the stretch behind them and the rows at the top.
    m_rows->addStretch(1);
    auto *scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("course_list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(m_list);
    body->addWidget(scroll, 1);
    // The list area and the "No assigned courses." label share the same place in the layout. The
    // list starts hidden, and showCourses then shows exactly one of the two.
    scroll->hide();
    m_listArea = scroll;
    layout->addLayout(body, 1);

    HomeSyncCycle::Steps steps;
    // This lambda is not a coroutine itself: it picks the operation and hands back its task. Only
    // the login run is given the progress callback; a timer run drops it.
    steps.run = [this](HomeSyncCycle::RunKind kind, User user, SyncProgressCallback progress) -> QCoro::Task<void> {
        if (kind == HomeSyncCycle::RunKind::Login) {
            return callKeepingAlive(m_sync.runLoginSync, std::move(user), std::move(progress));
        }
        return callKeepingAlive(m_sync.runTimerSync, std::move(user));
    };
    // The two refresh steps differ in how they fail. After a login the page catches a heartbeat
    // failure and shows its own message; after a timer run the failure travels out to the cycle.
    steps.refreshAfterLogin = [this](User user) { return refreshLoginUiState(std::move(user)); };
    steps.describeFailure = syncRunFailureText;
    steps.refreshAfterTimer = [this](User user) {
        return heartbeatThenEnrollments(QPointer<StudentHomePage>(this), std::move(user));
    };
    m_cycle = new HomeSyncCycle(*m_context, this, m_card, std::move(steps));
    // The copy buttons follow the cycle's busy state, so a login or timer run and a copy started
    // from this page both disable them.
    connect(m_cycle, &HomeSyncCycle::busyChanged, this, &StudentHomePage::updateCopyButtons);

    connect(m_serverCopyButton, &QPushButton::clicked, this,
            [this] { startTask(takeServerCopy(), QStringLiteral("Take server copy")); });
    connect(m_deviceCopyButton, &QPushButton::clicked, this,
            [this] { startTask(takeThisDeviceCopy(), QStringLiteral("Take this device copy")); });
    retranslate();
    // Reads m_cycle, so it can only run once the cycle has been created above.
    updateCopyButtons();
}

StudentHomePage::~StudentHomePage() = default;

bool StudentHomePage::event(QEvent *event)
{
    // A widget gets a Show event each time it is shown again; the flag limits the set-up to the
    // first. The event still goes on to QWidget in either case.
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void StudentHomePage::initialise()
{
    // Set before the user check below, so a first show with nobody signed in counts as the set-up
    // too.
    m_initialised = true;
    // The heartbeat, the enrollment refresh and the quit request all call through this pointer, so
    // it has to be set before any of them runs.
    m_marketplaceApi = std::make_shared<MarketplaceApiService>(m_context->services()->secureStorage);
    updateCopyButtons();
    retranslate();
    const std::optional<User> user = currentUser();
    if (!user) {
        return;
    }
    if (const std::shared_ptr<StudentCourseRemovals> removals = m_context->services()->courseRemovals) {
        // Queued: the removal is told from inside the sync's own write.
        connect(removals.get(), &StudentCourseRemovals::removed, this,
                [this](const StudentCourseRemoval &removal) {
                    QMetaObject::invokeMethod(
                        this, [this, removal] { showCourseRemoval(removal); }, Qt::QueuedConnection);
                });
    }
    // The watch is tied to the id of the user signed in at the first show. Each new result goes to
    // showCourses, which reuses the tiles already there.
    m_courses = m_context->database().watchAssignedCourses(user->id);
    m_courses->listen(
        this, [this](const std::vector<CourseVersion> &courses) { showCourses(courses); },
        [](const std::exception_ptr &error) {
            // The list keeps what it showed.
            logSilencedPageFailure(QStringLiteral("Watching assigned courses"), error);
        });
}

void StudentHomePage::retranslate()
{
    const std::optional<User> user = currentUser();
    m_bar->setTitle(tr("Student: ") + (user ? user->username : QString()));
    m_marketplaceButton->setToolTip(tr("Marketplace"));
    m_settingsButton->setToolTip(tr("Settings"));
    m_empty->setText(tr("No assigned courses."));
    m_serverCopyButton->setText(tr("Take Server Copy"));
    m_deviceCopyButton->setText(tr("Take This Device Copy"));
    // The removal text is built from translated pieces at the time it is told, so it is built
    // again in the new language, but only while the card still shows it. Any other message on the
    // card is left as it is.
    if (tellsRemovals()) {
        tellRemovals();
    }
}

std::optional<User> StudentHomePage::currentUser() const
{
    // Gives no user when the context has no auth controller, so callers need to test only the
    // optional.
    return m_context && m_context->auth ? m_context->auth->currentUser() : std::nullopt;
}

// Runs a coroutine started by a button or a tile and puts the failure text it is handed on the
// card. The callback holds a QPointer because the task may end after the page has been destroyed.
void StudentHomePage::startTask(QCoro::Task<void> task, const QString &what)
{
    startPageTask(this, std::move(task), what, [self = QPointer<StudentHomePage>(this)](const QString &text) {
        if (self) {
            self->m_cycle->setPersistentMessage(text);
        }
    });
}

void StudentHomePage::updateCopyButtons()
{
    const bool busy = m_cycle->busy();
    // A button needs both an idle cycle and an operation behind it; with an empty function it
    // stays disabled even when nothing is running.
    m_serverCopyButton->setEnabled(!busy && m_sync.takeServerCopy != nullptr);
    m_deviceCopyButton->setEnabled(!busy && m_sync.takeThisDeviceCopy != nullptr);
}

// Matches the new list against the present tiles by course id. With tiles for 4 and 7 and a new
// list of 7 and 9, tile 7 is updated and kept, 9 gets a new tile, and 4 is left over in the map
// and deleted.
void StudentHomePage::showCourses(const std::vector<CourseVersion> &courses)
{
    std::vector<CourseProgressTile *> kept;
    std::map<qint64, CourseProgressTile *> existing;
    for (CourseProgressTile *tile : m_tiles) {
        existing[tile->course().id] = tile;
    }
    const std::optional<User> user = currentUser();
    for (const CourseVersion &course : courses) {
        CourseProgressTile *tile = nullptr;
        if (auto found = existing.find(course.id); found != existing.end()) {
            tile = found->second;
            // Taking the match out of the map leaves only tiles whose course is gone, which is
            // what the deletion loop below relies on.
            existing.erase(found);
            // Empty flags are enough here, as refreshRows at the end sets the real ones for kept
            // and new tiles alike.
            tile->update(course, {});
        } else {
            tile = new CourseProgressTile(m_context->database(), course, user ? user->id : 0, {}, m_list);
        }
        kept.push_back(tile);
    }
    for (auto &[id, tile] : existing) {
        // Deletion waits for the event loop, so the tile is still in the layout for now. The
        // inserts below put the current rows ahead of it, and m_tiles no longer refers to it.
        tile->deleteLater();
    }
    m_tiles = std::move(kept);
    // The rows in the order of the query, the stretch last.
    for (CourseProgressTile *tile : m_tiles) {
        // Only takes the tile out of the layout; it remains a child of m_list. All tiles are taken
        // out first so that the insert positions below match the query's order even when courses
        // swapped places.
        m_rows->removeWidget(tile);
    }
    for (int index = 0; index < static_cast<int>(m_tiles.size()); ++index) {
        m_rows->insertWidget(index, m_tiles[static_cast<std::size_t>(index)]);
    }
    m_empty->setVisible(m_tiles.empty());
    m_listArea->setVisible(!m_tiles.empty());
    refreshRows();
}

// Works out each row's state from the maps of the last refresh. Tiles know local course ids while
// enrollments and quits use server ids, so m_courseLinks translates: if local course 5 links to
// 80, its quit is pending when m_pendingQuits holds 80. A course without a link shows no pending
// quit and offers no quit action. Call this after changing any of those maps or m_sending.
void StudentHomePage::refreshRows()
{
    for (CourseProgressTile *tile : m_tiles) {
        const CourseVersion &course = tile->course();
        std::optional<qint64> serverCourseId;
        if (auto link = m_courseLinks.find(course.id); link != m_courseLinks.end()) {
            serverCourseId = link->second;
        }
        CourseProgressTile::Flags flags;
        flags.quitPending = serverCourseId && m_pendingQuits.contains(*serverCourseId);
        if (serverCourseId && m_enrollments.contains(*serverCourseId)) {
            // The tile keeps this callback, so it holds its own copy of the course and a QPointer
            // to the page rather than references into this loop.
            flags.onQuit = [self = QPointer<StudentHomePage>(this), course] {
                if (self) {
                    self->startTask(self->requestQuitCourse(course), QStringLiteral("Quit request"));
                }
            };
        }
        // A path made only of spaces counts as no source.
        flags.hasSource = course.sourcePath && !course.sourcePath->trimmed().isEmpty();
        flags.sending = m_sending.contains(course.id);
        flags.onOpen = [self = QPointer<StudentHomePage>(this), id = course.id] {
            if (self) {
                // The false opens the student's own view of the course, not the teacher's.
                PageNavigator::pushFrom(self, new SkillTreePage(*self->m_context, id, false));
            }
        };
        tile->update(course, std::move(flags));
    }
}

void StudentHomePage::showCourseRemoval(const StudentCourseRemoval &removal)
{
    const std::optional<User> user = currentUser();
    // The signal is not filtered by student, and the call is queued, so the user is compared at
    // the moment of telling.
    if (!user || user->id != removal.studentId) {
        return;
    }
    // Several courses may go in one run; a card that still tells earlier
    // removals keeps them.
    if (!tellsRemovals()) {
        // The card shows something else by now, so the removals told before are finished and a new
        // list starts.
        m_removalsTold.clear();
    }
    m_removalsTold.push_back(removal);
    tellRemovals();
}

// Compares the card's text with the last notice, so any message that replaced it ends the telling
// without further bookkeeping. The empty test matters before the first removal, when an empty
// notice would equal an empty card.
bool StudentHomePage::tellsRemovals() const
{
    return !m_removalNotice.isEmpty() && m_card->message() == m_removalNotice;
}

void StudentHomePage::tellRemovals()
{
    QStringList lines;
    for (const StudentCourseRemoval &removal : m_removalsTold) {
        lines.append(courseRemovalText(removal));
    }
    // One line for each removal. The joined text is kept because tellsRemovals recognises the
    // notice by it.
    m_removalNotice = lines.join(QLatin1Char('\n'));
    m_cycle->setPersistentMessage(m_removalNotice, false);
}

// Runs the heartbeat and then the enrollment refresh after a login. A failed heartbeat ends both
// and is shown on the card instead of being thrown. Failed enrollment requests do not arrive here,
// as that refresh reports them itself.
QCoro::Task<void> StudentHomePage::refreshLoginUiState(User user)
{
    QPointer<StudentHomePage> self(this);
    try {
        QCoro::Task<void> heartbeat = syncRemoteStudyMode(user);
        co_await std::move(heartbeat);
        if (!self) {
            co_return;
        }
        QCoro::Task<void> refresh = refreshRemoteEnrollmentState();
        co_await std::move(refresh);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Refreshing student status failed:" << text;
        if (self) {
            self->m_cycle->setPersistentMessage(QStringLiteral("Failed to refresh student status: ") + text);
        }
    }
}

// Tells the server whether study mode is on for this device and applies the answer. Exceptions are
// left to the caller, since the login and timer refreshes treat them differently.
QCoro::Task<void> StudentHomePage::syncRemoteStudyMode(User user)
{
    QPointer<StudentHomePage> self(this);
    if (!isSyncedStudent(user) || !m_context) {
        co_return;
    }
    AppContext *context = m_context;
    const DeviceIdentitySnapshot device = context->services()->deviceIdentity->snapshot();
    // Held weakly because the controller may be destroyed during the request. Without a controller
    // the heartbeat still goes out with study mode off, and the answer is not applied.
    QPointer<StudyModeController> studyMode(context->studyMode);
    const bool enabled = studyMode && studyMode->enabled();
    // The local shared pointer keeps the service alive until the request ends, even if the page
    // and its own pointer are destroyed first.
    std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    QCoro::Task<StudentDeviceHeartbeatResponse> sent = api->heartbeatStudentDevice(enabled, device);
    const StudentDeviceHeartbeatResponse response = co_await std::move(sent);
    if (!self || !studyMode) {
        co_return;
    }
    QCoro::Task<void> applied = studyMode->applyHeartbeat(user, response);
    co_await std::move(applied);
}

QCoro::Task<void> StudentHomePage::refreshRemoteEnrollmentState()
{
    QPointer<StudentHomePage> self(this);
    const std::optional<User> user = currentUser();
    if (!isSyncedStudent(user)) {
        co_return;
    }
    std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    // Numbers the refreshes in the order they start. If 1 and 2 overlap and 2 applies first, 1
    // finds the applied number at 2 and is dropped. If 1 finishes first it is applied, but it
    // leaves the quit notice to 2 because it is not the newest.
    const quint64 ticket = ++m_enrollmentRefreshes;
    try {
        const std::vector<AssignedRemoteCourseInfo> pairs = m_context->database().getAssignedRemoteCoursesForStudent(user->id);
        QCoro::Task<std::vector<EnrollmentSummary>> listed = api->listEnrollments();
        const std::vector<EnrollmentSummary> enrollments = co_await std::move(listed);
        if (!self) {
            co_return;
        }
        QCoro::Task<std::vector<StudentQuitRequestSummary>> quitsListed = api->listStudentQuitRequests();
        const std::vector<StudentQuitRequestSummary> quits = co_await std::move(quitsListed);
        // A refresh started later read the server after this one did: this
        // one's answers may predate a quit just sent. Once a later one has
        // applied, this one is old news; while one is still on its way, it
        // decides about the quit's notice.
        if (!self || ticket < self->m_enrollmentRefreshApplied) {
            co_return;
        }
        m_enrollmentRefreshApplied = ticket;
        std::map<qint64, qint64> links;
        for (const AssignedRemoteCourseInfo &pair : pairs) {
            links[pair.courseVersionId] = pair.remoteCourseId;
        }
        std::map<qint64, EnrollmentSummary> byCourse;
        for (const EnrollmentSummary &enrollment : enrollments) {
            byCourse[enrollment.courseId] = enrollment;
        }
        QSet<qint64> pending;
        for (const StudentQuitRequestSummary &quit : quits) {
            // Requests with another status are skipped, so an answered quit no longer marks its
            // row as pending.
            if (quit.status == QLatin1String("pending")) {
                pending.insert(quit.courseId);
            }
        }
        // The three are replaced together with no co_await between them, so refreshRows never sees
        // links from one refresh beside quits from another. A request that fails before this point
        // leaves the earlier state in place.
        m_courseLinks = std::move(links);
        m_enrollments = std::move(byCourse);
        m_pendingQuits = std::move(pending);
        if (ticket == m_enrollmentRefreshes) {
            dropSettledQuitNotice();
        }
        refreshRows();
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading the enrollment state failed:" << text;
        if (self) {
            self->m_cycle->setPersistentMessage(QStringLiteral("Failed to load enrollment state: ") + text);
        }
    }
}

void StudentHomePage::showQuitNotice(qint64 serverCourseId, const QString &text)
{
    m_cycle->setPersistentMessage(text, false);
    // The text is kept to recognise the notice on the card later, and the server course id to tell
    // when its quit is settled.
    m_quitNotice = QuitNotice{serverCourseId, text};
}

// Judges by m_pendingQuits, so it has to run after a refresh has stored the new set.
void StudentHomePage::dropSettledQuitNotice()
{
    // The notice tells of a quit waiting for the teacher; once it is
    // approved (the course goes) or rejected it is old news. A message
    // that replaced it meanwhile stays.
    if (!m_quitNotice || m_pendingQuits.contains(m_quitNotice->serverCourseId)) {
        return;
    }
    if (m_card->message() == m_quitNotice->text) {
        m_card->clear();
    }
    // Forgotten even when another message had taken the card; otherwise a later refresh would
    // check a quit that is already settled.
    m_quitNotice.reset();
}

// Finds the server course and its enrollment, asks for a reason, sends the request and refreshes
// the rows. The course is taken by value because the coroutine outlasts the tap that started it.
QCoro::Task<void> StudentHomePage::requestQuitCourse(CourseVersion course)
{
    QPointer<StudentHomePage> self(this);
    if (m_sending.contains(course.id)) {
        co_return;
    }
    const std::optional<User> user = currentUser();
    if (!user) {
        m_cycle->setPersistentMessage(tr("Not logged in."));
        co_return;
    }
    std::optional<qint64> serverCourseId;
    if (auto link = m_courseLinks.find(course.id); link != m_courseLinks.end()) {
        serverCourseId = link->second;
    } else {
        // The links map is empty until a refresh has succeeded, so the database answers in its
        // place.
        serverCourseId = m_context->database().getRemoteCourseId(course.id);
    }
    // Catches a missing link along with ids of zero or below, before the optional is dereferenced
    // further down.
    if (serverCourseId.value_or(0) < 1) {
        m_cycle->setPersistentMessage(tr("Cannot request quit: this course is not linked to the server."));
        co_return;
    }
    if (m_pendingQuits.contains(*serverCourseId)) {
        showQuitNotice(*serverCourseId,
                       tr("Quit request already pending for %1.").arg(quoted(course.subject)));
        co_return;
    }
    auto enrollment = m_enrollments.find(*serverCourseId);
    if (enrollment == m_enrollments.end()) {
        // The enrollment may be unknown only because no refresh has brought it yet, so one is
        // tried before giving up.
        QCoro::Task<void> refresh = refreshRemoteEnrollmentState();
        co_await std::move(refresh);
        if (!self) {
            co_return;
        }
        // The refresh replaces the whole map, which makes the earlier iterator unusable; the
        // lookup has to be repeated.
        enrollment = m_enrollments.find(*serverCourseId);
    }
    if (enrollment == m_enrollments.end() || enrollment->second.enrollmentId <= 0) {
        m_cycle->setPersistentMessage(tr("Cannot request quit: no active server enrollment found for %1.")
                                          .arg(quoted(course.subject)));
        co_return;
    }
    // Copied out before the dialog opens, because a refresh during the wait could replace the map
    // that the iterator points into.
    const qint64 enrollmentId = enrollment->second.enrollmentId;

    QCoro::Task<std::optional<QString>> asked =
        textFieldDialog(this, {.name = "student_quit_request_dialog"_dialog,
                               .title = tr("Request quit: %1").arg(course.subject),
                               .label = tr("Reason (optional)"),
                               .cancelText = tr("Cancel"),
                               .confirmText = tr("Send request")});
    const std::optional<QString> reason = co_await std::move(asked);
    // Only an absent reason stops here. An empty text still holds a value and is sent, as the
    // reason is optional.
    if (!self || !reason) {
        co_return;
    }
    // A second tap may have started while the dialog was open.
    if (m_sending.contains(course.id)) {
        co_return;
    }

    // Nothing is awaited between the check above and this insert, so two taps on the same course
    // cannot both get past it. The refresh then shows the row as sending.
    m_sending.insert(course.id);
    refreshRows();
    std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    try {
        QCoro::Task<void> sent = api->createQuitRequest(enrollmentId, *reason);
        co_await std::move(sent);
        if (!self) {
            co_return;
        }
        // Shown before the refresh, which may drop it again if the server no longer lists this
        // quit as pending. A failure of that refresh is reported as its own and does not read as a
        // failed quit request.
        showQuitNotice(*serverCourseId, tr("Quit request sent for %1. Waiting for teacher approval.").arg(quoted(course.subject)));
        QCoro::Task<void> refresh = refreshRemoteEnrollmentState();
        co_await std::move(refresh);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Quit request failed:" << text;
        if (self) {
            self->m_cycle->setPersistentMessage(QStringLiteral("Quit request failed: ") + text);
        }
    }
    if (self) {
        // Reached after success and failure alike, so the course can be tried again once a request
        // has failed.
        m_sending.remove(course.id);
        refreshRows();
    }
}

QCoro::Task<void> StudentHomePage::takeServerCopy()
{
    CopyFlow flow{
        .dialog = "take_server_copy_dialog"_dialog,
        .what = QStringLiteral("Take server copy"),
        .title = QStringLiteral("Take server copy"),
        .text = QStringLiteral("This will clear this device's local course/session/progress cache and replace it with a "
                               "forced server copy. Unsynced local session/progress data on this device will be "
                               "discarded. Continue?"),
        .confirmText = QStringLiteral("Take server copy"),
        .successText = QStringLiteral("Server copy completed. Local course/session/progress cache now matches server "
                                      "data."),
        .failurePrefix = tr("Take server copy failed: "),
        .operation = m_sync.takeServerCopy,
    };
    // The flow is moved into the other coroutine, which then owns the texts and the operation for
    // as long as the dialog and the copy take.
    QCoro::Task<void> run = runCopy(std::move(flow));
    co_await std::move(run);
}

QCoro::Task<void> StudentHomePage::takeThisDeviceCopy()
{
    CopyFlow flow{
        .dialog = "take_device_copy_dialog"_dialog,
        .what = QStringLiteral("Take this device copy"),
        .title = QStringLiteral("Take this device copy"),
        .text = QStringLiteral("This will keep the server course assignments, then overwrite server sessions/progress "
                               "with this device's local copy. Other devices will receive this device's "
                               "sessions/progress on their next sync. Continue?"),
        .confirmText = QStringLiteral("Take this device copy"),
        .successText = QStringLiteral("This device copy completed. Server sessions/progress now match this device."),
        .failurePrefix = QStringLiteral("Take this device copy failed: "),
        .operation = m_sync.takeThisDeviceCopy,
    };
    QCoro::Task<void> run = runCopy(std::move(flow));
    co_await std::move(run);
}

// Shared course of both copies: check, confirm, mark the cycle busy, run the operation, refresh
// the enrollment state and tell the result. It returns silently when a run is under way, when the
// user is not a student or when there is no operation.
QCoro::Task<void> StudentHomePage::runCopy(CopyFlow flow)
{
    QPointer<StudentHomePage> self(this);
    const std::optional<User> user = currentUser();
    if (m_cycle->busy() || !user || user->role != QLatin1String("student") || !flow.operation) {
        co_return;
    }
    QCoro::Task<bool> asked = confirmDialog(
        this, {.name = flow.dialog, .title = flow.title, .text = flow.text, .cancelText = QStringLiteral("Cancel"), .confirmText = flow.confirmText});
    const bool confirmed = co_await std::move(asked);
    // A run that started while the dialog was open wins.
    if (!confirmed || !self || m_cycle->busy()) {
        co_return;
    }
    QPointer<HomeSyncCycle> cycle(m_cycle);
    // Follows the busy check with nothing awaited in between, so no other run can start in the
    // gap. The copy buttons go off through busyChanged.
    cycle->setBusy(true);
    cycle->setSyncState(QString(), true);
    try {
        // Uses the user read before the dialog, so the copy is made for the account that was asked
        // to confirm it.
        QCoro::Task<void> copied = flow.operation(*user, cycle->progressCallback());
        co_await std::move(copied);
        if (!self) {
            co_return;
        }
        QCoro::Task<void> refresh = refreshRemoteEnrollmentState();
        co_await std::move(refresh);
        if (self) {
            cycle->setPersistentMessage(flow.successText, false);
        }
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << flow.what << "failed:" << text;
        if (self) {
            cycle->setPersistentMessage(flow.failurePrefix + text);
        }
    }
    if (self && cycle) {
        // Success and failure both come through here to end the progress display and release the
        // cycle; without this the copy buttons would stay disabled.
        cycle->setSyncState(QString(), false);
        cycle->setBusy(false);
    }
}

} // namespace corvida
