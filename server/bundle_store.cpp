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

qint64 ensureBundleOfCourse(ServerDatabase &db, qint64 courseId, qint64 now)
{
    if (const std::optional<CourseBundle> bundle = findBundleOfCourse(db, courseId)) {
        return bundle->id;
    }
    return db.table<CourseBundles>().insert({.courseId = courseId, .createdAt = now});
}

std::vector<BundleVersion> versionsOfBundle(ServerDatabase &db, qint64 bundleId)
{
    auto versions = db.table<BundleVersions>();
    return versions.select(versions.col.bundleId == bundleId, {versions.col.version.desc()});
}

std::optional<BundleVersion> deleteBundleVersion(ServerDatabase &db, qint64 bundleId, qint64 versionId)
{
    auto versions = db.table<BundleVersions>();
    std::optional<BundleVersion> version =
        versions.selectFirst(versions.col.id == versionId && versions.col.bundleId == bundleId);
    if (version) {
        versions.deleteWhere(versions.col.id == versionId);
    }
    return version;
}

std::vector<BundleVersion> pruneBundleVersions(ServerDatabase &db, qint64 bundleId, int keep)
{
    std::vector<BundleVersion> rows = versionsOfBundle(db, bundleId);
    if (rows.size() <= std::size_t(keep)) {
        return {};
    }
    rows.erase(rows.begin(), rows.begin() + keep);
    auto versions = db.table<BundleVersions>();
    for (const BundleVersion &row : rows) {
        versions.deleteWhere(versions.col.id == row.id);
    }
    return rows;
}

std::vector<ServerCourse> activeCoursesOfTeacher(ServerDatabase &db, qint64 teacherId)
{
    auto courses = db.table<ServerCourses>();
    return courses.select(courses.col.teacherId == teacherId && courses.col.status == kStatusActive,
                          {courses.col.id.asc()});
}

qint64 insertCourse(ServerDatabase &db, const ServerCourse &course)
{
    return db.table<ServerCourses>().insert({.teacherId = course.teacherId,
                                             .subject = course.subject,
                                             .grade = course.grade,
                                             .description = course.description,
                                             .visibility = course.visibility,
                                             .approvalStatus = course.approvalStatus,
                                             .createdAt = course.createdAt});
}

void setCourseVisibility(ServerDatabase &db, const ServerCourse &course, const QString &visibility, qint64 now)
{
    auto courses = db.table<ServerCourses>();
    ServerCoursesCompanion change{.visibility = visibility};
    if (visibility == QStringLiteral("public") && !course.publishedAt) {
        change.publishedAt = now;
    }
    courses.update(change, courses.col.id == course.id);
}

void replaceCourseLabels(ServerDatabase &db, qint64 courseId, const std::vector<qint64> &labelIds)
{
    auto chosen = db.table<CourseSubjectLabels>();
    chosen.deleteWhere(chosen.col.courseId == courseId);
    for (std::size_t i = 0; i < labelIds.size(); ++i) {
        chosen.insert({.courseId = courseId, .subjectLabelId = labelIds[i], .position = qint64(i)});
    }
}

} // namespace corvida::server
