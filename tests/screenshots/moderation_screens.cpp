// The administrator's home (each tab with data and empty, its four dialogs,
// a failed load) and the subject admin's page (both tabs with data and
// empty, a failed load).

#include "common/async.h"
#include "support/course_upload_host.h"
#include "support/moderation_seeds.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/admin_home_page.h"
#include "ui/pages/subject_admin_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

namespace corvida {
namespace {

using server::Role;

struct School {
    qint64 math = 0;
    qint64 physics = 0;
};

// Labels, teachers (two of them subject admins), students, pending
// registrations and course uploads.
School seedSchool(test::PageHarness &harness)
{
    test::TestServer &server = harness.server();
    School school;
    school.math = server.seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    school.physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    server.seedSubjectLabel(QStringLiteral("art"), QStringLiteral("Art"), false);
    server.seedSubjectLabel(QStringLiteral("chemistry-lab"), QStringLiteral("化学 Chemistry lab"));
    const test::SeededAccount ada = server.seedAccount(QStringLiteral("ada.lovelace"), Role::Teacher,
                                                       QStringLiteral("correct horse battery"),
                                                       QStringLiteral("ada@school.example"));
    const test::SeededAccount bo = server.seedAccount(QStringLiteral("bo.chen"), Role::Teacher);
    server.seedAccount(QStringLiteral("sam"), Role::Student, QStringLiteral("correct horse battery"),
                       QStringLiteral("sam@home.example"));
    server.seedAccount(QStringLiteral("陈小明"), Role::Student);
    test::assignSubjectAdmin(server, school.math, ada.userId);
    test::assignSubjectAdmin(server, school.math, bo.userId);
    test::assignSubjectAdmin(server, school.physics, bo.userId);
    test::registerTeacher(server, {.username = "newt",
                                   .displayName = "Isaac Newton",
                                   .email = "newt@school.example",
                                   .subjectLabelIds = {school.math, school.physics}});
    test::registerTeacher(server, {.username = "nell", .subjectLabelIds = {school.math}});
    test::registerTeacher(server, {.username = "olga", .displayName = "Olga Ivanova"});
    test::seedPendingUpload(server, ada.userId, QStringLiteral("Fractions and decimals"), {school.math});
    test::seedPendingUpload(server, bo.userId, QStringLiteral("Optics"), {school.physics, school.math});
    test::seedPendingUpload(server, bo.userId, QStringLiteral("Untitled sketches"), {});
    return school;
}

AdminHomePage *openAdmin(test::PageHarness &harness, AdminHomePage::Tab tab)
{
    harness.server().seedAccount(QStringLiteral("root"), Role::Admin);
    harness.signIn(QStringLiteral("root"));
    auto *page = qobject_cast<AdminHomePage *>(harness.navigator().home());
    test::waitUntil([&] { return page && !page->loading(); });
    page->showTab(tab);
    test::PageHarness::settle();
    return page;
}

QWidget *adminTab(test::PageHarness &harness, AdminHomePage::Tab tab, bool withData)
{
    if (withData) {
        seedSchool(harness);
    }
    openAdmin(harness, tab);
    return nullptr;
}

CORVIDA_SCREENSHOT(adminUsers, {
    .name = QStringLiteral("admin-users"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::UsersTab, true); },
});
CORVIDA_SCREENSHOT(adminUsersEmpty, {
    .name = QStringLiteral("admin-users-empty"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::UsersTab, false); },
});
CORVIDA_SCREENSHOT(adminTeacherRequests, {
    .name = QStringLiteral("admin-teacher-requests"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::TeacherRequestsTab, true); },
});
CORVIDA_SCREENSHOT(adminTeacherRequestsEmpty, {
    .name = QStringLiteral("admin-teacher-requests-empty"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::TeacherRequestsTab, false); },
});
CORVIDA_SCREENSHOT(adminCourseUploads, {
    .name = QStringLiteral("admin-course-uploads"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::CourseUploadsTab, true); },
});
CORVIDA_SCREENSHOT(adminCourseUploadsEmpty, {
    .name = QStringLiteral("admin-course-uploads-empty"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::CourseUploadsTab, false); },
});
CORVIDA_SCREENSHOT(adminSubjectLabels, {
    .name = QStringLiteral("admin-subject-labels"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::SubjectLabelsTab, true); },
});
CORVIDA_SCREENSHOT(adminSubjectLabelsEmpty, {
    .name = QStringLiteral("admin-subject-labels-empty"),
    .inApp = [](test::PageHarness &harness) { return adminTab(harness, AdminHomePage::SubjectLabelsTab, false); },
});

// The page with data and one of its dialogs open over it.
QWidget *adminDialog(test::PageHarness &harness, AdminHomePage::Tab tab,
                     const std::function<QCoro::Task<void>(AdminHomePage &page)> &open)
{
    seedSchool(harness);
    AdminHomePage *page = openAdmin(harness, tab);
    runDetached(open(*page), QStringLiteral("Screenshot dialog"));
    harness.waitForDialog();
    test::PageHarness::settle();
    return nullptr;
}

const AdminUserSummary &userNamed(const AdminHomePage &page, const QString &username)
{
    for (const AdminUserSummary &user : page.users()) {
        if (user.username == username) {
            return user;
        }
    }
    return page.users().front();
}

CORVIDA_SCREENSHOT(adminDeleteTeacher, {
    .name = QStringLiteral("admin-delete-teacher-dialog"),
    .inApp = [](test::PageHarness &harness) {
        return adminDialog(harness, AdminHomePage::UsersTab, [](AdminHomePage &page) {
            return page.deleteTeacher(userNamed(page, QStringLiteral("ada.lovelace")));
        });
    },
});
CORVIDA_SCREENSHOT(adminCreateLabel, {
    .name = QStringLiteral("admin-create-label-dialog"),
    .inApp = [](test::PageHarness &harness) {
        return adminDialog(harness, AdminHomePage::SubjectLabelsTab,
                           [](AdminHomePage &page) { return page.createSubjectLabel(); });
    },
});
CORVIDA_SCREENSHOT(adminEditLabel, {
    .name = QStringLiteral("admin-edit-label-dialog"),
    .inApp = [](test::PageHarness &harness) {
        return adminDialog(harness, AdminHomePage::SubjectLabelsTab,
                           [](AdminHomePage &page) { return page.editSubjectLabel(page.subjectLabels().front()); });
    },
});
CORVIDA_SCREENSHOT(adminAssignAdmin, {
    .name = QStringLiteral("admin-assign-admin-dialog"),
    .inApp = [](test::PageHarness &harness) {
        return adminDialog(harness, AdminHomePage::SubjectLabelsTab,
                           [](AdminHomePage &page) { return page.assignSubjectAdmin(page.subjectLabels()[1]); });
    },
});

CORVIDA_SCREENSHOT(adminLoadError, {
    .name = QStringLiteral("admin-load-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Every load fails while the labels table is gone.
        test::breakServerTable(harness.server(), QStringLiteral("subject_labels"), true);
        openAdmin(harness, AdminHomePage::UsersTab);
        return nullptr;
    },
});

QWidget *subjectAdmin(test::PageHarness &harness, SubjectAdminPage::Tab tab, bool withData, bool broken = false)
{
    test::installIdleTeacherHomeSyncRuns(harness);
    const School school = seedSchool(harness);
    const test::SeededAccount pia = harness.server().seedAccount(QStringLiteral("pia"), Role::Teacher);
    if (withData) {
        test::assignSubjectAdmin(harness.server(), school.math, pia.userId);
    }
    harness.signIn(QStringLiteral("pia"));
    if (broken) {
        test::breakServerTable(harness.server(), QStringLiteral("course_upload_requests"), true);
    }
    auto *page = new SubjectAdminPage(harness.context());
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    page->showTab(tab);
    test::PageHarness::settle();
    return nullptr;
}

CORVIDA_SCREENSHOT(subjectAdminTeachers, {
    .name = QStringLiteral("subject-admin-teacher-requests"),
    .inApp = [](test::PageHarness &harness) { return subjectAdmin(harness, SubjectAdminPage::TeacherRequestsTab, true); },
});
CORVIDA_SCREENSHOT(subjectAdminTeachersEmpty, {
    .name = QStringLiteral("subject-admin-teacher-requests-empty"),
    .inApp = [](test::PageHarness &harness) { return subjectAdmin(harness, SubjectAdminPage::TeacherRequestsTab, false); },
});
CORVIDA_SCREENSHOT(subjectAdminCourses, {
    .name = QStringLiteral("subject-admin-course-uploads"),
    .inApp = [](test::PageHarness &harness) { return subjectAdmin(harness, SubjectAdminPage::CourseUploadsTab, true); },
});
CORVIDA_SCREENSHOT(subjectAdminCoursesEmpty, {
    .name = QStringLiteral("subject-admin-course-uploads-empty"),
    .inApp = [](test::PageHarness &harness) { return subjectAdmin(harness, SubjectAdminPage::CourseUploadsTab, false); },
});
CORVIDA_SCREENSHOT(subjectAdminLoadError, {
    .name = QStringLiteral("subject-admin-load-error"),
    .inApp = [](test::PageHarness &harness) {
        return subjectAdmin(harness, SubjectAdminPage::TeacherRequestsTab, true, true);
    },
});

} // namespace
} // namespace corvida
