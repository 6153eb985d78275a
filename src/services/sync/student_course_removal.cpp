/*
 * Takes a course off a student's device and works out why it went. confirmStudentCourseListed asks
 * the server for the enrollments; when the course is missing from the answer, it gets a reason
 * from findCourseRemovalReasons and hands over to removeRemoteCourseFromStudent. That function
 * deletes in a fixed order: it notes the clip paths, removes the student's rows, then an
 * unassigned course version, then the clip files, and records the removal last.
 * StudentCourseRemovals keeps these records in memory and signals each one. Doubt favours keeping
 * the course: a failed or late listing removes nothing.
 */
#include "services/sync/student_course_removal.h"

#include "common/async.h"
#include "common/errors.h"
#include "common/precise_timer.h"
#include "db/app_database.h"
#include "services/client/marketplace_api_service.h"
#include "services/speech/message_audio.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSet>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcCourseRemoval, "corvida.sync.removal")

// The saved speech clips of the student's messages in the course, by message.
std::vector<std::pair<qint64, QString>> speechClipsOf(AppDatabase &database, const StudentCourseKey &key)
{
    std::vector<std::pair<qint64, QString>> clips;
    // Clip paths are resolved with the settings, so without a settings row the list is empty and
    // no clip is deleted later.
    const std::optional<AppSetting> settings = database.appSettings().selectFirst();
    if (!settings) {
        return clips;
    }
    auto &sessions = database.chatSessions();
    for (const ChatSession &session :
         sessions.select(sessions.col.studentId == key.studentId && sessions.col.courseVersionId == key.courseVersionId)) {
        for (const ChatMessage &message : database.getMessagesForSession(session.id)) {
            // The message id travels with the path so that the deletion can later check whether
            // that message is really gone. Whether the file exists is also left to that point.
            if (const std::optional<QString> path = messageAudioPath(message, settings)) {
                clips.emplace_back(message.id, *path);
            }
        }
    }
    return clips;
}

// The listing holds the service while it runs, since its waiter may have
// stopped waiting for it.
QCoro::Task<std::vector<EnrollmentSummary>> enrollmentsOf(std::shared_ptr<const MarketplaceApiService> api)
{
    QCoro::Task<std::vector<EnrollmentSummary>> listing = api->listEnrollments();
    co_return co_await std::move(listing);
}

// A clip is named after its message, so one whose message is still there
// (rows kept after all) stays.
void deleteSpeechClipsOfGoneMessages(AppDatabase &database, const std::vector<std::pair<qint64, QString>> &clips)
{
    auto &messages = database.chatMessages();
    for (const auto &[messageId, path] : clips) {
        // The tests run in order: a message that still exists keeps its clip, a file already gone
        // is passed over silently, and only a failed delete is logged. A failure does not stop the
        // remaining clips.
        if (!messages.selectFirst(messages.col.id == messageId) && QFile::exists(path) && !QFile::remove(path)) {
            qCWarning(lcCourseRemoval).noquote() << "Could not delete the speech clip" << path;
        }
    }
}

} // namespace

StudentCourseRemovals::StudentCourseRemovals(QObject *parent)
    : QObject(parent)
{
}

void StudentCourseRemovals::record(const StudentCourseRemoval &removal)
{
    // Stored before the signal, so a directly connected slot that calls find already gets this
    // removal.
    m_removals.push_back(removal);
    emit removed(removal);
}

std::optional<StudentCourseRemoval> StudentCourseRemovals::find(qint64 studentId, qint64 courseVersionId) const
{
    // Walks from the newest entry back, since the list is only ever appended to. If a course left
    // by an approved quit, came back and was then deleted, both entries exist and courseDeleted is
    // the one returned.
    for (auto it = m_removals.rbegin(); it != m_removals.rend(); ++it) {
        if (it->studentId == studentId && it->courseVersionId == courseVersionId) {
            return *it;
        }
    }
    return std::nullopt;
}

void removeCourseVersionIfUnassigned(AppDatabase &database, qint64 courseVersionId)
{
    // Must run after the leaving student's own assignment is deleted, or that assignment would
    // keep the course version alive. Another student's assignment keeps it on purpose.
    if (database.getAssignmentsForCourse(courseVersionId).empty()) {
        database.deleteCourseVersion(courseVersionId);
    }
}

void removeRemoteCourseFromStudent(AppDatabase &database, qint64 studentId, qint64 remoteCourseId,
                                   CourseRemovalReason reason, StudentCourseRemovals *removals)
{
    const std::optional<qint64> course = database.getCourseVersionIdForRemoteCourse(remoteCourseId);
    if (!course) {
        return;
    }
    // Read before the delete: the course version itself may go with it.
    const std::optional<CourseVersion> version = database.getCourseVersionById(*course);
    const StudentCourseKey key{.studentId = studentId, .courseVersionId = *course};
    // Has to precede the delete: the paths are found through the session and message rows that
    // deleteStudentCourseData removes.
    const std::vector<std::pair<qint64, QString>> clips = speechClipsOf(database, key);
    database.deleteStudentCourseData(key);
    removeCourseVersionIfUnassigned(database, *course);
    // Only once the rows' removal is committed: inside a caller's
    // transaction that may still roll back, the clips stay.
    if (!database.inTransaction()) {
        deleteSpeechClipsOfGoneMessages(database, clips);
    }
    if (removals) {
        // Comes last because record emits at once, and listeners should find the rows already
        // gone. The subject is empty when the version could not be read.
        removals->record({.studentId = studentId,
                          .courseVersionId = *course,
                          .remoteCourseId = remoteCourseId,
                          .subject = version ? version->subject : QString(),
                          .reason = reason});
    }
}

// False is returned only at the very end, after a listing that arrived and lacked the course.
// Every case that cannot be decided returns true.
QCoro::Task<bool> confirmStudentCourseListed(std::shared_ptr<const MarketplaceApiService> api,
                                             std::shared_ptr<AppDatabase> database, qint64 studentId,
                                             qint64 courseVersionId,
                                             std::shared_ptr<StudentCourseRemovals> removals,
                                             std::chrono::milliseconds answerLimit)
{
    if (!database) {
        co_return true;
    }
    const std::optional<User> user = database->getUserById(studentId);
    const std::optional<qint64> remoteCourse = database->getRemoteCourseIdForCourseVersion(courseVersionId);
    // The order matters: user is tested before it is dereferenced, and remoteCourse likewise. A
    // missing remote user id counts as 0 and ends here.
    if (!api || !user || user->role != QLatin1String("student") || user->remoteUserId.value_or(0) <= 0 ||
        !remoteCourse || *remoteCourse <= 0) {
        co_return true;
    }
    std::vector<EnrollmentSummary> enrollments;
    try {
        // The student waits for this answer before the session starts, so a
        // server that is slow to give it (busy, or a connection that hangs)
        // is not waited for longer than the limit: the next sync decides.
        SharedResult<std::vector<EnrollmentSummary>> listed;
        QCoro::Task<std::vector<EnrollmentSummary>> listing = enrollmentsOf(api);
        // The listing and the timer race to settle the same result. The listing runs detached, so
        // when the timer wins, this function moves on without waiting for the request to finish.
        runDetached(listed.completeFrom(std::move(listing)), QStringLiteral("course listing check"));
        const TimerPtr limit = singleShotTimer(answerLimit, [listed]() mutable {
            listed.setException(std::make_exception_ptr(
                StateError(QStringLiteral("The server did not list the enrollments in time."))));
        });
        enrollments = co_await listed;
    } catch (const std::exception &error) {
        qCInfo(lcCourseRemoval) << "Could not ask the server whether course" << *remoteCourse
                                << "is still listed:" << errorText(error);
        co_return true;
    }
    // An empty listing that arrived without an error is an answer too: the loop finds nothing and
    // the course counts as gone.
    for (const EnrollmentSummary &enrollment : enrollments) {
        if (enrollment.courseId == *remoteCourse) {
            co_return true;
        }
    }
    const QList<qint64> gone{*remoteCourse};
    // Passing true is justified by the listing just read. Without an approved quit request, the
    // reason then becomes courseDeleted.
    QCoro::Task<QHash<qint64, CourseRemovalReason>> asking = findCourseRemovalReasons(api, gone, true);
    const QHash<qint64, CourseRemovalReason> reasons = co_await std::move(asking);
    // A sync may have taken it meanwhile, and recorded it already.
    if (database->getCourseVersionIdForRemoteCourse(*remoteCourse) == courseVersionId) {
        removeRemoteCourseFromStudent(*database, studentId, *remoteCourse,
                                      reasons.value(*remoteCourse, CourseRemovalReason::noLongerAvailable),
                                      removals.get());
    }
    co_return false;
}

QCoro::Task<QHash<qint64, CourseRemovalReason>>
findCourseRemovalReasons(std::shared_ptr<const MarketplaceApiService> api, QList<qint64> remoteCourseIds,
                         bool knownNotEnrolled)
{
    QHash<qint64, CourseRemovalReason> reasons;
    for (const qint64 id : remoteCourseIds) {
        // Filled in for every id beforehand, so the early return and a failed request both leave a
        // complete map.
        reasons.insert(id, CourseRemovalReason::noLongerAvailable);
    }
    if (!api || remoteCourseIds.isEmpty()) {
        co_return reasons;
    }
    try {
        QCoro::Task<std::vector<StudentQuitRequestSummary>> listing = api->listStudentQuitRequests();
        const std::vector<StudentQuitRequestSummary> quits = co_await std::move(listing);
        QSet<qint64> quitApproved;
        for (const StudentQuitRequestSummary &quit : quits) {
            if (quit.status == QLatin1String("approved")) {
                quitApproved.insert(quit.courseId);
            }
        }
        // With ids 7 and 9 and an approved quit for 7 only, 7 becomes quitApproved. 9 becomes
        // courseDeleted if knownNotEnrolled is set and otherwise keeps noLongerAvailable. One
        // approved request is enough, whatever other requests the course has.
        for (const qint64 id : remoteCourseIds) {
            if (quitApproved.contains(id)) {
                reasons.insert(id, CourseRemovalReason::quitApproved);
            } else if (knownNotEnrolled) {
                reasons.insert(id, CourseRemovalReason::courseDeleted);
            }
        }
    } catch (const std::exception &error) {
        qCWarning(lcCourseRemoval) << "Could not ask the server why a course left the student:" << errorText(error);
    }
    co_return reasons;
}

} // namespace corvida
