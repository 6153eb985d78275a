#include "server/bundle_store.h"

#include "server/course_catalog.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/row_status.h"

#include <QDir>

namespace corvida::server {

std::optional<CourseBundle> findBundleOfCourse(ServerDatabase &db, qint64 courseId)
{
    auto bundles = db.table<CourseBundles>();
    return bundles.selectFirst(bundles.col.courseId == courseId);
}

std::optional<BundleVersion> latestVersion(ServerDatabase &db, qint64 bundleId)
{
    auto versions = db.table<BundleVersions>();
    return versions.selectFirst(versions.col.bundleId == bundleId, {versions.col.version.desc()});
}

std::optional<ServerCourse> findOwnCourse(ServerDatabase &db, qint64 teacherId, qint64 courseId)
{
    auto courses = db.table<ServerCourses>();
    return courses.selectFirst(courses.col.id == courseId && courses.col.teacherId == teacherId
                               && courses.col.status == kStatusActive);
}

QString versionRelativePath(qint64 bundleId, qint64 version)
{
    return QStringLiteral("bundles/%1/v%2.zip").arg(bundleId).arg(version);
}

QString absoluteDataPath(const ServerContext &context, const QString &relativePath)
{
    return QDir(context.dataDir()).filePath(relativePath);
}

namespace {
std::optional<BundleVersion> latestVersionOfCourse(ServerDatabase &db, qint64 courseId)
{
    const std::optional<CourseBundle> bundle = findBundleOfCourse(db, courseId);
    return bundle ? latestVersion(db, bundle->id) : std::nullopt;
}
} // namespace

Json latestBundleVersionIdJson(ServerDatabase &db, qint64 courseId)
{
    const std::optional<BundleVersion> latest = latestVersionOfCourse(db, courseId);
    return latest ? Json(latest->id) : Json(nullptr);
}

std::string latestBundleHashText(ServerDatabase &db, qint64 courseId)
{
    const std::optional<BundleVersion> latest = latestVersionOfCourse(db, courseId);
    return latest ? toStd(latest->hash) : std::string();
}

Json teacherCourseJson(ServerDatabase &db, const ServerCourse &course)
{
    const std::optional<BundleVersion> latest = latestVersionOfCourse(db, course.id);
    return {{"course_id", course.id},
            {"subject", toStd(course.subject)},
            {"grade", toStd(course.grade)},
            {"description", toStd(course.description)},
            {"visibility", toStd(course.visibility)},
            {"approval_status", toStd(course.approvalStatus)},
            {"published_at", isoTime(course.publishedAt)},
            {"latest_bundle_version_id", latest ? Json(latest->id) : Json(nullptr)},
            {"latest_bundle_hash", latest ? toStd(latest->hash) : std::string()},
            {"status", toStd(course.status)},
            {"subject_labels", courseLabelsJson(db, course.id)}};
}

} // namespace corvida::server
