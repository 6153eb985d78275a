#pragma once

// A teacher's course with a label, its bundle slot, and the people around
// it, for the teacher-course and bundle endpoint tests.

#include "common/zip_archive.h"
#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "support/test_server.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace corvida::test {

inline std::string zipBytes(const QString &text)
{
    ZipWriter writer = ZipWriter::toMemory();
    writer.addFile(QStringLiteral("course/outline.md"), text.toUtf8());
    return writer.finish().toStdString();
}

struct TeacherCourses {
    explicit TeacherCourses(TestServer::Options options = {}) : server(std::move(options)) {}

    TestServer server;
    SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), server::Role::Teacher);
    SeededAccount otherTeacher = server.seedAccount(QStringLiteral("otto"), server::Role::Teacher);
    SeededAccount student = server.seedAccount(QStringLiteral("sam"), server::Role::Student);
    SeededAccount otherStudent = server.seedAccount(QStringLiteral("sue"), server::Role::Student);
    SeededAccount pendingTeacher = server.seedAccount(QStringLiteral("pat"), server::Role::TeacherPending);
    SeededAccount rejectedTeacher = server.seedAccount(QStringLiteral("rex"), server::Role::TeacherRejected);
    SeededAccount admin = server.seedAccount(QStringLiteral("root"), server::Role::Admin);
    SeededAccount subjectAdmin = server.seedAccount(QStringLiteral("sid"), server::Role::Teacher);
    qint64 label = server.seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra"),
                                                       .subjectLabelIds = {label},
                                                       .visibility = QStringLiteral("private"),
                                                       .approvalStatus = QStringLiteral("pending")});

    TeacherCourses &withEnrolledStudentAndSubjectAdmin()
    {
        server.database().transact([&](server::ServerDatabase &db) {
            db.table<server::Enrollments>().insert(
                {.courseId = course, .studentId = student.userId, .assignedAt = server.now()});
            db.table<server::SubjectAdminAssignments>().insert(
                {.subjectLabelId = label, .userId = subjectAdmin.userId, .createdAt = server.now()});
        });
        return *this;
    }

    // The course's bundle id (made on first call).
    qint64 bundleSlot(qint64 courseId = 0)
    {
        const HttpAnswer answer = server.post(idPath("/api/teacher/courses/", courseId ? courseId : course, "/bundles"),
                                              Json::object(), teacher.accessToken);
        return answer.status == 200 ? answer.json.at("bundle_id").get<qint64>() : 0;
    }

    HttpAnswer upload(qint64 bundleId, const std::string &bytes)
    {
        return server.postFile(idPath("/api/bundles/upload?course_name=Algebra&bundle_id=", bundleId), bytes,
                               teacher.accessToken);
    }

    int versionRows()
    {
        return server.database().transact(
            [](server::ServerDatabase &db) { return int(db.table<server::BundleVersions>().select().size()); });
    }
};

} // namespace corvida::test
