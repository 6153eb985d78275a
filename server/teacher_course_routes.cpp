#include "server/teacher_course_routes.h"

#include "server/body_fields.h"
#include "server/bundle_store.h"
#include "server/course_catalog.h"
#include "server/http_error.h"
#include "server/label_store.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/row_status.h"

#include <QFile>

#include <set>

namespace corvida::server {

namespace {

using body::Presence;


[[noreturn]] void courseNotFound()
{
    throw HttpError(status::NotFound, QStringLiteral("Course not found."));
}

ServerCourse requireOwnCourse(ServerDatabase &db, const Request &request)
{
    std::optional<ServerCourse> course = findOwnCourse(db, request.account().userId, request.pathId("course_id"));
    if (!course) {
        courseNotFound();
    }
    return std::move(*course);
}

// The ids, each once in the order given; each must be an active label.
std::vector<qint64> readLabelIds(ServerDatabase &db, const Json &object)
{
    std::vector<qint64> ids;
    std::set<qint64> seen;
    for (const qint64 id : body::integerList(object, "subject_label_ids")) {
        if (!seen.insert(id).second) {
            continue;
        }
        const std::optional<SubjectLabel> label = findLabel(db, id);
        if (!label || !label->isActive) {
            throw HttpError(status::BadRequest, QStringLiteral("Subject label %1 does not exist.").arg(id));
        }
        ids.push_back(id);
    }
    return ids;
}

Response ownCourseAnswer(ServerDatabase &db, qint64 courseId)
{
    return Response::json(teacherCourseJson(db, *findCourse(db, courseId)));
}

Response listCourses(Request &request)
{
    const qint64 teacherId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const ServerCourse &course : activeCoursesOfTeacher(db, teacherId)) {
            list.push_back(teacherCourseJson(db, course));
        }
        return Response::json(std::move(list));
    });
}

Response createCourse(Request &request)
{
    const Json &input = request.jsonBody();
    const QString subject = body::text(input, "subject");
    const QString grade = body::text(input, "grade", Presence::Optional);
    const QString description = body::text(input, "description", Presence::Optional);
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const std::vector<qint64> labelIds = readLabelIds(db, input);
        const qint64 id = insertCourse(db, {.teacherId = teacherId,
                                            .subject = subject,
                                            .grade = grade,
                                            .description = description,
                                            .visibility = QStringLiteral("private"),
                                            .approvalStatus = kStatusPending,
                                            .createdAt = context.now()});
        replaceCourseLabels(db, id, labelIds);
        return ownCourseAnswer(db, id);
    });
}

Response updateLabels(Request &request)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        // Ownership first: another teacher's course is 404 whatever the body.
        const ServerCourse course = requireOwnCourse(db, request);
        replaceCourseLabels(db, course.id, readLabelIds(db, request.jsonBody()));
        return ownCourseAnswer(db, course.id);
    });
}

// The catalog still needs the course approved; publishing only states the
// teacher's wish to show it.
Response publishCourse(Request &request)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        // Ownership first: another teacher's course is 404 whatever the body.
        const ServerCourse course = requireOwnCourse(db, request);
        const QString visibility = body::text(request.jsonBody(), "visibility");
        if (visibility != QStringLiteral("public") && visibility != QStringLiteral("private")) {
            throw HttpError(status::BadRequest,
                            QStringLiteral("\"visibility\" must be \"public\" or \"private\"."));
        }
        setCourseVisibility(db, course, visibility, context.now());
        return ownCourseAnswer(db, course.id);
    });
}

// Its bundle files stay until their versions are deleted.
Response deleteCourse(Request &request)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const ServerCourse course = requireOwnCourse(db, request);
        retireCourse(db, course.id, request.account().userId, context.now());
        return Response::json({{"course_id", course.id}, {"status", "deleted"}});
    });
}

// The course's one bundle, made on first call.
Response ensureBundle(Request &request)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const ServerCourse course = requireOwnCourse(db, request);
        const qint64 bundleId = ensureBundleOfCourse(db, course.id, context.now());
        return Response::json({{"bundle_id", bundleId}, {"course_id", course.id}});
    });
}

Json versionJson(const ServerContext &context, const BundleVersion &version, qint64 latestId)
{
    return {{"bundle_version_id", version.id},
            {"bundle_id", version.bundleId},
            {"version", version.version},
            {"hash", toStd(version.hash)},
            {"created_at", isoTime(version.createdAt)},
            {"size_bytes", version.sizeBytes},
            {"is_latest", version.id == latestId},
            {"file_missing", !QFile::exists(absoluteDataPath(context, version.file))}};
}

Response listVersions(Request &request)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const ServerCourse course = requireOwnCourse(db, request);
        Json list = Json::array();
        if (const std::optional<CourseBundle> bundle = findBundleOfCourse(db, course.id)) {
            const std::vector<BundleVersion> rows = versionsOfBundle(db, bundle->id);
            for (const BundleVersion &version : rows) {
                list.push_back(versionJson(context, version, rows.front().id));
            }
        }
        return Response::json(std::move(list));
    });
}

Response deleteVersion(Request &request)
{
    ServerContext &context = request.context();
    const QString file = context.database().transact([&](ServerDatabase &db) {
        const ServerCourse course = requireOwnCourse(db, request);
        const std::optional<CourseBundle> bundle = findBundleOfCourse(db, course.id);
        const std::optional<BundleVersion> deleted =
            bundle ? deleteBundleVersion(db, bundle->id, request.pathId("bundle_version_id")) : std::nullopt;
        if (!deleted) {
            throw HttpError(status::NotFound, QStringLiteral("Bundle version not found."));
        }
        return deleted->file;
    });
    // A file left behind by a failed removal is never served again: its row is gone.
    QFile::remove(absoluteDataPath(context, file));
    return Response::json({{"bundle_version_id", request.pathId("bundle_version_id")}, {"status", "deleted"}});
}

} // namespace

void registerTeacherCourseRoutes(Router &router)
{
    const Roles teacher{Role::Teacher};
    router.get("/api/teacher/courses", teacher, &listCourses);
    router.post("/api/teacher/courses", teacher, &createCourse);
    router.post("/api/teacher/courses/{course_id}/subject-labels", teacher, &updateLabels);
    router.post("/api/teacher/courses/{course_id}/publish", teacher, &publishCourse);
    router.post("/api/teacher/courses/{course_id}/delete", teacher, &deleteCourse);
    router.post("/api/teacher/courses/{course_id}/bundles", teacher, &ensureBundle);
    router.get("/api/teacher/courses/{course_id}/bundle-versions", teacher, &listVersions);
    router.post("/api/teacher/courses/{course_id}/bundle-versions/{bundle_version_id}/delete", teacher,
                &deleteVersion);
}

} // namespace corvida::server
