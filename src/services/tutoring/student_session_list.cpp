/*
 * Prepares a list of sessions for display with functions that keep no state and leave their input
 * unchanged. The course options come from the sessions, the selection is checked against those
 * options, and its result can go straight into the filter, where no value means every course. The
 * remaining functions make the texts of a row.
 */
#include "services/tutoring/student_session_list.h"

#include <algorithm>
#include <set>

namespace corvida {

namespace {

// Counted in QString units, which are UTF-16 code units.
constexpr int kSummaryPreviewLength = 220;

} // namespace

std::vector<CourseFilterOption> buildCourseOptions(const std::vector<StudentSessionInfo> &sessions)
{
    std::vector<CourseFilterOption> options;
    std::set<qint64> seen;
    for (const StudentSessionInfo &session : sessions) {
        // The first session of a course decides its label; a different subject on a later one is
        // ignored.
        if (!seen.insert(session.courseVersionId).second) {
            continue;
        }
        const QString subject = session.courseSubject.value_or(QString()).trimmed();
        options.push_back({session.courseVersionId,
                           subject.isEmpty() ? QStringLiteral("Course %1").arg(session.courseVersionId) : subject});
    }
    // Labels that differ only in case keep the order in which their courses first appeared.
    std::stable_sort(options.begin(), options.end(), [](const CourseFilterOption &a, const CourseFilterOption &b) {
        return a.label.toLower() < b.label.toLower();
    });
    return options;
}

std::optional<qint64> resolveSelectedCourse(std::optional<qint64> selected,
                                            const std::vector<CourseFilterOption> &options)
{
    if (!selected) {
        return std::nullopt;
    }
    const bool offered = std::any_of(options.begin(), options.end(), [&](const CourseFilterOption &option) {
        return option.courseVersionId == *selected;
    });
    return offered ? selected : std::nullopt;
}

std::vector<StudentSessionInfo> filterSessionsByCourse(const std::vector<StudentSessionInfo> &sessions,
                                                       std::optional<qint64> courseVersionId)
{
    if (!courseVersionId) {
        return sessions;
    }
    std::vector<StudentSessionInfo> kept;
    std::copy_if(sessions.begin(), sessions.end(), std::back_inserter(kept),
                 [&](const StudentSessionInfo &session) { return session.courseVersionId == *courseVersionId; });
    return kept;
}

QString summaryPreview(const std::optional<QString> &summary)
{
    const QString text = summary.value_or(QString()).trimmed();
    // A text of exactly 220 is returned whole; one of 250 becomes 223 long with the dots.
    if (text.size() > kSummaryPreviewLength) {
        return text.left(kSummaryPreviewLength) + QStringLiteral("...");
    }
    return text;
}

QString formatSessionStart(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    // Pads month, day, hour and minute to two digits, so 7 becomes "07".
    const QLatin1Char zero('0');
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(date.year())
        .arg(date.month(), 2, 10, zero)
        .arg(date.day(), 2, 10, zero)
        .arg(local.time().hour(), 2, 10, zero)
        .arg(local.time().minute(), 2, 10, zero);
}

// With a blank title, prefix "Session " and id 12 give "Session 12".
QString sessionName(const StudentSessionInfo &session, const QString &fallbackPrefix)
{
    const QString title = session.sessionTitle.value_or(QString()).trimmed();
    return title.isEmpty() ? fallbackPrefix + QString::number(session.sessionId) : title;
}

} // namespace corvida
