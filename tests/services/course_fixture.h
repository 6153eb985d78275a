/*
 * Gives course tests a new database, a service over it, and helpers that fill and read both.
 * Outlines go in through the service itself, preview first and then apply, while sessions and
 * progress rows are inserted straight into their tables. The key readers then return what is
 * stored as sorted lists, so a test can compare a whole course version in one check. Course
 * folders on disk are made by free functions, which need no fixture.
 */
#pragma once

#include "db/app_database.h"
#include "services/course/course_service.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace corvida::test {

// ASSERT_TRUE returns from the enclosing function, which is why this helper is void. A failed open
// marks the test as failed, yet the caller carries on.
inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// A course folder under the test root with the outline (under the given file
// name) and a flat lecture file for each listed id.
inline QString makeCourse(const QString &name, const QString &outline, const QStringList &lectureIds,
                          const QString &outlineName = QStringLiteral("contents.txt"))
{
    // The name may hold slashes, as in "downloaded_courses/course_7", because mkpath creates the
    // parents too.
    const QString folder = testRoot() + u'/' + name;
    QDir().mkpath(folder);
    writeFile(folder + u'/' + outlineName, outline.toUtf8());
    for (const QString &id : lectureIds) {
        writeFile(folder + u'/' + id + QStringLiteral("_lecture.txt"), "Lecture " + id.toUtf8());
    }
    return folder;
}

// A fresh database in the test's documents folder and a service over it.
class CourseServiceFixture : public ::testing::Test {
protected:
    // The database must stay declared before the service: members are built in this order and
    // destroyed in reverse, and the service is built from *db.
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    CourseService service{*db};

    static constexpr qint64 kTeacher = 1;

    // Loads an outline as a new course (no folder, no artifact rebuild).
    qint64 loadOutline(const QString &outline, const QString &name = QStringLiteral("Course"))
    {
        // A name and no version id make this a new course.
        const CourseLoadPreview preview =
            service.previewCourseLoadFromContents(outline, name, std::nullopt, QStringLiteral("/courses/x"));
        EXPECT_TRUE(preview.ok) << preview.message.toStdString();
        // The checks around this call are EXPECT and not ASSERT because ASSERT needs a function
        // that returns void. A failed load therefore yields id 0 if no version came back.
        const CourseLoadResult result = run(service.applyCourseLoad(CourseReloadMode::fresh, preview, kTeacher, false));
        EXPECT_TRUE(result.ok) << result.message.toStdString();
        return result.courseVersion ? result.courseVersion->id : 0;
    }

    // Only the preview is checked here. The apply result goes back unchecked, so a test can also
    // expect a refusal.
    CourseLoadResult reload(qint64 versionId, const QString &outline, CourseReloadMode mode)
    {
        const CourseLoadPreview preview =
            service.previewCourseLoadFromContents(outline, std::nullopt, versionId, QStringLiteral("/courses/x"));
        EXPECT_TRUE(preview.ok) << preview.message.toStdString();
        return run(service.applyCourseLoad(mode, preview, kTeacher, false));
    }

    // A session on a knowledge point with one message and one LLM call record.
    qint64 addSession(qint64 versionId, const QString &kpKey, qint64 studentId = 10)
    {
        // The new id ties the message and the call record below to this session.
        const qint64 id = db->chatSessions().insert(
            {.studentId = studentId, .courseVersionId = versionId, .kpKey = kpKey, .title = kpKey});
        db->chatMessages().insert({.sessionId = id, .role = QStringLiteral("user"), .content = "about " + kpKey});
        db->llmCalls().insert({.callHash = "hash-" + kpKey,
                               .promptName = QStringLiteral("learn"),
                               .renderedPrompt = QStringLiteral("enc"),
                               .model = QStringLiteral("m"),
                               .baseUrl = QStringLiteral("http://127.0.0.1"),
                               .sessionId = id,
                               .mode = QStringLiteral("LIVE")});
        return id;
    }

    qint64 addProgress(qint64 versionId, const QString &kpKey, const ProgressEntriesCompanion &values,
                       qint64 studentId = 10)
    {
        // The companion is copied so that the ids and key from the arguments win over anything set
        // in it.
        ProgressEntriesCompanion row = values;
        row.studentId = studentId;
        row.courseVersionId = versionId;
        row.kpKey = kpKey;
        return db->progressEntries().insert(row);
    }

    QStringList nodeKeys(qint64 versionId)
    {
        auto &nodes = db->courseNodes();
        QStringList keys;
        // Sorting by orderIndex makes the comparison cover the stored node order as well as the
        // keys.
        for (const CourseNode &node : nodes.select(nodes.col.courseVersionId == versionId, {nodes.col.orderIndex.asc()})) {
            keys.append(node.kpKey);
        }
        return keys;
    }

    QStringList sessionKeys(qint64 versionId)
    {
        auto &sessions = db->chatSessions();
        QStringList keys;
        // Ids give a stable order, and a key with several sessions appears once for each.
        for (const ChatSession &s : sessions.select(sessions.col.courseVersionId == versionId, {sessions.col.id.asc()})) {
            keys.append(s.kpKey);
        }
        return keys;
    }

    QStringList progressKeys(qint64 versionId)
    {
        auto &progress = db->progressEntries();
        QStringList keys;
        for (const ProgressEntry &p : progress.select(progress.col.courseVersionId == versionId, {progress.col.kpKey.asc()})) {
            keys.append(p.kpKey);
        }
        return keys;
    }

    std::optional<ProgressEntry> progressOf(qint64 versionId, const QString &kpKey, qint64 studentId = 10)
    {
        auto &p = db->progressEntries();
        return p.selectFirst(p.col.courseVersionId == versionId && p.col.kpKey == kpKey && p.col.studentId == studentId);
    }

    qint64 count(const QString &table)
    {
        // A table name cannot be bound as a parameter, so it is joined into the text. COUNT(*)
        // without grouping gives one row even for an empty table, so front() has something to
        // read.
        return db->select({"SELECT COUNT(*) AS n FROM " + table, {}, {table}}).front().integer(u"n");
    }
};

} // namespace corvida::test
