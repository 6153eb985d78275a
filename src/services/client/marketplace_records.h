#pragma once

// The records of the server's catalog, enrollment and request answers. Each
// is an immutable value read by fromJson from one JSON object under the
// rules of marketplace_json_reader.h; members a record reads only for their
// type are checked and dropped.

#include "common/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// A subject label as the server reports it.
struct SubjectLabelSummary {
    qint64 subjectLabelId = 0;
    QString slug{};
    QString name{};

    static SubjectLabelSummary fromJson(const Json &object);
    bool operator==(const SubjectLabelSummary &) const = default;
};

// The labels of a JSON array, object elements only; anything else gives none.
std::vector<SubjectLabelSummary> _decodeSubjectLabelsList(const Json &value);

// A course in the catalog.
struct CatalogCourse {
    qint64 courseId = 0;
    QString subject{};
    QString grade{};
    QString description{};
    qint64 teacherId = 0;
    QString teacherName{};
    std::optional<qint64> latestBundleVersionId{};
    std::vector<SubjectLabelSummary> subjectLabels{};

    static CatalogCourse fromJson(const Json &object);
    bool operator==(const CatalogCourse &) const = default;
};

// One enrollment of the signed-in student. Synchronisation builds copies
// with the bundle version and hash it resolved itself.
struct EnrollmentSummary {
    EnrollmentSummary() = default;
    EnrollmentSummary(qint64 enrollmentId, qint64 courseId, qint64 teacherId, QString status, QString assignedAt,
                      QString courseSubject, QString teacherName, std::optional<qint64> latestBundleVersionId,
                      QString latestBundleHash);

    qint64 enrollmentId = 0;
    qint64 courseId = 0;
    qint64 teacherId = 0;
    QString status{};
    QString assignedAt{};
    QString courseSubject{};
    QString teacherName{};
    std::optional<qint64> latestBundleVersionId{};
    QString latestBundleHash{};

    static EnrollmentSummary fromJson(const Json &object);
    bool operator==(const EnrollmentSummary &) const = default;
};

// One enrollment request of the signed-in student: "pending", "approved"
// or "rejected".
struct EnrollmentRequestSummary {
    qint64 courseId = 0;
    QString status{};

    static EnrollmentRequestSummary fromJson(const Json &object);
    bool operator==(const EnrollmentRequestSummary &) const = default;
};

// One quit request of the signed-in student; open while "pending".
struct StudentQuitRequestSummary {
    qint64 courseId = 0;
    QString status{};

    static StudentQuitRequestSummary fromJson(const Json &object);
    bool operator==(const StudentQuitRequestSummary &) const = default;
};

// One student enrolled in one of the teacher's courses.
struct TeacherEnrollmentSummary {
    qint64 courseId = 0;
    qint64 studentRemoteUserId = 0;
    QString studentUsername{};
    QString status{};

    static TeacherEnrollmentSummary fromJson(const Json &object);
    bool operator==(const TeacherEnrollmentSummary &) const = default;
};

// One enrollment request addressed to the teacher.
struct TeacherRequestSummary {
    qint64 requestId = 0;
    QString courseSubject{};
    QString studentUsername{};
    QString message{};

    static TeacherRequestSummary fromJson(const Json &object);
    bool operator==(const TeacherRequestSummary &) const = default;
};

// One quit request addressed to the teacher.
struct TeacherQuitRequestSummary {
    qint64 requestId = 0;
    QString courseSubject{};
    QString studentUsername{};
    QString reason{};

    static TeacherQuitRequestSummary fromJson(const Json &object);
    bool operator==(const TeacherQuitRequestSummary &) const = default;
};

} // namespace corvida
