/*
 * Shows an administrator four tabs of cards and turns the buttons on them into server calls.
 * fetchLists gathers the four lists and hands back a function that stores them in the page, and
 * showLists draws the cards from what is stored. The button handlers copy the record they act on,
 * ask through a dialog where one is needed, and pass the server call to act(). The page can be
 * destroyed while a dialog is open, so the coroutines that await one check a QPointer to the page
 * before they touch it again.
 */
#include "ui/pages/admin_home_page.h"

#include "common/async.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/subject_label_dialogs.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_bar_icons.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// Compared exactly, case included, with the role of each loaded user. It decides who gets a delete
// button and who can be picked as a subject admin.
const QString kTeacherRole = QStringLiteral("teacher");

// The button is returned without a parent, so the caller has to add it to a layout, which then
// gives it an owner.
QPushButton *textButton(const QString &objectName, const QString &text)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setFlat(true);
    return button;
}

} // namespace

AdminHomePage::AdminHomePage(AppContext &context, QWidget *parent)
    : ModerationPage(QStringLiteral("AdminHomePage"),
                     std::make_shared<MarketplaceApiService>(context.services()->secureStorage), parent)
    , m_auth(context.auth)
    , m_userList(new ModerationList(QStringLiteral("users_list")))
    , m_teacherList(new ModerationList(QStringLiteral("teacher_requests_list"),
                                       QStringLiteral("No pending teacher registration requests.")))
    , m_courseList(new ModerationList(QStringLiteral("course_uploads_list"),
                                      QStringLiteral("No pending course upload requests.")))
    , m_labelList(new ModerationList(QStringLiteral("subject_labels_list")))
    , m_createLabelButton(new QPushButton(QStringLiteral("Create Subject Label")))
{
    QToolButton *logout = appBarIconButton(QStringLiteral("logout_button"), AppIcon::Logout);
    logout->setAccessibleName(QStringLiteral("Logout"));
    // The handler keeps only the address of the context, so the context has to outlive this page.
    connect(logout, &QToolButton::clicked, this,
            [this, app = &context] { runDetached(AppQuitFlow::logout(this, app), QStringLiteral("Logout")); });
    frame()->bar()->setActions(buildAppBarActionsWithClose(this, &context, {refreshButton(), logout}));

    auto *labelsTab = new QWidget();
    auto *labelsColumn = new QVBoxLayout(labelsTab);
    labelsColumn->setContentsMargins(0, 0, 0, 0);
    labelsColumn->setSpacing(0);
    auto *createRow = new QHBoxLayout();
    createRow->setContentsMargins(16, 16, 16, 0);
    m_createLabelButton->setObjectName(QStringLiteral("create_label_button"));
    connect(m_createLabelButton, &QPushButton::clicked, this,
            [this] { start(createSubjectLabel(), QStringLiteral("Creating a subject label")); });
    createRow->addWidget(m_createLabelButton);
    createRow->addStretch(1);
    labelsColumn->addLayout(createRow);
    labelsColumn->addWidget(m_labelList, 1);

    // The order of these four calls has to match the Tab enum, because showTab uses the enum value
    // as the tab index: SubjectLabelsTab is 3 and so must be the fourth tab added.
    frame()->addTab(QStringLiteral("Users"), m_userList);
    frame()->addTab(QStringLiteral("Teacher Requests"), m_teacherList);
    frame()->addTab(QStringLiteral("Course Uploads"), m_courseList);
    frame()->addTab(QStringLiteral("Subject Labels"), labelsTab);

    if (m_auth) {
        connect(m_auth, &AuthController::changed, this, &AdminHomePage::retitle);
    }
    retitle();
    // Started here, after the list widgets exist, and not from the base class constructor: while
    // that one runs, a virtual call would not reach the fetchLists and showLists of this class.
    start(load(), QStringLiteral("Loading the admin page"));
}

AdminHomePage::~AdminHomePage() = default;

// Casts nothing and checks nothing: the enum value is the index, so a new tab needs its enumerator
// at the same position as its addTab call.
void AdminHomePage::showTab(Tab tab)
{
    frame()->tabBar()->setCurrentIndex(tab);
}

// Runs once at construction and again on each change signal of the auth controller. m_auth also
// reads as null once the controller has been destroyed; in that case, or with nobody signed in,
// the title is plain "Admin". A user named root gives "Admin - root".
void AdminHomePage::retitle()
{
    const std::optional<User> user = m_auth ? m_auth->currentUser() : std::nullopt;
    frame()->bar()->setTitle(user ? QStringLiteral("Admin - ") + user->username : QStringLiteral("Admin"));
}

// Makes the four calls one after another, each awaited before the next begins. The results stay in
// locals until all four have arrived, so an exception from any call leaves before the closure is
// built and the stored lists keep their old, matching contents. The client is taken as a shared
// pointer by value, which keeps it alive across the awaits.
QCoro::Task<ModerationPage::ApplyLists> AdminHomePage::fetchLists(std::shared_ptr<MarketplaceApiService> api)
{
    QCoro::Task<std::vector<AdminUserSummary>> usersCall = api->listAdminUsers();
    std::vector<AdminUserSummary> users = co_await std::move(usersCall);
    QCoro::Task<std::vector<AdminSubjectLabelSummary>> labelsCall = api->listAdminSubjectLabels();
    std::vector<AdminSubjectLabelSummary> labels = co_await std::move(labelsCall);
    QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>> teachersCall =
        api->listAdminTeacherRegistrationRequests();
    std::vector<TeacherRegistrationApprovalRequest> teachers = co_await std::move(teachersCall);
    QCoro::Task<std::vector<CourseUploadApprovalRequest>> coursesCall = api->listAdminCourseUploadRequests();
    std::vector<CourseUploadApprovalRequest> courses = co_await std::move(coursesCall);
    // The closure owns the four results and is mutable so that it can move them out; it can
    // therefore deliver them only once. The page's members are written when it is called, not
    // while the coroutine waits, so whoever calls it must know that the page still exists.
    co_return [this, users = std::move(users), labels = std::move(labels), teachers = std::move(teachers),
               courses = std::move(courses)]() mutable {
        m_users = std::move(users);
        m_labels = std::move(labels);
        m_teacherRequests = std::move(teachers);
        m_courseRequests = std::move(courses);
    };
}

// Builds every card anew from the stored lists, so it has to run after the function from
// fetchLists has been applied. An empty list simply yields no cards.
void AdminHomePage::showLists()
{
    QList<QWidget *> cards;
    for (const AdminUserSummary &user : m_users) {
        cards.append(buildUserCard(user));
    }
    m_userList->setCards(cards);
    showRequests(m_teacherList, m_teacherRequests, m_courseList, m_courseRequests);
    // The same local list is used for both tabs; without this the user cards would be handed to
    // the label list as well.
    cards.clear();
    for (const AdminSubjectLabelSummary &label : m_labels) {
        cards.append(buildLabelCard(label));
    }
    m_labelList->setCards(cards);
}

// The second line of the subtitle appears only for a user with subject labels; for others the card
// shows the e-mail alone. A user with id 7 gets the card name "user_7", so names stay distinct as
// long as ids do.
QWidget *AdminHomePage::buildUserCard(const AdminUserSummary &user)
{
    QString subtitle = user.email;
    if (!user.teacherSubjectLabels.empty()) {
        subtitle += QLatin1Char('\n') + joinedLabelNames(user.teacherSubjectLabels);
    }
    auto *card = new ModerationCard(QStringLiteral("user_%1").arg(user.userId),
                                    QStringLiteral("%1 (%2)").arg(user.username, user.role), subtitle);
    if (user.role == kTeacherRole) {
        auto *remove = new QToolButton();
        remove->setObjectName(QStringLiteral("delete_teacher_button"));
        remove->setIcon(appIcon(AppIcon::Delete, themeColors().onSurfaceVariant));
        remove->setIconSize(QSize(24, 24));
        remove->setAutoRaise(true);
        remove->setAccessibleName(QStringLiteral("Delete teacher"));
        // The handler holds its own copy of the user, because a later load replaces m_users and a
        // reference into it would dangle.
        connect(remove, &QToolButton::clicked, this,
                [this, user] { start(deleteTeacher(user), QStringLiteral("Deleting a teacher")); });
        card->actions()->addWidget(remove);
    }
    return card;
}

// Shows the label with its admins and puts the actions on the card. With two admins the subtitle
// joins their names with a comma and a second row holds two remove buttons; with none it reads "No
// subject admins" and that row is left out.
QWidget *AdminHomePage::buildLabelCard(const AdminSubjectLabelSummary &label)
{
    QStringList admins;
    for (const SubjectAdminAssignmentSummary &admin : label.subjectAdmins) {
        admins.append(admin.username);
    }
    auto *card = new ModerationCard(
        QStringLiteral("label_%1").arg(label.subjectLabelId), QStringLiteral("%1 (%2)").arg(label.name, label.slug),
        admins.isEmpty() ? QStringLiteral("No subject admins")
                         : QStringLiteral("Subject admins: ") + admins.join(QStringLiteral(", ")));
    QPushButton *edit = textButton(QStringLiteral("edit_label_button"), QStringLiteral("Edit"));
    connect(edit, &QPushButton::clicked, this,
            [this, label] { start(editSubjectLabel(label), QStringLiteral("Editing a subject label")); });
    QPushButton *assign = textButton(QStringLiteral("assign_admin_button"), QStringLiteral("Assign Admin"));
    connect(assign, &QPushButton::clicked, this,
            [this, label] { start(assignSubjectAdmin(label), QStringLiteral("Assigning a subject admin")); });
    card->actions()->addWidget(edit);
    card->actions()->addWidget(assign);
    if (!label.subjectAdmins.empty()) {
        auto *removals = new QHBoxLayout();
        removals->setContentsMargins(0, 4, 0, 0);
        for (const SubjectAdminAssignmentSummary &admin : label.subjectAdmins) {
            QPushButton *remove = textButton(QStringLiteral("remove_admin_button_%1").arg(admin.userId),
                                             QStringLiteral("Remove ") + admin.username);
            // Both records are copied, since the loop variable is a reference into the label being
            // drawn and that label belongs to a list which the next load replaces.
            connect(remove, &QPushButton::clicked, this, [this, label, admin] {
                start(removeSubjectAdmin(label, admin), QStringLiteral("Removing a subject admin"));
            });
            removals->addWidget(remove);
        }
        removals->addStretch(1);
        card->column()->addLayout(removals);
    }
    return card;
}

// Approval and rejection differ only in the call that is chosen; either one goes through act(), so
// both are reported in the same way.
QCoro::Task<void> AdminHomePage::decideTeacher(qint64 requestId, bool approve)
{
    QCoro::Task<void> acting = act(approve ? api()->approveAdminTeacherRegistration(requestId)
                                           : api()->rejectAdminTeacherRegistration(requestId));
    co_await std::move(acting);
}

QCoro::Task<void> AdminHomePage::decideCourse(qint64 requestId, bool approve)
{
    QCoro::Task<void> acting =
        act(approve ? api()->approveAdminCourseUpload(requestId) : api()->rejectAdminCourseUpload(requestId));
    co_await std::move(acting);
}

// The user is taken by value: the coroutine is suspended while the dialog is open and must own
// what it uses afterwards.
QCoro::Task<void> AdminHomePage::deleteTeacher(AdminUserSummary user)
{
    QPointer<AdminHomePage> self(this);
    QCoro::Task<bool> asked = confirmDialog(this, {.name = "delete_teacher_dialog"_dialog,
                                                   .title = QStringLiteral("Delete teacher %1?").arg(user.username),
                                                   .cancelText = QStringLiteral("Cancel"),
                                                   .confirmText = QStringLiteral("Delete")});
    const bool confirmed = co_await std::move(asked);
    // Cancelling ends here without a server call. The self check has to come before api() and
    // act(), which are members of a page that may be gone by now.
    if (!confirmed || !self) {
        co_return;
    }
    QCoro::Task<void> acting = act(api()->deleteAdminTeacher(user.userId));
    co_await std::move(acting);
}

QCoro::Task<void> AdminHomePage::createSubjectLabel()
{
    QPointer<AdminHomePage> self(this);
    QCoro::Task<std::optional<QString>> asked = textFieldDialog(this, {.name = "create_subject_label_dialog"_dialog,
                                                                       .title = QStringLiteral("Create Subject Label"),
                                                                       .label = QStringLiteral("Name"),
                                                                       .cancelText = QStringLiteral("Cancel"),
                                                                       .confirmText = QStringLiteral("Create")});
    const std::optional<QString> typed = co_await std::move(asked);
    // A cancelled dialog gives no value and becomes an empty string here, so cancelling and typing
    // only spaces both end at the next check.
    const QString name = typed.value_or(QString()).trimmed();
    if (name.isEmpty() || !self) {
        co_return;
    }
    QCoro::Task<void> acting = act(api()->createAdminSubjectLabel(name));
    co_await std::move(acting);
}

// The dialog starts from the label's current name and active flag. The id is not editable and
// comes from the label copy, so the update goes to the label whose button was clicked even if the
// lists were loaded again meanwhile.
QCoro::Task<void> AdminHomePage::editSubjectLabel(AdminSubjectLabelSummary label)
{
    QPointer<AdminHomePage> self(this);
    QCoro::Task<std::optional<SubjectLabelEdit>> asked =
        editSubjectLabelDialog(this, {.name = label.name, .isActive = label.isActive});
    const std::optional<SubjectLabelEdit> edited = co_await std::move(asked);
    if (!edited || !self) {
        co_return;
    }
    const QString name = edited->name.trimmed();
    if (name.isEmpty()) {
        co_return;
    }
    QCoro::Task<void> acting = act(api()->updateAdminSubjectLabel(edited->isActive, name, label.subjectLabelId));
    co_await std::move(acting);
}

QCoro::Task<void> AdminHomePage::assignSubjectAdmin(AdminSubjectLabelSummary label)
{
    QPointer<AdminHomePage> self(this);
    // Filled in step with names, so one index serves both. The dialog sees only the names and
    // returns a position. If the loaded users are 1 (admin), 4 (teacher) and 9 (teacher),
    // candidates holds 4 and 9, and a choice of 1 means user 9. Being a local copy, it stays valid
    // if m_users is replaced while the dialog is open.
    std::vector<AdminUserSummary> candidates;
    QStringList names;
    for (const AdminUserSummary &user : m_users) {
        if (user.role == kTeacherRole) {
            candidates.push_back(user);
            names.append(user.username);
        }
    }
    if (candidates.empty()) {
        SnackBar::show(this, QStringLiteral("No active teachers available."));
        co_return;
    }
    QCoro::Task<std::optional<int>> asked = assignSubjectAdminDialog(this, label.name, names);
    const std::optional<int> chosen = co_await std::move(asked);
    if (!chosen || !self) {
        co_return;
    }
    // The index is used without a range check, so it relies on the dialog returning a position
    // within names.
    QCoro::Task<void> acting =
        act(api()->assignSubjectAdmin(label.subjectLabelId, candidates[std::size_t(*chosen)].userId));
    co_await std::move(acting);
}

// Acts at once, without asking. Nothing is awaited before act(), so no check that the page still
// exists is needed here.
QCoro::Task<void> AdminHomePage::removeSubjectAdmin(AdminSubjectLabelSummary label,
                                                    SubjectAdminAssignmentSummary admin)
{
    QCoro::Task<void> acting = act(api()->removeSubjectAdmin(label.subjectLabelId, admin.userId));
    co_await std::move(acting);
}

} // namespace corvida
