#pragma once

// Course folders on disk and their bundles on the in-process server.
//
//   const QString folder = test::writeCourseFolder("courses/Algebra", "1 Numbers\n2 Fractions\n");
//   const qint64 version = test::uploadCourseFolder(server, teacher, courseId, folder);

#include "support/test_server.h"

#include <QString>

namespace corvida::test {

// A folder under the test root (`relative` below it) holding the outline as
// contents.txt and one "<id>_lecture.txt" per outline line; an existing
// outline is replaced. Returns the folder's path.
QString writeCourseFolder(const QString &relative, const QString &outline);

// Builds the folder's bundle with the application's bundle service and
// uploads it to the teacher's server course through the server's own
// endpoints; returns the new bundle version id (0 on failure, with a test
// failure recorded).
qint64 uploadCourseFolder(TestServer &server, const SeededAccount &teacher, qint64 courseId, const QString &folder);

} // namespace corvida::test
