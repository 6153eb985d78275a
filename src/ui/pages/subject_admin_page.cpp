/*
 * Fills two tabs, teacher requests and course uploads, and sends the decisions made on them.
 * fetchLists() gets both lists and returns a function that stores them, and showLists() hands the
 * stored lists to the base class to be drawn. Decisions go through the base class's act().
 */
#include "ui/pages/subject_admin_page.h"

#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"

#include <QTabBar>

namespace corvida {

SubjectAdminPage::SubjectAdminPage(AppContext &context, QWidget *parent)
    : ModerationPage(QStringLiteral("SubjectAdminPage"),
                     std::make_shared<MarketplaceApiService>(context.services()->secureStorage), parent)
    , m_teacherList(new ModerationList(QStringLiteral("teacher_requests_list"),
                                       QStringLiteral("No teacher requests for your labels.")))
    , m_courseList(new ModerationList(QStringLiteral("course_uploads_list"),
                                      QStringLiteral("No new course uploads for your labels.")))
{
    frame()->bar()->setTitle(QStringLiteral("Subject Admin"));
    frame()->bar()->setBackButtonVisible(true);
    frame()->bar()->setActions(buildAppBarActionsWithClose(this, &context, {refreshButton()}));
    // The order of these two calls must match the Tab enum, whose values showTab() uses as tab
    // indexes: 0 for teacher requests, 1 for course uploads.
    frame()->addTab(QStringLiteral("Teacher Requests"), m_teacherList);
    frame()->addTab(QStringLiteral("Course Uploads"), m_courseList);
    // Comes last, when the base class and both lists are built; a virtual call made from here
    // reaches this class's overrides.
    start(load(), QStringLiteral("Loading the subject admin page"));
}

SubjectAdminPage::~SubjectAdminPage() = default;

void SubjectAdminPage::showTab(Tab tab)
{
    frame()->tabBar()->setCurrentIndex(tab);
}

// The lists are fetched one after the other into locals, and no member changes here. If either
// call throws, no function is returned and both stored lists stay as they were.
QCoro::Task<ModerationPage::ApplyLists> SubjectAdminPage::fetchLists(std::shared_ptr<MarketplaceApiService> api)
{
    QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>> teachersCall =
        api->listSubjectAdminTeacherRegistrationRequests();
    std::vector<TeacherRegistrationApprovalRequest> teachers = co_await std::move(teachersCall);
    QCoro::Task<std::vector<CourseUploadApprovalRequest>> coursesCall = api->listSubjectAdminCourseUploadRequests();
    std::vector<CourseUploadApprovalRequest> courses = co_await std::move(coursesCall);
    // The function is mutable so that it can move the lists out of itself, and so it can deliver
    // them only once. It captures the page, which must still exist when it runs.
    co_return [this, teachers = std::move(teachers), courses = std::move(courses)]() mutable {
        m_teacherRequests = std::move(teachers);
        m_courseRequests = std::move(courses);
    };
}

void SubjectAdminPage::showLists()
{
    showRequests(m_teacherList, m_teacherRequests, m_courseList, m_courseRequests);
}

// Only the chosen branch is evaluated, so a single request is made, and its task is handed to
// act().
QCoro::Task<void> SubjectAdminPage::decideTeacher(qint64 requestId, bool approve)
{
    QCoro::Task<void> acting = act(approve ? api()->approveSubjectAdminTeacherRegistration(requestId)
                                           : api()->rejectSubjectAdminTeacherRegistration(requestId));
    co_await std::move(acting);
}

// Follows decideTeacher(), with the calls for course uploads; the id must come from
// m_courseRequests.
QCoro::Task<void> SubjectAdminPage::decideCourse(qint64 requestId, bool approve)
{
    QCoro::Task<void> acting = act(approve ? api()->approveSubjectAdminCourseUpload(requestId)
                                           : api()->rejectSubjectAdminCourseUpload(requestId));
    co_await std::move(acting);
}

} // namespace corvida
