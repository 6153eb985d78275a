#pragma once

// What the teacher-course and bundle endpoints share: a course's bundle and
// its latest version, where version files live, and the course answer.

#include "common/json.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida::server {

class ServerContext;
class ServerDatabase;

std::optional<CourseBundle> findBundleOfCourse(ServerDatabase &db, qint64 courseId);
// The highest version of the bundle, if any version is left.
std::optional<BundleVersion> latestVersion(ServerDatabase &db, qint64 bundleId);
// The course's own active row when `teacherId` owns it; else none.
std::optional<ServerCourse> findOwnCourse(ServerDatabase &db, qint64 teacherId, qint64 courseId);

// The course's latest bundle version as the enrollment and course answers
// name it: its id (null without one) and the hash of its bytes ("" without one).
Json latestBundleVersionIdJson(ServerDatabase &db, qint64 courseId);
std::string latestBundleHashText(ServerDatabase &db, qint64 courseId);

// Version files: "bundles/<bundle id>/v<version>.zip" below the data folder.
QString versionRelativePath(qint64 bundleId, qint64 version);
QString absoluteDataPath(const ServerContext &context, const QString &relativePath);

// The course's bundle id, its row made on first call.
qint64 ensureBundleOfCourse(ServerDatabase &db, qint64 courseId, qint64 now);
// The bundle's versions, highest first.
std::vector<BundleVersion> versionsOfBundle(ServerDatabase &db, qint64 bundleId);
// Removes the bundle's version of that id; its row as it was, or none when
// the bundle has no such version. The caller removes the file.
std::optional<BundleVersion> deleteBundleVersion(ServerDatabase &db, qint64 bundleId, qint64 versionId);
// How many versions of a bundle an upload leaves: the newest ones.
inline constexpr int kKeptBundleVersions = 5;
// Removes every version of the bundle but the `keep` highest; the removed
// rows. The caller removes their files.
std::vector<BundleVersion> pruneBundleVersions(ServerDatabase &db, qint64 bundleId, int keep = kKeptBundleVersions);

// The teacher's courses that are not deleted, oldest first.
std::vector<ServerCourse> activeCoursesOfTeacher(ServerDatabase &db, qint64 teacherId);
// Stores a new course; its id.
qint64 insertCourse(ServerDatabase &db, const ServerCourse &course);
// "public" or "private"; the first time public sets its publication time.
void setCourseVisibility(ServerDatabase &db, const ServerCourse &course, const QString &visibility, qint64 now);
// The course's labels become `labelIds`, in that order.
void replaceCourseLabels(ServerDatabase &db, qint64 courseId, const std::vector<qint64> &labelIds);

// The teacher's view of a course, with its latest bundle version and labels.
Json teacherCourseJson(ServerDatabase &db, const ServerCourse &course);

} // namespace corvida::server
