#include "support/moderation_seeds.h"

#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"

#include <gtest/gtest.h>

namespace corvida::test {

SeededAccount registerTeacher(TestServer &server, const TeacherRegistration &registration)
{
    const QString password = QStringLiteral("correct horse battery");
    Json body = {{"username", registration.username},
                 {"password", password.toStdString()},
                 {"display_name", registration.displayName},
                 {"subject_label_ids", registration.subjectLabelIds}};
    if (!registration.email.empty()) {
        body["email"] = registration.email;
    }
    const HttpAnswer answer = server.post("/api/auth/register-teacher", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return {answer.json.value("user_id", qint64(0)), QString::fromStdString(registration.username), password,
            server::Role::TeacherPending, QString::fromStdString(answer.json.value("access_token", "")),
            QString::fromStdString(answer.json.value("refresh_token", ""))};
}

qint64 registrationRequestOf(TestServer &server, qint64 userId)
{
    return server.database().transact([&](server::ServerDatabase &db) {
        auto requests = db.table<server::TeacherRegistrationRequests>();
        const auto request = requests.selectFirst(requests.col.userId == userId);
        return request ? request->id : qint64(0);
    });
}

QString serverRoleOf(TestServer &server, qint64 userId)
{
    return server.database().transact([&](server::ServerDatabase &db) {
        auto users = db.table<server::ServerUsers>();
        const auto user = users.selectFirst(users.col.id == userId);
        return user ? user->role : QString();
    });
}

void assignSubjectAdmin(TestServer &server, qint64 labelId, qint64 userId)
{
    server.database().transact([&](server::ServerDatabase &db) {
        db.table<server::SubjectAdminAssignments>().insert(
            {.subjectLabelId = labelId, .userId = userId, .createdAt = server.now()});
    });
}

qint64 seedPendingUpload(TestServer &server, qint64 teacherId, const QString &subject,
                         const std::vector<qint64> &labelIds)
{
    const qint64 course = server.seedCourse(teacherId, {.subject = subject,
                                                        .subjectLabelIds = labelIds,
                                                        .visibility = QStringLiteral("private"),
                                                        .approvalStatus = QStringLiteral("pending")});
    return server.database().transact([&](server::ServerDatabase &db) {
        const qint64 now = server.now();
        const qint64 bundle = db.table<server::CourseBundles>().insert({.courseId = course, .createdAt = now});
        const qint64 version = db.table<server::BundleVersions>().insert(
            {.bundleId = bundle, .version = 1, .hash = "ab", .sizeBytes = 2, .file = "b/v1.zip", .createdAt = now});
        return db.table<server::CourseUploadRequests>().insert(
            {.courseId = course, .teacherId = teacherId, .bundleVersionId = version, .createdAt = now});
    });
}

void breakServerTable(TestServer &server, const QString &table, bool broken)
{
    const QString from = broken ? table : table + QStringLiteral("_gone");
    const QString to = broken ? table + QStringLiteral("_gone") : table;
    server.database().transact([&](server::ServerDatabase &db) {
        db.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(from, to));
    });
}

} // namespace corvida::test
