#pragma once

// The teacher home's course actions that join a local course version to its
// server course: finding (and storing) the link, choosing the server
// course's subject labels, deleting a course on the server and then
// locally, and a student's sessions fetched from the server for viewing.
// The rules the dialogs need are plain functions beside them.

#include "db/session_queries.h"
#include "db/tables_accounts.h"
#include "services/client/marketplace_records.h"
#include "services/client/teacher_course_records.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;
class MarketplaceApiService;
class SessionSyncService;

// Trimmed, without its version suffix, lower-cased, blank runs folded: the
// key local course versions and server courses match by.
QString courseNameKey(const QString &subject);

// "I understand students <subject> progress will be deleted", the subject
// exactly as stored.
QString courseDeletionSentence(const QString &subject);
// The typed text, without surrounding white space, is the sentence exactly.
bool courseDeletionConfirmed(const QString &typed, const QString &subject);

// The labels ticked when the dialog opens: the server course's labels in
// their order, else the first label whose slug is "others", else none.
std::vector<qint64> initialSubjectLabelSelection(const std::optional<TeacherCourseSummary> &serverCourse,
                                                 const std::vector<SubjectLabelSummary> &labels);

// A bundle version row: "v3 (latest)" and
// "id=.., hash=<first 12>, size=.. bytes, created=..[ [file missing]]".
QString bundleVersionTitle(const TeacherBundleVersionSummary &version);
QString bundleVersionSubtitle(const TeacherBundleVersionSummary &version);

struct CourseDeletionResult {
    // The server refused or failed: nothing was deleted locally.
    std::optional<QString> serverFailure{};
};

// What the student's sessions list got: the local sessions, newest first,
// and the text of a failed fetch from the server (the local ones are listed
// all the same).
struct StudentSessionsListing {
    std::vector<StudentSessionInfo> sessions{};
    std::optional<QString> fetchFailure{};
};

class TeacherCourseAdmin {
public:
    // `sessionSync` may be empty (no sessions are fetched then).
    TeacherCourseAdmin(AppDatabase &database, std::shared_ptr<MarketplaceApiService> api,
                       std::shared_ptr<SessionSyncService> sessionSync = {});

    // The linked server course id; without one (or below 1), the teacher's
    // server course of the same name key, asked fresh and then linked.
    // None when there is no such course.
    QCoro::Task<std::optional<qint64>> linkServerCourse(CourseVersion course) const;

    // Creates the server course when `serverCourseId` is none, links the
    // version to it and sets its labels in the given order; the course id.
    // What completed before a failure stays.
    QCoro::Task<qint64> saveSubjectLabels(CourseVersion course, std::optional<qint64> serverCourseId,
                                          std::vector<qint64> labelIds) const;

    // Deletes the linked server course, then (only if that went well, or
    // there is no link) the course version with everything that hangs on it.
    // A failure of the local deletion is thrown.
    QCoro::Task<CourseDeletionResult> deleteCourse(CourseVersion course) const;

    // For a signed-in teacher, fetches the student's artifacts (of that
    // course version only, when given) into the local database, then lists
    // the student's local sessions.
    QCoro::Task<StudentSessionsListing> loadStudentSessions(std::optional<User> signedIn, qint64 studentId,
                                                            std::optional<qint64> courseVersionId) const;

private:
    QPointer<AppDatabase> m_database;
    std::shared_ptr<MarketplaceApiService> m_api;
    std::shared_ptr<SessionSyncService> m_sessionSync;
};

} // namespace corvida
