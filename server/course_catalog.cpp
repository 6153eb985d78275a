/*
 * Reads public courses with their teachers from the server database, looks up single courses and
 * users, retires a course, and turns labels, names and times into the values that answers carry.
 * Both catalogue lookups go through one joined query, so a course found by id meets the same
 * conditions as a listed one. The plain lookups test the id alone and also find rows that the
 * catalogue hides. Nothing is kept here between calls: what they share is the database passed in.
 */
#include "server/course_catalog.h"

#include "common/time_format.h"
#include "server/bundle_tables.h"
#include "server/roles.h"
#include "server/server_database.h"
#include "server/row_status.h"

namespace corvida::server {

// `where` can only narrow the catalogue, since it is joined to the fixed conditions with "and".
// The inner join also drops a course whose teacher row is missing.
std::vector<OwnedCourse> catalogCourses(ServerDatabase &db, const SqlCondition &where)
{
    auto courses = db.table<ServerCourses>();
    auto users = db.table<ServerUsers>();
    SqlCondition inCatalog = courses.col.status == kStatusActive
                             && courses.col.visibility == QStringLiteral("public")
                             && courses.col.approvalStatus == kStatusApproved
                             && users.col.role == roleText(Role::Teacher);
    if (!where.isEmpty()) {
        inCatalog = inCatalog && where;
    }
    // The id settles the order of courses published at the same second, so that repeated calls
    // list them alike.
    const SqlQuery query = SqlJoin(courses)
                               .innerJoin(users, users.col.id == courses.col.teacherId)
                               .where(inCatalog)
                               .orderBy({courses.col.publishedAt.desc(), courses.col.id.desc()})
                               .query();
    std::vector<OwnedCourse> found;
    for (const SqlRow &row : db.select(query)) {
        // One row holds the columns of both tables, which each have an `id`, so each reader is
        // told the name its table goes by in the query.
        found.push_back({courses.readRow(row, courses.referencedName()), users.readRow(row, users.referencedName())});
    }
    return found;
}

std::optional<OwnedCourse> findCatalogCourse(ServerDatabase &db, qint64 courseId)
{
    std::vector<OwnedCourse> found = catalogCourses(db, db.table<ServerCourses>().col.id == courseId);
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.front());
}

std::optional<ServerCourse> findCourse(ServerDatabase &db, qint64 courseId)
{
    auto courses = db.table<ServerCourses>();
    return courses.selectFirst(courses.col.id == courseId);
}

std::optional<ServerUser> findUser(SqlDatabase &db, qint64 userId)
{
    SqlTable<ServerUsers> users(db);
    return users.selectFirst(users.col.id == userId);
}

// The course row stays and is only marked deleted. The status filters leave settled rows alone:
// retiring at 100 and again at 200 keeps an enrollment's `endedAt` at 100.
void retireCourse(ServerDatabase &db, qint64 courseId, qint64 resolvedBy, qint64 now)
{
    const QString pending = kStatusPending;
    const QString rejected = kStatusRejected;
    auto courses = db.table<ServerCourses>();
    courses.update({.status = kStatusDeleted}, courses.col.id == courseId);
    auto enrollments = db.table<Enrollments>();
    enrollments.update({.status = kStatusEnded, .endedAt = now},
                       enrollments.col.courseId == courseId && enrollments.col.status == kStatusActive);
    auto enrollmentRequests = db.table<EnrollmentRequests>();
    enrollmentRequests.update({.status = rejected, .resolvedAt = now, .resolvedBy = resolvedBy},
                              enrollmentRequests.col.courseId == courseId && enrollmentRequests.col.status == pending);
    auto quits = db.table<QuitRequests>();
    quits.update({.status = rejected, .resolvedAt = now, .resolvedBy = resolvedBy},
                 quits.col.courseId == courseId && quits.col.status == pending);
    auto uploads = db.table<CourseUploadRequests>();
    uploads.update({.status = rejected, .resolvedAt = now, .resolvedBy = resolvedBy},
                   uploads.col.courseId == courseId && uploads.col.status == pending);
}

Json subjectLabelJson(const SubjectLabel &label)
{
    return {{"subject_label_id", label.id},
            {"slug", toStd(label.slug)},
            {"name", toStd(label.name)},
            {"is_active", label.isActive}};
}

namespace {

// The active labels of one course or teacher, in the order they were chosen.
template <typename Chosen>
Json chosenLabelsJson(ServerDatabase &db, const Chosen &chosen, const SqlCondition &owner)
{
    // Inactive labels leave no gap: with positions 1, 2 and 3 chosen and the second inactive, the
    // list holds the first and third.
    auto labels = db.table<SubjectLabels>();
    const SqlQuery query = SqlJoin(chosen)
                               .innerJoin(labels, labels.col.id == chosen.col.subjectLabelId)
                               .where(owner && labels.col.isActive == true)
                               .orderBy({chosen.col.position.asc()})
                               .query();
    // Starts as an array so that an owner without labels gets [] rather than null.
    Json list = Json::array();
    for (const SqlRow &row : db.select(query)) {
        list.push_back(subjectLabelJson(labels.readRow(row, labels.referencedName())));
    }
    return list;
}

} // namespace

Json courseLabelsJson(ServerDatabase &db, qint64 courseId)
{
    auto chosen = db.table<CourseSubjectLabels>();
    return chosenLabelsJson(db, chosen, chosen.col.courseId == courseId);
}

Json teacherLabelsJson(ServerDatabase &db, qint64 userId)
{
    auto chosen = db.table<TeacherSubjectLabels>();
    return chosenLabelsJson(db, chosen, chosen.col.userId == userId);
}

// A missing teacher gives an empty string. A display name of spaces only falls back to the
// username, while " Ana " becomes "Ana".
QString teacherName(const std::optional<ServerUser> &teacher)
{
    if (!teacher) {
        return {};
    }
    const QString displayName = teacher->displayName.trimmed();
    return displayName.isEmpty() ? teacher->username : displayName;
}

// Only an absent time becomes null; 0 is a real time, the start of 1970 in UTC.
Json isoTime(std::optional<qint64> seconds)
{
    if (!seconds) {
        return nullptr;
    }
    return toStd(formatIsoUtc(QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC)));
}

} // namespace corvida::server
