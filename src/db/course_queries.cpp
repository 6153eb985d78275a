/*
 * Creates, reads, changes and deletes course versions and tells the users concerned. Writers that
 * touch an existing course first collect the affected users, then write, then notify, because the
 * set is read from the same rows that the write may change or remove. Reads go directly to the
 * table objects of the database.
 */
#include "db/course_queries.h"

#include "db/app_database.h"

namespace corvida {

AppDatabase &CourseQueries::db()
{
    // The cast has no runtime check and holds because this object is the base part of an
    // AppDatabase; the protected constructor keeps it from being created on its own.
    return static_cast<AppDatabase &>(*this);
}

qint64 CourseQueries::createCourseVersion(const NewCourseVersion &course)
{
    AppDatabase &database = db();
    const qint64 id = database.courseVersions().insert({.teacherId = course.teacherId,
                                                        .subject = course.subject,
                                                        .sourcePath = course.sourcePath,
                                                        .granularity = course.granularity,
                                                        .textbookText = course.textbookText});
    // The teacher is enough here, as no student has been assigned to a course version that was
    // just created.
    database.notifySyncRelevantUsers({course.teacherId});
    return id;
}

std::optional<CourseVersion> CourseQueries::getCourseVersionById(qint64 courseVersionId)
{
    auto &courses = db().courseVersions();
    return courses.selectFirst(courses.col.id == courseVersionId);
}

std::vector<CourseVersion> CourseQueries::getCourseVersionsForTeacher(qint64 teacherId)
{
    auto &courses = db().courseVersions();
    return courses.select(courses.col.teacherId == teacherId);
}

std::unique_ptr<QueryStream<std::vector<CourseVersion>>> CourseQueries::watchCourseVersions(qint64 teacherId)
{
    auto &courses = db().courseVersions();
    return courses.watch(courses.col.teacherId == teacherId);
}

void CourseQueries::updateCourseVersionSubject(qint64 courseVersionId, const QString &subject)
{
    AppDatabase &database = db();
    // A new subject changes neither the teacher nor the assignments, so the set collected here
    // still fits after the update.
    const OrderedIdSet affected = database.syncAffectedUsersForCourseVersion(courseVersionId);
    auto &courses = database.courseVersions();
    courses.update({.subject = subject, .updatedAt = std::optional(QDateTime::currentDateTime())},
                   courses.col.id == courseVersionId);
    database.notifySyncRelevantUsers(affected);
}

void CourseQueries::updateCourseVersionTeacherId(const CourseVersionTeacher &change)
{
    AppDatabase &database = db();
    // Collected before and after the update, so that both teachers are told. Moving a course with
    // student 5 from teacher 3 to teacher 8 gives 3, 5 and then 8, 5, united as 3, 5, 8.
    OrderedIdSet affected = database.syncAffectedUsersForCourseVersion(change.courseVersionId);
    auto &courses = database.courseVersions();
    courses.update({.teacherId = change.teacherId, .updatedAt = std::optional(QDateTime::currentDateTime())},
                   courses.col.id == change.courseVersionId);
    affected.unite(database.syncAffectedUsersForCourseVersion(change.courseVersionId));
    database.notifySyncRelevantUsers(affected);
}

void CourseQueries::deleteCourseVersion(qint64 courseVersionId)
{
    AppDatabase &database = db();
    // Must come before the deletes: afterwards neither the teacher nor the assignments could be
    // found, and nobody would be notified.
    const OrderedIdSet affected = database.syncAffectedUsersForCourseVersion(courseVersionId);
    // One transaction, so a failure part-way does not leave a course stripped of some of its
    // records.
    database.transaction([&] {
        auto &sessions = database.chatSessions();
        std::vector<qint64> sessionIds;
        for (const ChatSession &session : sessions.select(sessions.col.courseVersionId == courseVersionId)) {
            sessionIds.push_back(session.id);
        }
        database.deleteSessionsWithRecords(sessionIds);
        database.progressEntries().deleteWhere(database.progressEntries().col.courseVersionId == courseVersionId);
        database.studentCourseAssignments().deleteWhere(database.studentCourseAssignments().col.courseVersionId ==
                                                        courseVersionId);
        database.courseNodes().deleteWhere(database.courseNodes().col.courseVersionId == courseVersionId);
        database.courseEdges().deleteWhere(database.courseEdges().col.courseVersionId == courseVersionId);
        database.courseRemoteLinks().deleteWhere(database.courseRemoteLinks().col.courseVersionId == courseVersionId);
        database.llmCalls().deleteWhere(database.llmCalls().col.courseVersionId == courseVersionId);
        // The course row goes last, after the rows that refer to it by id.
        database.courseVersions().deleteWhere(database.courseVersions().col.id == courseVersionId);
    });
    // Reached only when the transaction succeeded; an exception from the hook no longer undoes the
    // delete.
    database.notifySyncRelevantUsers(affected);
}

std::vector<CourseNode> CourseQueries::getCourseNodes(qint64 courseVersionId)
{
    auto &nodes = db().courseNodes();
    // The id settles the order of nodes that share an order index, so repeated reads list them
    // alike.
    return nodes.select(nodes.col.courseVersionId == courseVersionId, {nodes.col.orderIndex.asc(), nodes.col.id.asc()});
}

std::optional<CourseNode> CourseQueries::getCourseNodeByKey(qint64 courseVersionId, const QString &kpKey)
{
    auto &nodes = db().courseNodes();
    return nodes.selectFirst(nodes.col.courseVersionId == courseVersionId && nodes.col.kpKey == kpKey);
}

} // namespace corvida
