#pragma once

// Taking a course off a student's device, the one way every sync does it,
// and the record of why it went, for the pages that had it open or listed.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;
class MarketplaceApiService;

// Why the server no longer has a course for the student. The server ends an
// enrollment only when the teacher approves the student's quit request or
// when the course itself is deleted.
enum class CourseRemovalReason {
    quitApproved,
    courseDeleted,
    // Nothing told which: no approved quit request, and the enrollment not
    // known to have ended (or the quit requests failed to load).
    noLongerAvailable,
};

struct StudentCourseRemoval {
    qint64 studentId = 0;
    qint64 courseVersionId = 0;
    qint64 remoteCourseId = 0;
    QString subject{}; // the course's name as it was on this device
    CourseRemovalReason reason = CourseRemovalReason::noLongerAvailable;
};

// The removals of this run of the application, announced as they happen.
class StudentCourseRemovals : public QObject {
    Q_OBJECT

public:
    explicit StudentCourseRemovals(QObject *parent = nullptr);

    void record(const StudentCourseRemoval &removal);
    // The latest removal of that student's course version, if any.
    std::optional<StudentCourseRemoval> find(qint64 studentId, qint64 courseVersionId) const;

signals:
    void removed(const corvida::StudentCourseRemoval &removal);

private:
    std::vector<StudentCourseRemoval> m_removals;
};

// The course version goes when no student is assigned to it any more.
void removeCourseVersionIfUnassigned(AppDatabase &database, qint64 courseVersionId);

// The student's sessions, progress and assignment of the course linked to
// the server's `remoteCourseId` go, then the course version itself when
// nobody else has it, then the saved speech clips of the sessions' messages
// (outside a caller's transaction only, so never before the rows' removal
// commits); the removal is recorded in `removals` when given.
// Nothing happens when no local course has that link.
void removeRemoteCourseFromStudent(AppDatabase &database, qint64 studentId, qint64 remoteCourseId,
                                   CourseRemovalReason reason = CourseRemovalReason::noLongerAvailable,
                                   StudentCourseRemovals *removals = nullptr);

// Whether the server still lists the course version among the signed-in
// student's enrollments, asked at the moment it matters (before a new
// session or a saved view of the course), since a sync may be a minute
// away. One it no longer lists leaves the device at once, as a sync would
// take it (recorded in `removals`), and the answer is false. True for a
// course with no server link, a user who is not a student of the server,
// and when the server cannot be asked or gives no answer within
// `answerLimit`: studying offline goes on, and the next sync decides.
inline constexpr std::chrono::milliseconds kCourseListingAnswerLimit{8000};
QCoro::Task<bool> confirmStudentCourseListed(std::shared_ptr<const MarketplaceApiService> api,
                                             std::shared_ptr<AppDatabase> database, qint64 studentId,
                                             qint64 courseVersionId,
                                             std::shared_ptr<StudentCourseRemovals> removals,
                                             std::chrono::milliseconds answerLimit = kCourseListingAnswerLimit);

// Why each of these server courses left the signed-in student, asking the
// server for the student's quit requests: an approved quit request tells
// its course, and a course the caller knows the student is no longer
// enrolled in otherwise went with its deletion. Never fails: what it cannot
// tell stays noLongerAvailable.
QCoro::Task<QHash<qint64, CourseRemovalReason>>
findCourseRemovalReasons(std::shared_ptr<const MarketplaceApiService> api, QList<qint64> remoteCourseIds,
                         bool knownNotEnrolled);

} // namespace corvida
