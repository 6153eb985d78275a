/*
 * Connects a teacher's local courses with their server counterparts: matching by name, saving
 * labels, deleting, and listing student sessions, plus the texts and preselections these actions
 * show. The asynchronous methods copy the database pointer and service pointers before their first
 * await and use only those copies afterwards. Each database access goes through a check that the
 * database still exists, since it may vanish during a server call. Deletion and session loading
 * hand server errors back in their result, while linking and label saving let them throw.
 */
#include "services/sync/teacher_course_admin.h"

#include "common/errors.h"
#include "db/app_database.h"
#include "services/client/marketplace_api_service.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/teacher_marketplace_upload_service.h"

#include <algorithm>

namespace corvida {

namespace {

constexpr int kShownHashLength = 12;

// The database may be closed and replaced (a restore) while a call waits on
// the server; nothing may reach a closed one.
AppDatabase &stillOpen(const QPointer<AppDatabase> &database)
{
    // A QPointer becomes null when its object is destroyed, so this turns a vanished database into
    // an error instead of a null dereference. Call it anew after each co_await and don't keep the
    // reference across one.
    if (!database) {
        throw StateError(QLatin1String(SqlDatabase::kClosedMessage));
    }
    return *database;
}

} // namespace

// The version suffix goes before normalising, so local and server subjects that differ only in
// that suffix get the same key. Both sides of a comparison must use this function.
QString courseNameKey(const QString &subject)
{
    return normalizeCourseNameKey(enrollmentsync::stripVersionSuffix(subject));
}

QString courseDeletionSentence(const QString &subject)
{
    return QStringLiteral("I understand students ") + subject + QStringLiteral(" progress will be deleted");
}

// Spaces around the typed text are forgiven, but the rest must match exactly, letter case
// included.
bool courseDeletionConfirmed(const QString &typed, const QString &subject)
{
    return typed.trimmed() == courseDeletionSentence(subject);
}

std::vector<qint64> initialSubjectLabelSelection(const std::optional<TeacherCourseSummary> &serverCourse,
                                                 const std::vector<SubjectLabelSummary> &labels)
{
    std::vector<qint64> selection;
    if (serverCourse) {
        for (const SubjectLabelSummary &label : serverCourse->subjectLabels) {
            // Drops repeated ids while keeping the server's order: 4, 7, 4 becomes 4, 7.
            if (std::find(selection.begin(), selection.end(), label.subjectLabelId) == selection.end()) {
                selection.push_back(label.subjectLabelId);
            }
        }
    }
    // Also reached when the server course exists but has no labels. If no label has the slug
    // "others", the selection stays empty.
    if (selection.empty()) {
        for (const SubjectLabelSummary &label : labels) {
            if (label.slug == QLatin1String("others")) {
                selection.push_back(label.subjectLabelId);
                break;
            }
        }
    }
    return selection;
}

QString bundleVersionTitle(const TeacherBundleVersionSummary &version)
{
    return QStringLiteral("v%1").arg(version.version) + (version.isLatest ? QStringLiteral(" (latest)") : QString());
}

QString bundleVersionSubtitle(const TeacherBundleVersionSummary &version)
{
    // Only the first 12 characters of the hash are shown; a shorter one appears whole.
    return QStringLiteral("id=%1, hash=%2, size=%3 bytes, created=%4")
               .arg(version.bundleVersionId)
               .arg(version.hash.left(kShownHashLength))
               .arg(version.sizeBytes)
               .arg(version.createdAt) +
           (version.fileMissing ? QStringLiteral(" [file missing]") : QString());
}

TeacherCourseAdmin::TeacherCourseAdmin(AppDatabase &database, std::shared_ptr<MarketplaceApiService> api,
                                       std::shared_ptr<SessionSyncService> sessionSync)
    : m_database(&database)
    , m_api(std::move(api))
    , m_sessionSync(std::move(sessionSync))
{
}

// A stored link wins and needs no server call. Otherwise the first listed course with an equal
// name key decides, and nullopt means that no usable match was found.
QCoro::Task<std::optional<qint64>> TeacherCourseAdmin::linkServerCourse(CourseVersion course) const
{
    const QPointer<AppDatabase> database = m_database;
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    const qint64 linked = stillOpen(database).getRemoteCourseId(course.id).value_or(0);
    if (linked >= 1) {
        co_return linked;
    }
    QCoro::Task<std::vector<TeacherCourseSummary>> listing = api->listTeacherCourses();
    const std::vector<TeacherCourseSummary> courses = co_await std::move(listing);
    const QString key = courseNameKey(course.subject);
    for (const TeacherCourseSummary &serverCourse : courses) {
        if (courseNameKey(serverCourse.subject) == key) {
            // An id below 1 cannot be linked, and the search ends here without trying later
            // courses of the same name.
            if (serverCourse.courseId < 1) {
                break;
            }
            // Storing the link lets the next call return early without listing courses. The
            // database is checked again because the listing was awaited in between.
            stillOpen(database).upsertCourseRemoteLink({.courseVersionId = course.id,
                                                        .remoteCourseId = serverCourse.courseId});
            co_return serverCourse.courseId;
        }
    }
    co_return std::nullopt;
}

// Creates the server course only when no id is given, then links it, then sets its labels. Returns
// the id used.
QCoro::Task<qint64> TeacherCourseAdmin::saveSubjectLabels(CourseVersion course, std::optional<qint64> serverCourseId,
                                                          std::vector<qint64> labelIds) const
{
    const QPointer<AppDatabase> database = m_database;
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    qint64 courseId = serverCourseId.value_or(0);
    if (!serverCourseId) {
        QCoro::Task<TeacherCourseSummary> creating = api->createTeacherCourse(course.subject, labelIds);
        const TeacherCourseSummary created = co_await std::move(creating);
        courseId = created.courseId;
    }
    // Linked before the label update, so if that update fails the local course still knows its
    // server course and a later attempt need not create another.
    stillOpen(database).upsertCourseRemoteLink({.courseVersionId = course.id, .remoteCourseId = courseId});
    QCoro::Task<TeacherCourseSummary> updating = api->updateCourseSubjectLabels(courseId, labelIds);
    co_await std::move(updating);
    co_return courseId;
}

// The server copy goes first and the local one only if that worked or the course was never linked.
// After a server failure the local course and its link remain, so the deletion can be tried again.
QCoro::Task<CourseDeletionResult> TeacherCourseAdmin::deleteCourse(CourseVersion course) const
{
    const QPointer<AppDatabase> database = m_database;
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    const qint64 remoteCourseId = stillOpen(database).getRemoteCourseId(course.id).value_or(0);
    CourseDeletionResult result;
    if (remoteCourseId > 0) {
        try {
            QCoro::Task<void> deleting = api->deleteTeacherCourse(remoteCourseId);
            co_await std::move(deleting);
        } catch (...) {
            // Kept as text in the result, so the caller learns of the refusal without an
            // exception. A closed database, by contrast, still throws from this method.
            result.serverFailure = errorDescription(std::current_exception());
        }
    }
    if (!result.serverFailure) {
        stillOpen(database).deleteCourseVersion(course.id);
    }
    co_return result;
}

// Fetching is best effort and happens only for a signed-in teacher; anyone else gets just the
// local sessions. The course id narrows the fetch call alone, as the local query takes only the
// student id.
QCoro::Task<StudentSessionsListing> TeacherCourseAdmin::loadStudentSessions(std::optional<User> signedIn,
                                                                            qint64 studentId,
                                                                            std::optional<qint64> courseVersionId) const
{
    const QPointer<AppDatabase> database = m_database;
    const std::shared_ptr<SessionSyncService> sessionSync = m_sessionSync;
    StudentSessionsListing listing;
    if (signedIn && signedIn->role == QLatin1String("teacher")) {
        try {
            // Thrown inside the try on purpose: a missing sync service ends up as fetchFailure,
            // and the local listing still follows.
            if (!sessionSync) {
                throw StateError(QStringLiteral("The session sync is not available."));
            }
            QCoro::Task<void> fetching =
                sessionSync->materializeTeacherArtifactsForView(courseVersionId, *signedIn, studentId);
            co_await std::move(fetching);
        } catch (...) {
            // The sessions already on this device are still worth showing.
            listing.fetchFailure = errorDescription(std::current_exception());
        }
    }
    // Read after the fetch so that newly stored sessions are included. It stands outside the try,
    // so database errors reach the caller.
    listing.sessions = stillOpen(database).getSessionsForStudent(studentId);
    co_return listing;
}

} // namespace corvida
