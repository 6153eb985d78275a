#pragma once

// The marketplace's view of the server catalog: one card per course key
// (teacher and normalised subject), the student's requests and enrollments
// mapped onto the kept cards, the search and filters, the grade menu and
// pages of ten. Pure functions over the rows of one load.

#include "services/client/marketplace_records.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace corvida::marketplace {

inline constexpr int kCoursesPerPage = 10;

// "<teacher id>:<subject trimmed, lower-cased, white-space runs made one blank>".
QString courseUniqKey(const CatalogCourse &course);

// One course per key in the catalog's order; a later copy replaces the kept
// one only when it is preferred and the kept one is not.
std::vector<CatalogCourse> dedupeCoursesByTeacherAndName(const std::vector<CatalogCourse> &courses,
                                                         const QSet<qint64> &preferredCourseIds = {});

// The student's rows keyed by the id of the card they show on.
struct StudentCourseState {
    std::map<qint64, EnrollmentRequestSummary> requestByCourse;
    std::map<qint64, EnrollmentSummary> enrollmentByCourse;
    QSet<qint64> enrolledCourseIds;
};

// The catalog de-duplicated with the enrolled copies preferred, and the
// requests and enrollments moved onto the copy kept for their key.
struct StudentCatalog {
    std::vector<CatalogCourse> courses;
    StudentCourseState state;
};
StudentCatalog buildStudentCatalog(const std::vector<CatalogCourse> &catalog,
                                   const std::vector<EnrollmentSummary> &enrollments,
                                   const std::vector<EnrollmentRequestSummary> &requests);

// What a student's card shows for its course. An approved request says
// nothing of its own: while its enrollment lasts the card is Enrolled, and
// once the enrollment ended (the student quit) it is old news.
enum class CardStatus { None, Enrolled, RequestPending, RequestRejected };
enum class CardAction { Download, Downloading, NoBundle, RequestEnrollment, RequestPending };
struct CourseCardState {
    CardStatus status = CardStatus::None;
    bool bundleNotUploaded = false; // the "not uploaded" line under the status
    CardAction action = CardAction::RequestEnrollment;
    bool actionEnabled = true;
    bool showQuit = false;
    bool quitEnabled = false;
};
CourseCardState courseCardState(const CatalogCourse &course, const StudentCourseState &state,
                                const QSet<qint64> &downloadingCourseIds);

struct CatalogFilters {
    QString searchText{};
    QString gradeFilter{};
    QSet<qint64> selectedLabelIds{};
};

// The courses that pass the filters, sorted by subject, then teacher name
// (both lower-cased, code-unit order).
std::vector<CatalogCourse> applySearchAndFilters(const std::vector<CatalogCourse> &courses,
                                                 const CatalogFilters &filters);

// The distinct non-empty trimmed grades of all the courses, sorted.
QStringList gradeFilterOptions(const std::vector<CatalogCourse> &courses);

// Which slice of `count` filtered courses the list shows for the stored
// current page (clamped, never rewritten).
struct CatalogPageSlice {
    int shownPage = 1;
    int pageCount = 1;
    int begin = 0; // index of the first shown course
    int end = 0;   // one past the last
};
CatalogPageSlice pageSlice(int count, int currentPage);

} // namespace corvida::marketplace
