#pragma once

// The pending teacher registrations and course uploads under the subject
// labels the signed-in teacher administers, each approved or rejected at
// once. The server decides which requests the teacher sees; the page lists
// what it gets and keeps it in memory only. English only, in either UI
// language.

#include "services/client/moderation_records.h"
#include "ui/pages/moderation_page.h"

#include <vector>

namespace corvida {

class AppContext;

class SubjectAdminPage : public ModerationPage {
    Q_OBJECT

public:
    // Its server client is built over the context's secure storage; the
    // first load starts at once.
    explicit SubjectAdminPage(AppContext &context, QWidget *parent = nullptr);
    ~SubjectAdminPage() override;

    enum Tab { TeacherRequestsTab, CourseUploadsTab };
    void showTab(Tab tab);

    const std::vector<TeacherRegistrationApprovalRequest> &teacherRequests() const { return m_teacherRequests; }
    const std::vector<CourseUploadApprovalRequest> &courseRequests() const { return m_courseRequests; }

    QCoro::Task<void> decideTeacher(qint64 requestId, bool approve) override;
    QCoro::Task<void> decideCourse(qint64 requestId, bool approve) override;

protected:
    QCoro::Task<ApplyLists> fetchLists(std::shared_ptr<MarketplaceApiService> api) override;
    void showLists() override;

private:
    std::vector<TeacherRegistrationApprovalRequest> m_teacherRequests;
    std::vector<CourseUploadApprovalRequest> m_courseRequests;

    ModerationList *m_teacherList;
    ModerationList *m_courseList;
};

} // namespace corvida
