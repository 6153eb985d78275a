#pragma once

// The home of a signed-in administrator: the server's users (a teacher may
// be removed), the pending teacher registrations and course uploads, and
// the subject labels with their subject admins. Every list comes from the
// server at each load and is kept in memory only. Every action that
// succeeds loads again; a failed one shows its message in a snack bar and
// leaves the lists as they were. English only, in either UI language.

#include "services/client/moderation_records.h"
#include "ui/pages/moderation_page.h"

#include <QPointer>

#include <vector>

class QPushButton;

namespace corvida {

class AppContext;
class AuthController;

class AdminHomePage : public ModerationPage {
    Q_OBJECT

public:
    // Its server client is built over the context's secure storage; the
    // first load starts at once.
    explicit AdminHomePage(AppContext &context, QWidget *parent = nullptr);
    ~AdminHomePage() override;

    enum Tab { UsersTab, TeacherRequestsTab, CourseUploadsTab, SubjectLabelsTab };
    void showTab(Tab tab);

    const std::vector<AdminUserSummary> &users() const { return m_users; }
    const std::vector<AdminSubjectLabelSummary> &subjectLabels() const { return m_labels; }
    const std::vector<TeacherRegistrationApprovalRequest> &teacherRequests() const { return m_teacherRequests; }
    const std::vector<CourseUploadApprovalRequest> &courseRequests() const { return m_courseRequests; }

    // The page's actions (public for its tests and screens). None fails: a
    // failure is shown on the page.
    QCoro::Task<void> decideTeacher(qint64 requestId, bool approve) override;
    QCoro::Task<void> decideCourse(qint64 requestId, bool approve) override;
    // Asks first.
    QCoro::Task<void> deleteTeacher(AdminUserSummary user);
    // A blank name does nothing.
    QCoro::Task<void> createSubjectLabel();
    QCoro::Task<void> editSubjectLabel(AdminSubjectLabelSummary label);
    // Offers the loaded users of role "teacher"; with none, says so.
    QCoro::Task<void> assignSubjectAdmin(AdminSubjectLabelSummary label);
    QCoro::Task<void> removeSubjectAdmin(AdminSubjectLabelSummary label, SubjectAdminAssignmentSummary admin);

protected:
    QCoro::Task<ApplyLists> fetchLists(std::shared_ptr<MarketplaceApiService> api) override;
    void showLists() override;

private:
    void retitle();
    QWidget *buildUserCard(const AdminUserSummary &user);
    QWidget *buildLabelCard(const AdminSubjectLabelSummary &label);

    QPointer<AuthController> m_auth;
    std::vector<AdminUserSummary> m_users;
    std::vector<AdminSubjectLabelSummary> m_labels;
    std::vector<TeacherRegistrationApprovalRequest> m_teacherRequests;
    std::vector<CourseUploadApprovalRequest> m_courseRequests;

    ModerationList *m_userList;
    ModerationList *m_teacherList;
    ModerationList *m_courseList;
    ModerationList *m_labelList;
    QPushButton *m_createLabelButton;
};

} // namespace corvida
