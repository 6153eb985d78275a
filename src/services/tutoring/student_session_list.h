#pragma once

// What a teacher's list of one student's sessions shows: the course filter
// (its options, and the selection that falls back to all courses while the
// chosen course has no session), the sessions it keeps, and the texts of a
// row.

#include "db/session_queries.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

struct CourseFilterOption {
    qint64 courseVersionId = 0;
    QString label;
    bool operator==(const CourseFilterOption &) const = default;
};

// One option per course version among the sessions, labelled with the
// course subject trimmed ("Course <id>" when it is missing or blank),
// sorted by label ignoring case.
std::vector<CourseFilterOption> buildCourseOptions(const std::vector<StudentSessionInfo> &sessions);

// The selected course when one of the options has it, else none (all courses).
std::optional<qint64> resolveSelectedCourse(std::optional<qint64> selected,
                                            const std::vector<CourseFilterOption> &options);

// The sessions of that course, or all of them for none.
std::vector<StudentSessionInfo> filterSessionsByCourse(const std::vector<StudentSessionInfo> &sessions,
                                                       std::optional<qint64> courseVersionId);

// The summary trimmed; over 220 characters its first 220 and "...".
QString summaryPreview(const std::optional<QString> &summary);

// "2025-03-07 09:05" in local time.
QString formatSessionStart(const QDateTime &time);

// The title trimmed, else `fallbackPrefix` ("Session ") and the id.
QString sessionName(const StudentSessionInfo &session, const QString &fallbackPrefix);

} // namespace corvida
