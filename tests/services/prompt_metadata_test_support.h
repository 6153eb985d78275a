/*
 * Opens a database for each PromptMetadataDatabase and fills it by direct table inserts, so that a
 * test chooses times, scopes and remote ids itself, odd ones included. The ids returned by addUser
 * and held in the row from addCourse are the inputs of the later calls. The two template texts and
 * at() supply valid content and a fixed base time.
 */
#pragma once

// A database with a teacher, students and a course version for the prompt
// metadata tests.

#include "db/app_database.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace corvida::test::prompt_metadata {

// Between them the two texts show the difference that tests build on: learn needs lesson_content
// as well, while review rejects it as unknown.
inline const QString kValidLearn = QStringLiteral("{{kp_description}} {{lesson_content}} {{student_input}}");
inline const QString kValidReview = QStringLiteral("{{kp_description}} {{student_input}}");

// 2024-05-01 08:30 UTC, plus some seconds.
inline QDateTime at(int seconds = 0)
{
    // Fixed in UTC so that expected texts do not depend on the machine's zone; at(60) is 08:31:00.
    return QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC).addSecs(seconds);
}

struct PromptMetadataDatabase {
    std::unique_ptr<AppDatabase> db = AppDatabase::open();

    // The remote id is passed on unchecked, so a test can create unsynced users with null, 0 or a
    // negative number.
    qint64 addUser(const QString &name, const QString &role, std::optional<qint64> remoteUserId)
    {
        return db->users().insert(
            {.username = name, .pinHash = QStringLiteral("h"), .role = role, .remoteUserId = remoteUserId});
    }

    // The id must belong to an existing row, because the result is dereferenced without a check.
    User user(qint64 id) { return *db->users().selectFirst(db->users().col.id == id); }

    CourseVersion addCourse(qint64 teacherId, const std::optional<QString> &sourcePath)
    {
        const qint64 id = db->courseVersions().insert({.teacherId = teacherId,
                                                       .subject = QStringLiteral("Algebra"),
                                                       .sourcePath = sourcePath,
                                                       .granularity = 2,
                                                       .textbookText = QStringLiteral("1 A")});
        // Reads the row back so that the caller gets it as stored, with its new id.
        return *db->courseVersions().selectFirst(db->courseVersions().col.id == id);
    }

    // Takes ids that have no row behind them, which tests use for missing students and foreign
    // courses.
    void assign(qint64 studentId, qint64 courseVersionId)
    {
        db->studentCourseAssignments().insert({.studentId = studentId, .courseVersionId = courseVersionId});
    }

    // The key and the student together set the scope: neither gives teacher, the student alone
    // student_global, the key alone course, and both student_course.
    qint64 addTemplate(qint64 teacherId, const QString &promptName, const QString &content,
                       const std::optional<QString> &courseKey, std::optional<qint64> studentId,
                       const QDateTime &createdAt, bool active = true)
    {
        return db->promptTemplates().insert({.teacherId = teacherId,
                                             .courseKey = courseKey,
                                             .studentId = studentId,
                                             .promptName = promptName,
                                             .content = content,
                                             .isActive = active,
                                             .createdAt = createdAt});
    }

    // Scopes follow the same rule as for templates. Without updatedAt the column stays null, and
    // the builder then reports the creation time.
    void addProfile(qint64 teacherId, const std::optional<QString> &courseKey, std::optional<qint64> studentId,
                    const QString &gradeLevel, const QDateTime &createdAt,
                    const std::optional<QDateTime> &updatedAt = std::nullopt)
    {
        db->studentPromptProfiles().insert({.teacherId = teacherId,
                                            .courseKey = courseKey,
                                            .studentId = studentId,
                                            .gradeLevel = gradeLevel,
                                            .createdAt = createdAt,
                                            .updatedAt = updatedAt});
    }

    // Sets only the easy weight; the remaining numbers are left to the row's defaults.
    void addPassConfig(qint64 courseVersionId, qint64 studentId, double easyWeight, const QDateTime &createdAt,
                       const std::optional<QDateTime> &updatedAt = std::nullopt)
    {
        db->studentPassConfigs().insert({.courseVersionId = courseVersionId,
                                         .studentId = studentId,
                                         .easyWeight = easyWeight,
                                         .createdAt = createdAt,
                                         .updatedAt = updatedAt});
    }
};

} // namespace corvida::test::prompt_metadata
