#pragma once

// Taking a course off a student's device, the one way every sync does it.

#include <QtGlobal>

namespace corvida {

class AppDatabase;

// The course version goes when no student is assigned to it any more.
void removeCourseVersionIfUnassigned(AppDatabase &database, qint64 courseVersionId);

// The student's sessions, progress and assignment of the course linked to
// the server's `remoteCourseId` go, then the course version itself when
// nobody else has it. Nothing happens when no local course has that link.
void removeRemoteCourseFromStudent(AppDatabase &database, qint64 studentId, qint64 remoteCourseId);

} // namespace corvida
