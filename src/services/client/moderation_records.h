#pragma once

// The records of the server's moderation answers: course uploads and
// teacher registrations awaiting a decision, subject labels with their
// subject admins, and the server's users. Read like the other marketplace
// records (marketplace_json_reader.h).

#include "common/json.h"
#include "services/client/marketplace_records.h"

#include <QString>

#include <vector>

namespace corvida {

// A teacher's course upload awaiting a decision.
struct CourseUploadApprovalRequest {
    qint64 requestId = 0;
    QString courseSubject{};
    QString teacherName{};
    std::vector<SubjectLabelSummary> subjectLabels{};

    static CourseUploadApprovalRequest fromJson(const Json &object);
    bool operator==(const CourseUploadApprovalRequest &) const = default;
};

// A teacher registration awaiting a decision.
struct TeacherRegistrationApprovalRequest {
    qint64 requestId = 0;
    QString username{};
    QString displayName{};
    std::vector<SubjectLabelSummary> subjectLabels{};

    static TeacherRegistrationApprovalRequest fromJson(const Json &object);
    bool operator==(const TeacherRegistrationApprovalRequest &) const = default;
};

// One subject admin of a label.
struct SubjectAdminAssignmentSummary {
    // The teacher's server user id.
    qint64 userId = 0;
    QString username{};

    static SubjectAdminAssignmentSummary fromJson(const Json &object);
    bool operator==(const SubjectAdminAssignmentSummary &) const = default;
};

// A subject label as the administrators see it: with its subject admins and
// whether it is offered. A label that does not say is offered.
struct AdminSubjectLabelSummary {
    std::vector<SubjectAdminAssignmentSummary> subjectAdmins{};
    qint64 subjectLabelId = 0;
    QString slug{};
    QString name{};
    bool isActive = true;

    static AdminSubjectLabelSummary fromJson(const Json &object);
    bool operator==(const AdminSubjectLabelSummary &) const = default;
};

// One user of the server.
struct AdminUserSummary {
    qint64 userId = 0;
    QString username{};
    QString email{};
    // "admin", "teacher", "teacher_pending", "teacher_rejected" or "student".
    QString role{};
    std::vector<SubjectLabelSummary> teacherSubjectLabels{};

    static AdminUserSummary fromJson(const Json &object);
    bool operator==(const AdminUserSummary &) const = default;
};

} // namespace corvida
