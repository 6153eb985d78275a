// What a teacher's list of one student's sessions shows, without a window.

#include "services/tutoring/student_session_list.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Sets only the three fields that the course filter reads. A missing subject and a blank one are
// different inputs here, and the tests pass both.
StudentSessionInfo session(qint64 id, qint64 course, std::optional<QString> subject)
{
    StudentSessionInfo info;
    info.sessionId = id;
    info.courseVersionId = course;
    info.courseSubject = std::move(subject);
    return info;
}

TEST(StudentSessionList, OptionsAreOnePerCourseLabelledAndSortedIgnoringCase)
{
    // Course 5 appears twice, once with padding, and gives one option. The blank subject of 9 and
    // the missing one of 7 both fall back to "Course" and the id. The result follows the labels,
    // not the ids: 2, 7, 9, 5.
    const std::vector<StudentSessionInfo> sessions = {
        session(1, 5, QStringLiteral(" physics ")), session(2, 5, QStringLiteral("physics")),
        session(3, 9, QStringLiteral("  ")),        session(4, 7, std::nullopt),
        session(5, 2, QStringLiteral("Algebra")),
    };
    const std::vector<CourseFilterOption> options = buildCourseOptions(sessions);
    EXPECT_EQ(options, (std::vector<CourseFilterOption>{{2, QStringLiteral("Algebra")},
                                                        {7, QStringLiteral("Course 7")},
                                                        {9, QStringLiteral("Course 9")},
                                                        {5, QStringLiteral("physics")}}));
}

TEST(StudentSessionList, TheSelectionFallsBackToAllCoursesWhileItsCourseHasNoSession)
{
    const std::vector<StudentSessionInfo> sessions = {session(1, 5, QStringLiteral("Physics")),
                                                      session(2, 2, QStringLiteral("Algebra"))};
    const std::vector<CourseFilterOption> options = buildCourseOptions(sessions);
    EXPECT_EQ(resolveSelectedCourse(5, options), 5);
    // Course 8 has no session, so the choice becomes nullopt, which the filter below takes as all
    // courses.
    EXPECT_EQ(resolveSelectedCourse(8, options), std::nullopt);
    EXPECT_EQ(resolveSelectedCourse(std::nullopt, options), std::nullopt);
    EXPECT_EQ(filterSessionsByCourse(sessions, 5).size(), 1u);
    EXPECT_EQ(filterSessionsByCourse(sessions, 5).front().sessionId, 1);
    EXPECT_EQ(filterSessionsByCourse(sessions, std::nullopt).size(), 2u);
}

TEST(StudentSessionList, SummariesOf220CharactersStayWholeAndLongerOnesAreCut)
{
    const QString exact(220, QLatin1Char('a'));
    EXPECT_EQ(summaryPreview(exact), exact);
    // Trimming comes before measuring: 223 characters with the padding, yet 220 without it, so
    // nothing is cut.
    EXPECT_EQ(summaryPreview(QStringLiteral("  ") + exact + QStringLiteral("\n")), exact);
    // 221 characters keep the first 220 and gain three dots, so a cut preview is 223 long.
    EXPECT_EQ(summaryPreview(exact + QLatin1Char('b')), exact + QStringLiteral("..."));
    EXPECT_EQ(summaryPreview(std::nullopt), QString());
    EXPECT_EQ(summaryPreview(QStringLiteral("   ")), QString());
}

TEST(StudentSessionList, DatesAndNamesOfARow)
{
    // Seconds are dropped, not rounded: 9:05:59 stays 09:05.
    EXPECT_EQ(formatSessionStart(QDateTime(QDate(2025, 3, 7), QTime(9, 5, 59))), QStringLiteral("2025-03-07 09:05"));
    StudentSessionInfo untitled = session(42, 1, std::nullopt);
    // The caller passes the prefix, already in the user's language, and the session id is
    // appended. A blank title counts as none, and a real one is trimmed.
    EXPECT_EQ(sessionName(untitled, QStringLiteral("Session ")), QStringLiteral("Session 42"));
    untitled.sessionTitle = QStringLiteral("  ");
    EXPECT_EQ(sessionName(untitled, QStringLiteral("会话 ")), QStringLiteral("会话 42"));
    untitled.sessionTitle = QStringLiteral(" Fractions ");
    EXPECT_EQ(sessionName(untitled, QStringLiteral("Session ")), QStringLiteral("Fractions"));
}

} // namespace
} // namespace corvida
