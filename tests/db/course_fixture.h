/*
 * Opens a new database before each test and lets the test fill it with one call per row. The
 * helpers insert straight through the table objects and return the new row's id, so ids chain from
 * one call to the next: a user's id goes into a course, the course's into a session, the session's
 * into a message. The counting helper then shows what an operation has left behind.
 */
#pragma once

#include "db/app_database.h"

#include "db_test_util.h"

#include <gtest/gtest.h>

namespace corvida::test {

// A database with helpers that write rows of every table a course version's
// data lives in.
class CourseFixture : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    qint64 user(const QString &name, const QString &role = QStringLiteral("student"))
    {
        return db->users().insert({.username = name, .pinHash = QStringLiteral("h"), .role = role});
    }

    qint64 course(qint64 teacherId, const QString &subject = QStringLiteral("Math"))
    {
        return db->courseVersions().insert(
            {.teacherId = teacherId, .subject = subject, .granularity = 1, .textbookText = QString()});
    }

    qint64 session(qint64 studentId, qint64 courseVersionId, const QString &kpKey = QStringLiteral("1"))
    {
        return db->chatSessions().insert({.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = kpKey});
    }

    qint64 message(qint64 sessionId, const QString &content = QStringLiteral("hi"))
    {
        return db->chatMessages().insert({.sessionId = sessionId, .role = QStringLiteral("user"), .content = content});
    }

    // Either id may be empty, so a test can make a call that is reachable only through its
    // session.
    qint64 call(std::optional<qint64> courseVersionId, std::optional<qint64> sessionId)
    {
        return db->llmCalls().insert({.callHash = QStringLiteral("h"),
                                      .promptName = QStringLiteral("learn"),
                                      .renderedPrompt = QStringLiteral("p"),
                                      .model = QStringLiteral("m"),
                                      .baseUrl = QStringLiteral("u"),
                                      .courseVersionId = courseVersionId,
                                      .sessionId = sessionId,
                                      .mode = QStringLiteral("live")});
    }

    qint64 progress(qint64 studentId, qint64 courseVersionId, const QString &kpKey = QStringLiteral("1"))
    {
        return db->progressEntries().insert(
            {.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = kpKey, .easyPassedCount = 1});
    }

    // Rows of a table whose column holds the value.
    size_t count(const QString &table, const QString &column, qint64 value)
    {
        // Table and column names are pasted into the SQL because a placeholder can stand only for
        // a value; the value itself is bound. One row comes back per match, so the result's size
        // is the count.
        return db
            ->select({QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(table, column), {value}, {}})
            .size();
    }

    std::unique_ptr<AppDatabase> db;
};

} // namespace corvida::test
