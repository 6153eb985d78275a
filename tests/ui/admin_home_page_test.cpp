// The administrator's home against the in-process server and its real
// moderation endpoints: the road from a teacher's registration to a course
// in a student's catalog, the cards of the four tabs, the dialogs, and what
// failures leave on the page.

#include "app/corvida_app.h"
#include "common/async.h"
#include "server/account_tables.h"
#include "server/server_database.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/course_folders.h"
#include "support/course_upload_host.h"
#include "support/log_capture.h"
#include "support/moderation_seeds.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/moderation_test_support.h"
#include "ui/pages/admin_home_page.h"
#include "ui/pages/moderation_widgets.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using server::Role;

class AdminHomePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        admin = server().seedAccount(QStringLiteral("root"), Role::Admin);
        test::installIdleTeacherHomeSyncRuns(harness);
    }

    test::TestServer &server() { return harness.server(); }

    // The administrator signs in; the sign-in routing shows the page.
    void signInAdmin()
    {
        harness.signIn(QStringLiteral("root"));
        page = qobject_cast<AdminHomePage *>(harness.navigator().home());
        ASSERT_NE(page, nullptr) << harness.navigator().home()->objectName().toStdString();
        waitLoaded();
    }
    void waitLoaded()
    {
        ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
        harness.settle();
    }
    void clickAndReload(QAbstractButton *button) { test::clickAndReload(harness, *page, button, kLoadPath); }
    test::SeededAccount registerTeacher(const std::string &name, const std::string &displayName,
                                        const std::vector<qint64> &labels = {})
    {
        return test::registerTeacher(server(), {.username = name, .displayName = displayName, .subjectLabelIds = labels});
    }
    qint64 registrationOf(qint64 userId) { return test::registrationRequestOf(server(), userId); }
    QString roleOf(qint64 userId) { return test::serverRoleOf(server(), userId); }

    ModerationCard *card(const QString &name) { return harness.find<ModerationCard>(name); }
    template <typename T = QPushButton>
    T *button(const QString &cardName, const QString &name)
    {
        return test::cardButton<T>(harness, cardName, name);
    }
    QStringList titles(const QString &list) { return test::cardTitles(harness, list); }
    QString subtitle(const QString &cardName) { return test::cardSubtitle(harness, cardName); }
    bool shown(const QString &name)
    {
        QWidget *widget = harness.find(name);
        return widget && widget->isVisible();
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    QString dialogTitle()
    {
        PageDialog *open = harness.dialog();
        auto *title = open ? open->findChild<QLabel *>(QStringLiteral("dialog_title")) : nullptr;
        return title ? title->text() : QString();
    }

    static constexpr const char *kLoadPath = "/api/admin/users";

    test::PageHarness harness;
    test::SeededAccount admin;
    AdminHomePage *page = nullptr;
};

TEST_F(AdminHomePageTest, AnApprovedTeacherSignsInToTheTeacherHomeAndTheApprovedCourseReachesTheStudentsCatalog)
{
    const qint64 math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const test::SeededAccount student = server().seedAccount(QStringLiteral("sam"), Role::Student);
    test::SeededAccount teacher = registerTeacher("lin.wei", "Lin Wei", {math});

    signInAdmin();
    // One load asks for the four lists in this order.
    std::vector<std::string> asked;
    for (const server::RequestRecord &request : server().requests()) {
        if (request.path.starts_with("/api/admin/")) {
            asked.push_back(request.method + " " + request.path);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/admin/users", "GET /api/admin/subject-labels",
                                               "GET /api/admin/teacher-registration-requests",
                                               "GET /api/admin/course-upload-requests"}));
    EXPECT_EQ(page->frame()->bar()->title(), QStringLiteral("Admin - root"));
    QTabBar *tabs = page->frame()->tabBar();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(QStringList({tabs->tabText(0), tabs->tabText(1), tabs->tabText(2), tabs->tabText(3)}),
              QStringList({QStringLiteral("Users"), QStringLiteral("Teacher Requests"), QStringLiteral("Course Uploads"),
                           QStringLiteral("Subject Labels")}));
    page->showTab(AdminHomePage::TeacherRequestsTab);
    harness.settle();
    const QString request = QStringLiteral("teacher_request_%1").arg(registrationOf(teacher.userId));
    EXPECT_EQ(titles(QStringLiteral("teacher_requests_list")), QStringList{QStringLiteral("Lin Wei (lin.wei)")});
    EXPECT_EQ(subtitle(request), QStringLiteral("Mathematics"));
    clickAndReload(button(request, QStringLiteral("approve_button")));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(roleOf(teacher.userId), QStringLiteral("teacher"));
    EXPECT_TRUE(titles(QStringLiteral("teacher_requests_list")).isEmpty());
    EXPECT_TRUE(shown(QStringLiteral("empty_text")));

    // The administrator logs out through the page.
    QTest::mouseClick(harness.find<QToolButton>(QStringLiteral("logout_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().home()->objectName() == QStringLiteral("WelcomePage"); }));
    EXPECT_FALSE(harness.currentUser().has_value());

    // The approved teacher reaches the teacher home and uploads a course.
    harness.signIn(QStringLiteral("lin.wei"));
    EXPECT_EQ(harness.navigator().home()->objectName(), QStringLiteral("TeacherHomePage"));
    const test::HttpAnswer created = server().post(
        "/api/teacher/courses",
        {{"subject", "Fractions"}, {"grade", ""}, {"description", ""}, {"subject_label_ids", {math}}},
        teacher.accessToken);
    ASSERT_EQ(created.status, 200) << created.body;
    const qint64 courseId = created.json.value("course_id", qint64(0));
    teacher.role = Role::Teacher;
    ASSERT_GT(test::uploadCourseFolder(server(), teacher, courseId,
                                       test::writeCourseFolder(QStringLiteral("courses/Fractions"),
                                                               QStringLiteral("1 Halves\n2 Thirds\n"))),
              0);
    test::run(harness.context().auth->logout());

    signInAdmin();
    page->showTab(AdminHomePage::CourseUploadsTab);
    harness.settle();
    ASSERT_EQ(page->courseRequests().size(), 1u);
    const QString upload = QStringLiteral("course_upload_%1").arg(page->courseRequests()[0].requestId);
    EXPECT_EQ(titles(QStringLiteral("course_uploads_list")), QStringList{QStringLiteral("Fractions")});
    EXPECT_EQ(subtitle(upload), QStringLiteral("Lin Wei\nMathematics"));
    clickAndReload(button(upload, QStringLiteral("approve_button")));
    EXPECT_TRUE(page->courseRequests().empty());
    test::run(harness.context().auth->logout());

    // The student's marketplace lists it.
    harness.signIn(QStringLiteral("sam"));
    MarketplaceApiService api(harness.services()->secureStorage);
    const std::vector<CatalogCourse> catalog = test::run(api.listCourses());
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].courseId, courseId);
    EXPECT_EQ(catalog[0].subject, QStringLiteral("Fractions"));
    (void)student;
}

TEST_F(AdminHomePageTest, UserCardsShowRoleAndContactAndOnlyApprovedTeachersCanBeDeleted)
{
    const qint64 math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const qint64 physics = server().seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    // Approved teachers with labels: one with an address, one without.
    const test::SeededAccount ada = registerTeacher("ada", "Ada", {math, physics});
    const test::SeededAccount bo = registerTeacher("bo", "Bo", {physics});
    for (const test::SeededAccount &teacher : {ada, bo}) {
        ASSERT_EQ(server()
                      .post("/api/admin/teacher-registration-requests/" +
                                std::to_string(registrationOf(teacher.userId)) + "/approve",
                            Json::object(), admin.accessToken)
                      .status,
                  200);
    }
    server().database().transact([&](server::ServerDatabase &db) {
        auto users = db.table<server::ServerUsers>();
        users.update({.email = QStringLiteral("ada@school.example")}, users.col.id == ada.userId);
    });
    const test::SeededAccount cy = server().seedAccount(QStringLiteral("cy"), Role::Student);
    const test::SeededAccount dee =
        server().seedAccount(QStringLiteral("dee"), Role::Student, QStringLiteral("pw"), QStringLiteral("dee@x.org"));
    const test::SeededAccount pending = registerTeacher("pat", "Pat");
    const test::SeededAccount rejected = server().seedAccount(QStringLiteral("rex"), Role::TeacherRejected);

    signInAdmin();
    struct Case {
        qint64 userId;
        QString title;
        QString subtitle; // "" when there is none
        bool deletable;
    };
    const std::vector<Case> cases{
        {admin.userId, QStringLiteral("root (admin)"), {}, false},
        {ada.userId, QStringLiteral("ada (teacher)"), QStringLiteral("ada@school.example\nMathematics, Physics"), true},
        {bo.userId, QStringLiteral("bo (teacher)"), QStringLiteral("\nPhysics"), true},
        {cy.userId, QStringLiteral("cy (student)"), {}, false},
        {dee.userId, QStringLiteral("dee (student)"), QStringLiteral("dee@x.org"), false},
        {pending.userId, QStringLiteral("pat (teacher_pending)"), {}, false},
        {rejected.userId, QStringLiteral("rex (teacher_rejected)"), {}, false},
    };
    QStringList expectedTitles;
    for (const Case &c : cases) {
        const QString name = QStringLiteral("user_%1").arg(c.userId);
        ASSERT_NE(card(name), nullptr) << c.title.toStdString();
        EXPECT_EQ(card(name)->titleLabel()->text(), c.title);
        EXPECT_EQ(subtitle(name), c.subtitle) << c.title.toStdString();
        EXPECT_EQ(button<QToolButton>(name, QStringLiteral("delete_teacher_button")) != nullptr, c.deletable)
            << c.title.toStdString();
        expectedTitles.append(c.title);
    }
    // In the server's order.
    EXPECT_EQ(titles(QStringLiteral("users_list")), expectedTitles);
}

TEST_F(AdminHomePageTest, DeletingATeacherAsksFirstWhileDecisionsAndRemovingASubjectAdminActAtOnce)
{
    const qint64 math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const test::SeededAccount ada = server().seedAccount(QStringLiteral("ada"), Role::Teacher);
    test::assignSubjectAdmin(server(), math, ada.userId);
    const test::SeededAccount newt = registerTeacher("newt", "");
    signInAdmin();

    // Deleting asks; "Cancel" sends nothing.
    const QString adaCard = QStringLiteral("user_%1").arg(ada.userId);
    QTest::mouseClick(button<QToolButton>(adaCard, QStringLiteral("delete_teacher_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogTitle(), QStringLiteral("Delete teacher ada?"));
    EXPECT_EQ(harness.dialog()->findChild<QPushButton *>(QStringLiteral("dialog_cancel_button"))->text(),
              QStringLiteral("Cancel"));
    EXPECT_EQ(harness.dialog()->findChild<QPushButton *>(QStringLiteral("dialog_confirm_button"))->text(),
              QStringLiteral("Delete"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    EXPECT_EQ(server().requestCount("POST", QStringLiteral("/api/admin/users/%1/delete").arg(ada.userId).toStdString()),
              0);

    // Removing a subject admin and rejecting a registration ask nothing.
    page->showTab(AdminHomePage::SubjectLabelsTab);
    harness.settle();
    const QString mathCard = QStringLiteral("label_%1").arg(math);
    clickAndReload(button(mathCard, QStringLiteral("remove_admin_button_%1").arg(ada.userId)));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(subtitle(mathCard), QStringLiteral("No subject admins"));
    page->showTab(AdminHomePage::TeacherRequestsTab);
    harness.settle();
    const QString newtCard = QStringLiteral("teacher_request_%1").arg(registrationOf(newt.userId));
    // Without a display name the username alone; without labels the summary says so.
    EXPECT_EQ(card(newtCard)->titleLabel()->text(), QStringLiteral("newt"));
    EXPECT_EQ(subtitle(newtCard), QStringLiteral("No subject labels"));
    clickAndReload(button(newtCard, QStringLiteral("reject_button")));
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(roleOf(newt.userId), QStringLiteral("teacher_rejected"));
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("empty_text"))->text(),
              QStringLiteral("No pending teacher registration requests."));

    // "Delete" removes the teacher.
    page->showTab(AdminHomePage::UsersTab);
    harness.settle();
    QTest::mouseClick(button<QToolButton>(adaCard, QStringLiteral("delete_teacher_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && card(adaCard) == nullptr; }));
    EXPECT_EQ(roleOf(ada.userId), QString());
}

TEST_F(AdminHomePageTest, SubjectLabelCardsAndTheirCreateEditAndAssignDialogs)
{
    const qint64 math = server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const qint64 art = server().seedSubjectLabel(QStringLiteral("art"), QStringLiteral("Art"), false);
    signInAdmin();
    page->showTab(AdminHomePage::SubjectLabelsTab);
    harness.settle();

    // Nobody to assign yet: a notice, no dialog.
    const QString mathCard = QStringLiteral("label_%1").arg(math);
    QTest::mouseClick(button(mathCard, QStringLiteral("assign_admin_button")), Qt::LeftButton);
    harness.settle();
    EXPECT_EQ(snack(), QStringLiteral("No active teachers available."));
    EXPECT_EQ(harness.dialog(), nullptr);

    const test::SeededAccount ada = server().seedAccount(QStringLiteral("ada"), Role::Teacher);
    const test::SeededAccount bo = server().seedAccount(QStringLiteral("bo"), Role::Teacher);
    registerTeacher("pat", "Pat");
    test::assignSubjectAdmin(server(), math, ada.userId);
    clickAndReload(harness.find<QToolButton>(QStringLiteral("refresh_button")));
    EXPECT_EQ(titles(QStringLiteral("subject_labels_list")),
              QStringList({QStringLiteral("Others (others)"), QStringLiteral("Mathematics (math)"),
                           QStringLiteral("Art (art)")}));
    EXPECT_EQ(subtitle(mathCard), QStringLiteral("Subject admins: ada"));

    // The approved teachers are offered, the first chosen; an admin already
    // assigned is offered too.
    QTest::mouseClick(button(mathCard, QStringLiteral("assign_admin_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogTitle(), QStringLiteral("Assign Subject Admin - Mathematics"));
    auto *candidates = harness.dialog()->findChild<QComboBox *>(QStringLiteral("candidate_field"));
    ASSERT_NE(candidates, nullptr);
    ASSERT_EQ(candidates->count(), 2);
    EXPECT_EQ(candidates->itemText(0), QStringLiteral("ada"));
    EXPECT_EQ(candidates->itemText(1), QStringLiteral("bo"));
    EXPECT_EQ(candidates->currentIndex(), 0);
    candidates->setCurrentIndex(1);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return subtitle(mathCard) == QStringLiteral("Subject admins: ada, bo"); }));
    EXPECT_NE(button(mathCard, QStringLiteral("remove_admin_button_%1").arg(ada.userId)), nullptr);
    EXPECT_EQ(button(mathCard, QStringLiteral("remove_admin_button_%1").arg(bo.userId))->text(),
              QStringLiteral("Remove bo"));
    const QString artCard = QStringLiteral("label_%1").arg(art);
    EXPECT_EQ(subtitle(artCard), QStringLiteral("No subject admins"));
    EXPECT_TRUE(card(artCard)->findChildren<QPushButton *>(QRegularExpression(QStringLiteral("^remove_admin"))).isEmpty());

    // Create: a blank name sends nothing; a name goes out trimmed.
    const int creates = server().requestCount("POST", "/api/admin/subject-labels");
    QTest::mouseClick(harness.find<QPushButton>(QStringLiteral("create_label_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogTitle(), QStringLiteral("Create Subject Label"));
    harness.typeInDialog(QStringLiteral("   "));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    harness.settle();
    EXPECT_EQ(server().requestCount("POST", "/api/admin/subject-labels"), creates);
    QTest::mouseClick(harness.find<QPushButton>(QStringLiteral("create_label_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    harness.typeInDialog(QStringLiteral("  Chemistry  "));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return page->subjectLabels().size() == 4 && !page->loading(); }));
    harness.settle();
    EXPECT_EQ(titles(QStringLiteral("subject_labels_list")).last(), QStringLiteral("Chemistry (chemistry)"));

    // Edit: the switch starts at the label's flag; an inactive label is
    // renamed and switched on.
    QTest::mouseClick(button(artCard, QStringLiteral("edit_label_button")), Qt::LeftButton);
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogTitle(), QStringLiteral("Edit Subject Label"));
    auto *active = harness.dialog()->findChild<QCheckBox *>(QStringLiteral("label_active_switch"));
    ASSERT_NE(active, nullptr);
    EXPECT_FALSE(active->isChecked());
    EXPECT_EQ(harness.dialog()->findChild<QLineEdit *>(QStringLiteral("dialog_text_field"))->text(),
              QStringLiteral("Art"));
    active->setChecked(true);
    harness.typeInDialog(QStringLiteral(" Fine Art "));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] {
        return !page->loading() && card(artCard) && card(artCard)->titleLabel()->text() == QStringLiteral("Fine Art (art)");
    }));
    EXPECT_TRUE(page->subjectLabels()[1].isActive);

    // A label whose row says nothing of its flag counts as active.
    runDetached(page->editSubjectLabel(AdminSubjectLabelSummary::fromJson(
                    Json{{"subject_label_id", math}, {"slug", "math"}, {"name", "Mathematics"}})),
                QStringLiteral("Editing a label"));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_TRUE(harness.dialog()->findChild<QCheckBox *>(QStringLiteral("label_active_switch"))->isChecked());
    // A blank name changes nothing.
    const int updates = server().requestCount("POST", QStringLiteral("/api/admin/subject-labels/%1").arg(math).toStdString());
    harness.typeInDialog(QStringLiteral(" "));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    harness.settle();
    EXPECT_EQ(server().requestCount("POST", QStringLiteral("/api/admin/subject-labels/%1").arg(math).toStdString()),
              updates);
}

TEST_F(AdminHomePageTest, AFailedActionKeepsTheListsAndAFailedLoadShowsItsMessageUntilARefreshLoads)
{
    const test::SeededAccount newt = registerTeacher("newt", "Newton");
    signInAdmin();
    page->showTab(AdminHomePage::TeacherRequestsTab);
    harness.settle();
    const QString newtCard = QStringLiteral("teacher_request_%1").arg(registrationOf(newt.userId));
    ASSERT_NE(card(newtCard), nullptr);

    // Decided elsewhere meanwhile: the page's approval is refused.
    ASSERT_EQ(server()
                  .post("/api/admin/teacher-registration-requests/" + std::to_string(registrationOf(newt.userId)) +
                            "/reject",
                        Json::object(), admin.accessToken)
                  .status,
              200);
    const int loads = server().requestCount("GET", "/api/admin/users");
    QTest::mouseClick(button(newtCard, QStringLiteral("approve_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("This request has already been decided."); }));
    harness.settle();
    EXPECT_EQ(server().requestCount("GET", "/api/admin/users"), loads);
    EXPECT_EQ(page->teacherRequests().size(), 1u);
    EXPECT_TRUE(card(newtCard)->isVisible());

    // A failed load shows its message in place of the tabs, which stay.
    test::breakServerTable(server(), QStringLiteral("subject_labels"), true);
    clickAndReload(harness.find<QToolButton>(QStringLiteral("refresh_button")));
    ASSERT_TRUE(page->loadError().has_value());
    EXPECT_TRUE(shown(QStringLiteral("load_error_view")));
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("load_error_text"))->text(), *page->loadError());
    EXPECT_FALSE(shown(QStringLiteral("tab_views")));
    EXPECT_TRUE(shown(QStringLiteral("moderation_tabs")));

    test::breakServerTable(server(), QStringLiteral("subject_labels"), false);
    clickAndReload(harness.find<QToolButton>(QStringLiteral("refresh_button")));
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_TRUE(shown(QStringLiteral("tab_views")));
    EXPECT_TRUE(page->teacherRequests().empty());
}

TEST_F(AdminHomePageTest, ALoadThatFailsAfterThePageIsGoneLeavesThePageAlone)
{
    signInAdmin();
    test::LogCapture log;
    // The users come back, the labels fail, and by then the page is gone.
    test::breakServerTable(server(), QStringLiteral("subject_labels"), true);
    delete new AdminHomePage(harness.context());
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(QStringLiteral("Loading AdminHomePage failed")); }));
}

} // namespace
} // namespace corvida
