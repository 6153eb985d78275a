/*
 * Works out which local users a write may affect and passes them to the installed hook as one
 * notice. The collecting functions read the rows as they stand, so a writer that moves or deletes
 * rows has to call them before the write. The result goes through notifySyncRelevantUsers, which
 * marks it as enrollment data only, and notifySyncRelevantChange, which runs the hook.
 */
#include "db/change_notice.h"

#include "db/app_database.h"


namespace corvida {

namespace {

const QString kTeacherRole = QStringLiteral("teacher");
const QString kStudentRole = QStringLiteral("student");

} // namespace

OrderedIdSet::OrderedIdSet(std::initializer_list<qint64> ids)
{
    for (const qint64 id : ids) {
        insert(id);
    }
}

bool OrderedIdSet::insert(qint64 id)
{
    // List and index have to change together, or contains and values would disagree. Inserting 5,
    // 3 and 5 leaves 5, 3, and the last call returns false.
    if (m_index.contains(id)) {
        return false;
    }
    m_index.insert(id);
    m_ids.push_back(id);
    return true;
}

void OrderedIdSet::unite(const OrderedIdSet &other)
{
    for (const qint64 id : other.m_ids) {
        insert(id);
    }
}

bool OrderedIdSet::contains(qint64 id) const
{
    return m_index.contains(id);
}

SyncRelevantChange::SyncRelevantChange(const OrderedIdSet &userIds, bool enrollmentRelevant, bool sessionRelevant)
    : m_enrollmentRelevant(enrollmentRelevant), m_sessionRelevant(sessionRelevant)
{
    OrderedIdSet kept;
    for (const qint64 id : userIds) {
        // The ids 4, 0, 7 become 4, 7. A set holding just 0 becomes an empty notice, which
        // notifySyncRelevantChange drops.
        if (id > 0) {
            kept.insert(id);
        }
    }
    m_userIds = kept.values();
}

void AppDatabase::notifySyncRelevantUsers(const OrderedIdSet &userIds)
{
    notifySyncRelevantChange(SyncRelevantChange(userIds, true, false));
}

void AppDatabase::notifySyncRelevantChange(const SyncRelevantChange &change)
{
    // Calling an empty std::function would throw, so a database with no hook installed stops here.
    if (!m_onSyncRelevantChange || change.isEmpty()) {
        return;
    }
    // A copy: a receiver may install another hook while this one runs.
    const SyncRelevantChangeHook hook = m_onSyncRelevantChange;
    hook(change);
}

OrderedIdSet AppDatabase::syncAffectedUsersForUser(qint64 userId)
{
    const std::optional<User> user = m_users.selectFirst(m_users.col.id == userId);
    if (!user) {
        return {};
    }
    if (user->role == kTeacherRole) {
        return syncAffectedUsersForTeacher(userId);
    }
    if (user->role == kStudentRole) {
        return syncAffectedUsersForStudent(userId);
    }
    // A user with neither role affects no one else, whereas an unknown id above gives an empty set
    // and so no notice.
    return {userId};
}

OrderedIdSet AppDatabase::syncAffectedUsersForStudent(qint64 studentId)
{
    OrderedIdSet ids;
    if (studentId > 0) {
        ids.insert(studentId);
    }
    // The student comes first, then the teachers; one who teaches the student in two courses is
    // named once.
    for (const CourseVersion &course : getAssignedCoursesForStudent(studentId)) {
        if (course.teacherId > 0) {
            ids.insert(course.teacherId);
        }
    }
    return ids;
}

OrderedIdSet AppDatabase::syncAffectedUsersForTeacher(qint64 teacherId)
{
    OrderedIdSet ids;
    if (teacherId > 0) {
        ids.insert(teacherId);
    }
    for (const CourseVersion &course : getCourseVersionsForTeacher(teacherId)) {
        for (const StudentCourseAssignment &assignment : getAssignmentsForCourse(course.id)) {
            if (assignment.studentId > 0) {
                ids.insert(assignment.studentId);
            }
        }
    }
    return ids;
}

OrderedIdSet AppDatabase::syncAffectedUsersForCourseVersion(qint64 courseVersionId)
{
    // The assigned students are added even when the course version has no row or no teacher.
    OrderedIdSet ids = syncAffectedUsersForCourseTeacherOnly(courseVersionId);
    for (const StudentCourseAssignment &assignment : getAssignmentsForCourse(courseVersionId)) {
        if (assignment.studentId > 0) {
            ids.insert(assignment.studentId);
        }
    }
    return ids;
}

OrderedIdSet AppDatabase::syncAffectedUsersForCourseTeacherOnly(qint64 courseVersionId)
{
    const std::optional<CourseVersion> course = getCourseVersionById(courseVersionId);
    if (course && course->teacherId > 0) {
        return {course->teacherId};
    }
    return {};
}

OrderedIdSet AppDatabase::syncAffectedUsersForTeacherOnly(qint64 teacherId)
{
    if (teacherId > 0) {
        return {teacherId};
    }
    return {};
}

} // namespace corvida
