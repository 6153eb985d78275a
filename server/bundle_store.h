#pragma once

// What the teacher-course and bundle endpoints share: a course's bundle and
// its latest version, where version files live, and the course answer.

#include "common/json.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"

#include <QString>

#include <optional>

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

// The teacher's view of a course, with its latest bundle version and labels.
Json teacherCourseJson(ServerDatabase &db, const ServerCourse &course);

} // namespace corvida::server
