/*
 * Runs the label, deletion and bundle version actions as coroutines that call the admin service
 * and report back to the page. The page owns this object and may close during a wait, so each
 * action guards itself with a QPointer and checks it before touching members again. The admin
 * service is copied into a local shared pointer first, which keeps it alive for a call that
 * outlasts the page. Courses are taken by value for the same reason.
 */
#include "ui/pages/course_tile_actions.h"

#include "services/client/marketplace_api_service.h"
#include "services/sync/teacher_course_admin.h"
#include "ui/pages/bundle_versions_page.h"
#include "ui/pages/course_tile_dialogs.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QWidget>

namespace corvida {

// The page becomes the parent, so this object is deleted with it. The base is initialized before
// m_with, so page is read before the collaborators are moved.
CourseTileActions::CourseTileActions(Collaborators collaborators)
    : QObject(collaborators.page)
    , m_with(std::move(collaborators))
{
}

CourseTileActions::~CourseTileActions() = default;

bool CourseTileActions::pageShown() const
{
    return m_with.page && PageNavigator::isShown(m_with.page);
}

void CourseTileActions::start(QCoro::Task<void> task, const QString &what)
{
    startPageTask(m_with.page, std::move(task), what);
}

QCoro::Task<void> CourseTileActions::editCourseSubjectLabels(CourseVersion course)
{
    QPointer<CourseTileActions> self(this);
    // Taken once before the dialog opens, so the preselection and the save below refer to the same
    // server course even if the page's state changes meanwhile.
    const std::optional<TeacherCourseSummary> remote = m_with.findRemoteCourse(course.subject);
    const std::vector<SubjectLabelSummary> labels = m_with.subjectLabels();
    if (labels.empty()) {
        m_with.setMessage(QStringLiteral("No subject labels available. Ask admin to create labels first."), true);
        co_return;
    }
    QCoro::Task<std::optional<std::vector<qint64>>> asking = askSubjectLabels(
        m_with.page, course.subject, labels, initialSubjectLabelSelection(remote, labels));
    const std::optional<std::vector<qint64>> chosen = co_await std::move(asking);
    // No value means nothing was chosen and ends quietly; an empty list is still a choice and goes
    // on to be saved.
    if (!chosen || !self) {
        co_return;
    }
    const std::shared_ptr<TeacherCourseAdmin> admin = m_with.admin;
    try {
        QCoro::Task<qint64> saving = admin->saveSubjectLabels(
            course, remote ? std::optional<qint64>(remote->courseId) : std::nullopt, *chosen);
        co_await std::move(saving);
        if (!self) {
            co_return;
        }
        // Reloads the page's marketplace state before success is reported, since the labels on the
        // tiles come from it.
        QCoro::Task<void> refreshing = m_with.refreshMarketplaceState(true);
        co_await std::move(refreshing);
        if (self) {
            m_with.setMessage(QStringLiteral("Course subject labels updated."), false);
        }
    } catch (...) {
        // The failure is logged even when the page is gone; only the card needs this object.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Updating subject labels failed:" << text;
        if (self) {
            m_with.setMessage(QStringLiteral("Failed to update subject labels: ") + text, true);
        }
    }
}

QCoro::Task<void> CourseTileActions::confirmDeleteCourse(QPointer<QWidget> tile, CourseVersion course)
{
    QPointer<CourseTileActions> self(this);
    QCoro::Task<bool> asking = confirmCourseDeletion(m_with.page, course.subject);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self) {
        co_return;
    }
    const std::shared_ptr<TeacherCourseAdmin> admin = m_with.admin;
    // A failure of the local deletion reaches the task's root: logged, the
    // course stays listed and no card is shown.
    QCoro::Task<CourseDeletionResult> deleting = admin->deleteCourse(course);
    const CourseDeletionResult result = co_await std::move(deleting);
    // The tile is checked apart from this object, because it can be gone or hidden while the page
    // lives on.
    if (!self || !tile || !PageNavigator::isShown(tile)) {
        co_return;
    }
    // A server failure comes back as a value, not an exception. It is shown on the card, and
    // courseDeleted is then not called.
    if (result.serverFailure) {
        m_with.setMessage(QStringLiteral("Failed to delete marketplace course: ") + *result.serverFailure, true);
        co_return;
    }
    m_with.courseDeleted();
}

QCoro::Task<void> CourseTileActions::openBundleVersionsPage(CourseVersion course)
{
    QPointer<CourseTileActions> self(this);
    const std::shared_ptr<TeacherCourseAdmin> admin = m_with.admin;
    // A failed lookup or link reaches the task's root: logged, no card and no page.
    QCoro::Task<std::optional<qint64>> linking = admin->linkServerCourse(course);
    const std::optional<qint64> serverCourseId = co_await std::move(linking);
    if (!self) {
        co_return;
    }
    // No server course is an expected outcome, so the card shows a hint and not an error.
    if (!serverCourseId) {
        m_with.setMessage(QStringLiteral("No remote bundle found for ") + quoted(course.subject) +
                              QStringLiteral(". Upload bundle first."),
                          false);
        co_return;
    }
    // The page may still exist without being shown after the wait; the new page is then not
    // pushed.
    if (!pageShown()) {
        co_return;
    }
    PageNavigator::pushFrom(m_with.page, new BundleVersionsPage(*m_with.app, m_with.api, *serverCourseId, course.subject));
}

} // namespace corvida
