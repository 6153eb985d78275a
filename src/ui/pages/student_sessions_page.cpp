/*
 * Draws one student's sessions as cards under a course filter and lets the user delete them one by
 * one. The constructor builds the lasting widgets and queues the first load(); load() fills
 * m_sessions, m_failure, m_listFailed and m_loading, and render() turns those fields into what is
 * visible. Choosing a course changes only m_selected and redraws, while a confirmed deletion goes
 * to the database and then loads again. Both coroutines hold a QPointer to the page and test it
 * after their wait before they touch a member.
 */
#include "ui/pages/student_sessions_page.h"

#include "db/app_database.h"
#include "services/sync/teacher_course_admin.h"
#include "services/tutoring/student_session_list.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_parts.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

// The course given here goes to two fields. m_courseVersionId keeps it and is passed to every
// load, while m_selected only starts with it and then follows the filter. Choosing "All courses"
// therefore widens what is drawn, not what is loaded.
StudentSessionsPage::StudentSessionsPage(AppContext &context, User student, std::optional<qint64> courseVersionId,
                                         QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_student(std::move(student))
    , m_courseVersionId(courseVersionId)
    , m_selected(courseVersionId)
    , m_bar(new AppBar())
    , m_spinner(centredSpinner(QStringLiteral("student_sessions_loading")))
    , m_failureText(plainTextLabel(QStringLiteral("student_sessions_failure")))
    , m_empty(plainTextLabel(QStringLiteral("student_sessions_empty")))
    , m_column(nullptr)
{
    setObjectName(QStringLiteral("StudentSessionsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, &context));
    layout->addWidget(m_bar);

    auto *body = new QVBoxLayout();
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(10);
    body->addWidget(m_spinner, 1);
    m_failureText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setErrorColour(m_failureText, true);
    body->addWidget(m_failureText);
    m_empty->setAlignment(Qt::AlignCenter);
    body->addWidget(m_empty, 1);
    auto *scroll = m_scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("student_sessions_list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *list = new QWidget();
    m_column = new QVBoxLayout(list);
    m_column->setContentsMargins(0, 0, 0, 0);
    // The stretch stays last in the column. render() inserts the cards at index 0, before it, so a
    // short list is packed at the top instead of being spread over the height.
    m_column->addStretch(1);
    // The list has its layout by now, which QScrollArea needs: a layout added after setWidget()
    // would leave the list invisible.
    scroll->setWidget(list);
    body->addWidget(scroll, 1);
    layout->addLayout(body, 1);
    // Needs m_scroll and m_column, so it comes after both are set. m_loading starts as true, so
    // this first drawing shows the spinner.
    render();
    // Loads once it is on its navigator, so the load sees it as shown.
    QTimer::singleShot(0, this, [this] { start(load(), QStringLiteral("Loading a student's sessions")); });
}

StudentSessionsPage::~StudentSessionsPage() = default;

// A full render() is enough to change the language, since it sets the title and the empty text
// again and rebuilds the cards with their tr() texts. A failure text already stored stays in the
// language it was made in.
void StudentSessionsPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        render();
    }
    QWidget::changeEvent(event);
}

void StudentSessionsPage::start(QCoro::Task<void> task, const QString &what)
{
    // What the page does not handle itself (a failed deletion) is logged
    // only, and the page stays as it was.
    startPageTask(this, std::move(task), what);
}

// Worked out afresh at each call from the wanted course and the options of the sessions now
// loaded. The filter bar and the list both ask here, so they agree on the course, and m_selected
// itself is left unchanged.
std::optional<qint64> StudentSessionsPage::shownCourse() const
{
    return resolveSelectedCourse(m_selected, buildCourseOptions(m_sessions));
}

// Tells two failures apart. A failed fetch comes back inside the listing, next to its sessions; an
// exception leaves the listing empty and sets listFailed. With three sessions listed and a failed
// fetch, the page shows the failure above three cards. After an exception it shows the failure
// alone, without the text for an empty list.
QCoro::Task<void> StudentSessionsPage::load()
{
    QPointer<StudentSessionsPage> self(this);
    if (!m_context) {
        co_return;
    }
    m_loading = true;
    render();
    // This shared pointer lives in the coroutine's frame, so the services outlast the wait below
    // even if the context lets go of them. The admin object works on the database taken out of
    // them.
    const std::shared_ptr<AppServices> services = m_context->services();
    const std::optional<User> signedIn = m_context->auth ? m_context->auth->currentUser() : std::nullopt;
    const TeacherCourseAdmin admin(*services->database, nullptr, services->sessionSyncService);
    StudentSessionsListing listing;
    std::optional<QString> failure;
    bool listFailed = false;
    try {
        QCoro::Task<StudentSessionsListing> loading = admin.loadStudentSessions(signedIn, m_student.id, m_courseVersionId);
        listing = co_await std::move(loading);
        failure = listing.fetchFailure;
    } catch (...) {
        failure = pageErrorText(std::current_exception());
        listFailed = true;
    }
    // Logged before the page is tested, so a failure is on record even when nobody is left to see
    // it. Only local values are used up to this point.
    if (failure) {
        qCWarning(lcPages).noquote() << "Loading a student's sessions:" << *failure;
    }
    // The page may have been deleted during the wait, so self is tested before anything else. When
    // the page is gone or no longer shown, the result is dropped.
    if (!self || !PageNavigator::isShown(self)) {
        co_return;
    }
    // The fields change together with no wait between them, so no redraw can see new sessions with
    // an old failure.
    m_sessions = std::move(listing.sessions);
    m_failure = failure;
    m_listFailed = listFailed;
    m_loading = false;
    render();
}

// Takes the session by value: the dialog may stay open while a redraw replaces the row it came
// from, and the copy in the coroutine's frame is still good then.
QCoro::Task<void> StudentSessionsPage::confirmDelete(StudentSessionInfo session)
{
    QPointer<StudentSessionsPage> self(this);
    const QString name = sessionName(session, tr("Session "));
    QCoro::Task<bool> asking = confirmDialog(this, {.name = "delete_session_dialog"_dialog,
                                                    .title = tr("Delete session \"%1\"?").arg(name),
                                                    .text = tr("This will remove the session and its messages."),
                                                    .cancelText = tr("Cancel"),
                                                    .confirmText = tr("Delete")});
    const bool confirmed = co_await std::move(asking);
    // The order counts: m_context is a member of the page, so it may be read only after self has
    // shown that the page still exists.
    if (!confirmed || !self || !m_context) {
        co_return;
    }
    // If this throws, the reload and the message below are skipped, and the row stays in the list.
    m_context->database().deleteSession(session.sessionId);
    // The session is already deleted here; a page that is no longer shown only goes without the
    // reload and the message.
    if (!PageNavigator::isShown(this)) {
        co_return;
    }
    // The reload is started as a task of its own and not awaited, so the message below does not
    // have to wait for the server.
    start(load(), QStringLiteral("Reloading a student's sessions"));
    SnackBar::show(this, tr("Session deleted."));
}

// Draws from the fields alone, so it can be called at any time after construction. While loading,
// only the spinner shows in the body. Afterwards the failure text is independent of the other two:
// it can stand above the cards, or alone when the list itself failed.
void StudentSessionsPage::render()
{
    m_bar->setTitle(tr("Sessions: ") + m_student.username);
    m_empty->setText(tr("No sessions for this student."));
    m_spinner->setVisible(m_loading);
    m_failureText->setVisible(!m_loading && m_failure.has_value());
    m_failureText->setText(m_failure.value_or(QString()));
    // A local list that failed is not an empty one.
    m_empty->setVisible(!m_loading && m_sessions.empty() && !m_listFailed);
    m_scroll->setVisible(!m_loading && !m_sessions.empty());
    if (m_content) {
        // A row's button may be what led here: it goes after its event.
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    // m_content is null by now, so returning here leaves no old cards behind for the next call.
    if (m_loading || m_sessions.empty()) {
        return;
    }
    const std::optional<qint64> shown = shownCourse();
    // The filter narrows the cards and the count, but the choices still come from all sessions.
    // With five loaded and two in the chosen course, the bar counts 2 and still offers the courses
    // of all five.
    const std::vector<StudentSessionInfo> listed = filterSessionsByCourse(m_sessions, shown);
    m_content = new QWidget();
    m_content->setObjectName(QStringLiteral("student_sessions_content"));
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(buildFilterBar(listed.size()));
    for (const StudentSessionInfo &session : listed) {
        column->addWidget(buildRow(session));
    }
    // Index 0 is ahead of the stretch, and also ahead of the previous content, which is hidden but
    // stays in the layout until its deferred deletion.
    m_column->insertWidget(0, m_content);
}

QWidget *StudentSessionsPage::buildFilterBar(std::size_t listed)
{
    auto *bar = new QWidget();
    bar->setObjectName(QStringLiteral("course_filter_bar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 4);
    row->addWidget(plainTextLabel(QStringLiteral("course_filter_label"), QStringLiteral("Course")));
    auto *filter = new QComboBox();
    filter->setObjectName(QStringLiteral("course_filter"));
    // This entry carries no data, and that is what marks it: itemData() gives an invalid QVariant
    // for it, which the handler below turns into no course. A combo box selects its first entry by
    // itself, so this one stays current when no option matches.
    filter->addItem(QStringLiteral("All courses"));
    const std::optional<qint64> shown = shownCourse();
    for (const CourseFilterOption &option : buildCourseOptions(m_sessions)) {
        filter->addItem(option.label, option.courseVersionId);
        if (shown == option.courseVersionId) {
            filter->setCurrentIndex(filter->count() - 1);
        }
    }
    filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated is sent for the user's choice only, so the setCurrentIndex() call above does not
    // start a redraw. The redraw is put off to the event loop because render() replaces this very
    // combo box while its signal is still being handled.
    connect(filter, &QComboBox::activated, this, [this, filter](int index) {
        const QVariant id = filter->itemData(index);
        m_selected = id.isValid() ? std::optional<qint64>(id.toLongLong()) : std::nullopt;
        // Only the list is drawn again; nothing is reloaded.
        QTimer::singleShot(0, this, [this] { render(); });
    });
    row->addWidget(filter);
    row->addStretch(1);
    row->addWidget(plainTextLabel(QStringLiteral("session_count"), QString::number(listed)));
    return bar;
}

QWidget *StudentSessionsPage::buildRow(const StudentSessionInfo &session)
{
    QFrame *row = listCard(QStringLiteral("session_row_%1").arg(session.sessionId));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(16, 8, 8, 8);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    QLabel *title = plainTextLabel(QStringLiteral("session_title"), sessionName(session, tr("Session ")));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    // Parts that are missing or blank are left out with their label. A session with the subject
    // "Algebra" and a blank node title reads "Course: Algebra | Started: " and the time; the start
    // is added in every case, so the line is never empty.
    QStringList parts;
    if (const QString subject = session.courseSubject.value_or(QString()).trimmed(); !subject.isEmpty()) {
        parts << tr("Course: ") + subject;
    }
    if (const QString node = session.nodeTitle.value_or(QString()).trimmed(); !node.isEmpty()) {
        parts << tr("Node: ") + node;
    }
    parts << tr("Started: ") + formatSessionStart(session.startedAt);
    QLabel *first = plainTextLabel(QStringLiteral("session_details"), parts.join(QStringLiteral(" | ")));
    first->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(first);
    QLabel *lit = plainTextLabel(QStringLiteral("session_summary_lit"),
                             QStringLiteral("Summary LIT: ") + (session.summaryLit ? QStringLiteral("Yes")
                                                                                   : QStringLiteral("No")));
    lit->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(lit);
    if (const QString preview = summaryPreview(session.summaryText); !preview.isEmpty()) {
        QLabel *summary = clampedTextLabel(QStringLiteral("session_summary"), QStringLiteral("Summary: ") + preview, 3);
        summary->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(summary);
    }
    line->addLayout(texts, 1);
    QToolButton *remove = deleteIconButton(QStringLiteral("delete_session_button"));
    remove->setToolTip(tr("Delete session"));
    // The session is copied into the handler, because the list that render() loops over is a local
    // one and is gone before the button can be clicked.
    connect(remove, &QToolButton::clicked, this,
            [this, session] { start(confirmDelete(session), QStringLiteral("Deleting a session")); });
    line->addWidget(remove, 0, Qt::AlignTop);
    return row;
}

} // namespace corvida
