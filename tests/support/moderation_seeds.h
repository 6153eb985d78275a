#pragma once

// What the moderation pages' tests and screens put on the in-process
// server: teacher registrations through the server's own endpoint, course
// uploads awaiting a decision, subject-admin assignments, and a table made
// to fail for a while.

#include "support/test_server.h"

#include <QString>

#include <string>
#include <vector>

namespace corvida::test {

struct TeacherRegistration {
    std::string username;
    std::string displayName{};
    std::string email{};
    std::vector<qint64> subjectLabelIds{};
};

// A pending teacher through POST "/api/auth/register-teacher" (password
// "correct horse battery"), with its tokens.
SeededAccount registerTeacher(TestServer &server, const TeacherRegistration &registration);
// The id of the teacher's registration request.
qint64 registrationRequestOf(TestServer &server, qint64 userId);
// The user's role now ("" when the account is gone).
QString serverRoleOf(TestServer &server, qint64 userId);

void assignSubjectAdmin(TestServer &server, qint64 labelId, qint64 userId);

// A private, pending course of the teacher under the labels with a first
// bundle version and the upload request it raised; returns the request id.
qint64 seedPendingUpload(TestServer &server, qint64 teacherId, const QString &subject,
                         const std::vector<qint64> &labelIds);

// Renames a server table away (broken) or back, so that the endpoints
// reading it fail in between.
void breakServerTable(TestServer &server, const QString &table, bool broken);

} // namespace corvida::test
