#include "ui/pages/marketplace_catalog.h"

#include <QRegularExpression>

#include <algorithm>

namespace corvida::marketplace {

namespace {

QString normalisedSubject(const QString &subject)
{
    static const QRegularExpression whiteSpaceRun(QStringLiteral("\\s+"));
    QString text = subject.trimmed().toLower();
    text.replace(whiteSpaceRun, QStringLiteral(" "));
    return text;
}

// The id of the card a row for `courseId` shows on: the kept copy of its key
// when the catalog knows the course, else the id itself.
qint64 cardIdFor(qint64 courseId, const std::map<qint64, const CatalogCourse *> &fullMap,
                 const std::map<QString, qint64> &keyMap)
{
    const auto course = fullMap.find(courseId);
    if (course == fullMap.end()) {
        return courseId;
    }
    const auto kept = keyMap.find(courseUniqKey(*course->second));
    return kept == keyMap.end() ? courseId : kept->second;
}

} // namespace

QString courseUniqKey(const CatalogCourse &course)
{
    return QString::number(course.teacherId) + QLatin1Char(':') + normalisedSubject(course.subject);
}

std::vector<CatalogCourse> dedupeCoursesByTeacherAndName(const std::vector<CatalogCourse> &courses,
                                                         const QSet<qint64> &preferredCourseIds)
{
    std::vector<CatalogCourse> kept;
    std::map<QString, std::size_t> slotByKey;
    for (const CatalogCourse &course : courses) {
        const QString key = courseUniqKey(course);
        const auto slot = slotByKey.find(key);
        if (slot == slotByKey.end()) {
            slotByKey.emplace(key, kept.size());
            kept.push_back(course);
            continue;
        }
        CatalogCourse &current = kept[slot->second];
        if (preferredCourseIds.contains(course.courseId) && !preferredCourseIds.contains(current.courseId)) {
            current = course;
        }
    }
    return kept;
}

StudentCatalog buildStudentCatalog(const std::vector<CatalogCourse> &catalog,
                                   const std::vector<EnrollmentSummary> &enrollments,
                                   const std::vector<EnrollmentRequestSummary> &requests)
{
    QSet<qint64> preferred;
    for (const EnrollmentSummary &enrollment : enrollments) {
        preferred.insert(enrollment.courseId);
    }
    StudentCatalog result;
    result.courses = dedupeCoursesByTeacherAndName(catalog, preferred);

    std::map<QString, qint64> keyMap;
    for (const CatalogCourse &course : result.courses) {
        keyMap.emplace(courseUniqKey(course), course.courseId);
    }
    std::map<qint64, const CatalogCourse *> fullMap;
    for (const CatalogCourse &course : catalog) {
        fullMap.emplace(course.courseId, &course);
    }
    for (const EnrollmentRequestSummary &request : requests) {
        result.state.requestByCourse[cardIdFor(request.courseId, fullMap, keyMap)] = request;
    }
    for (const EnrollmentSummary &enrollment : enrollments) {
        const qint64 id = cardIdFor(enrollment.courseId, fullMap, keyMap);
        result.state.enrolledCourseIds.insert(id);
        result.state.enrollmentByCourse[id] = enrollment;
    }
    return result;
}

CourseCardState courseCardState(const CatalogCourse &course, const StudentCourseState &state,
                                const QSet<qint64> &downloadingCourseIds)
{
    const qint64 id = course.courseId;
    CourseCardState card;
    if (state.enrolledCourseIds.contains(id)) {
        const bool downloading = downloadingCourseIds.contains(id);
        card.status = CardStatus::Enrolled;
        card.showQuit = true;
        card.quitEnabled = !downloading;
        if (downloading) {
            card.action = CardAction::Downloading;
            card.actionEnabled = false;
        } else if (course.latestBundleVersionId) {
            card.action = CardAction::Download;
        } else {
            card.action = CardAction::NoBundle;
            card.actionEnabled = false;
            card.bundleNotUploaded = true;
        }
        return card;
    }
    const auto request = state.requestByCourse.find(id);
    const QString status = request == state.requestByCourse.end() ? QString() : request->second.status;
    if (status == QLatin1String("pending")) {
        card.status = CardStatus::RequestPending;
        card.action = CardAction::RequestPending;
        card.actionEnabled = false;
    } else if (status == QLatin1String("rejected")) {
        card.status = CardStatus::RequestRejected;
    }
    return card;
}

std::vector<CatalogCourse> applySearchAndFilters(const std::vector<CatalogCourse> &courses,
                                                 const CatalogFilters &filters)
{
    const QString query = filters.searchText.trimmed().toLower();
    const QString grade = filters.gradeFilter.trimmed().toLower();
    std::vector<CatalogCourse> passing;
    for (const CatalogCourse &course : courses) {
        if (!filters.selectedLabelIds.isEmpty() &&
            std::none_of(course.subjectLabels.begin(), course.subjectLabels.end(),
                         [&](const SubjectLabelSummary &label) {
                             return filters.selectedLabelIds.contains(label.subjectLabelId);
                         })) {
            continue;
        }
        if (!grade.isEmpty() && course.grade.trimmed().toLower() != grade) {
            continue;
        }
        if (!query.isEmpty()) {
            const QString haystack =
                QStringList{course.subject, course.teacherName, course.description, course.grade}.join(QLatin1Char('\n'));
            if (!haystack.toLower().contains(query)) {
                continue;
            }
        }
        passing.push_back(course);
    }
    std::stable_sort(passing.begin(), passing.end(), [](const CatalogCourse &a, const CatalogCourse &b) {
        const int bySubject = QString::compare(a.subject.toLower(), b.subject.toLower(), Qt::CaseSensitive);
        if (bySubject != 0) {
            return bySubject < 0;
        }
        return QString::compare(a.teacherName.toLower(), b.teacherName.toLower(), Qt::CaseSensitive) < 0;
    });
    return passing;
}

QStringList gradeFilterOptions(const std::vector<CatalogCourse> &courses)
{
    QStringList grades;
    for (const CatalogCourse &course : courses) {
        const QString grade = course.grade.trimmed();
        if (!grade.isEmpty() && !grades.contains(grade)) {
            grades.append(grade);
        }
    }
    std::sort(grades.begin(), grades.end(),
              [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return grades;
}

CatalogPageSlice pageSlice(int count, int currentPage)
{
    CatalogPageSlice slice;
    slice.pageCount = count > 0 ? (count - 1) / kCoursesPerPage + 1 : 1;
    slice.shownPage = std::clamp(currentPage, 1, slice.pageCount);
    slice.begin = kCoursesPerPage * (slice.shownPage - 1);
    slice.end = std::min(kCoursesPerPage * slice.shownPage, count);
    if (slice.begin >= count) {
        slice.begin = slice.end = count;
    }
    return slice;
}

} // namespace corvida::marketplace
