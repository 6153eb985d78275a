#pragma once

// What the student is told when a sync took a course off the device: the
// course's name and the reason the server gave for it.

#include "services/sync/student_course_removal.h"

#include <QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace corvida {

// "Course "<name>" was removed from this device because ..." with the line
// about its sessions and progress; without a removal (the course went by
// another way) a sentence without name or reason.
QString courseRemovalText(const std::optional<StudentCourseRemoval> &removal);

// The title of the dialog an open page shows before it returns home.
QString courseRemovalTitle();

// Its last line.
QString courseRemovalReturnText();

// For a page of the removed course: when it is the top page, the dialog
// that says so, then back to the home page, every page above it closed.
// A page below the top leaves both to the top one.
QCoro::Task<void> leaveForRemovedCourse(QWidget *page, std::optional<StudentCourseRemoval> removal);

} // namespace corvida
