#pragma once

// Small parameter structs of the database operations. Operations that take
// several ids, weights or counts take them through these, written with
// designated initializers, so that a call cannot swap two of them:
//
//   db.getProgress({.studentId = s, .courseVersionId = c, .kpKey = key});
//   db.upsertStudentPassConfig({.studentId = s, .courseVersionId = c}, {.easyWeight = 0.5});

#include <QString>
#include <QtGlobal>

namespace corvida {

// One student in one course version.
struct StudentCourseKey {
    qint64 studentId = 0;
    qint64 courseVersionId = 0;

    bool operator==(const StudentCourseKey &) const = default;
};

// One student's knowledge point in one course version (the key of a
// progress row and of a node's sessions).
struct StudentKpKey {
    qint64 studentId = 0;
    qint64 courseVersionId = 0;
    QString kpKey;

    StudentCourseKey course() const { return {.studentId = studentId, .courseVersionId = courseVersionId}; }
    bool operator==(const StudentKpKey &) const = default;
};

// A pass rule's weights per question level and its threshold; the defaults
// are the rule of a student without a pass configuration.
struct PassWeights {
    double easyWeight = 0.25;
    double mediumWeight = 0.5;
    double hardWeight = 1.0;
    double passThreshold = 1.0;

    bool operator==(const PassWeights &) const = default;
};

// Passed questions per level.
struct PassedCounts {
    qint64 easy = 0;
    qint64 medium = 0;
    qint64 hard = 0;

    bool operator==(const PassedCounts &) const = default;
};

} // namespace corvida
