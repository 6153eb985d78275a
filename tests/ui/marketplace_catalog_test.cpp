// The marketplace's catalog rules: one card per teacher and subject, the
// student's rows mapped onto the kept card, the filters and the pages.

#include "ui/pages/marketplace_catalog.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace corvida::marketplace {
namespace {

// The defaults let a test name only the fields its rule depends on.
CatalogCourse course(qint64 id, qint64 teacherId, const QString &subject, const QString &teacherName = QStringLiteral("T"),
                     const QString &grade = {}, const QString &description = {}, std::vector<qint64> labels = {})
{
    CatalogCourse row;
    row.courseId = id;
    row.teacherId = teacherId;
    row.subject = subject;
    row.teacherName = teacherName;
    row.grade = grade;
    row.description = description;
    for (qint64 label : labels) {
        // The id doubles as the label's name and the slug stays empty; the filter cases select
        // labels by id.
        row.subjectLabels.push_back({.subjectLabelId = label, .slug = {}, .name = QString::number(label)});
    }
    return row;
}

// Keeps the order, so comparing ids also checks sorting and the place a kept card takes.
std::vector<qint64> idsOf(const std::vector<CatalogCourse> &courses)
{
    std::vector<qint64> ids;
    for (const CatalogCourse &c : courses) {
        ids.push_back(c.courseId);
    }
    return ids;
}

EnrollmentSummary enrollment(qint64 courseId)
{
    EnrollmentSummary row;
    // Offset by 100 so that an enrollment id cannot be mistaken for its course id: course 12 gets
    // 112.
    row.enrollmentId = 100 + courseId;
    row.courseId = courseId;
    return row;
}

TEST(MarketplaceCatalogTest, CoursesOfOneTeacherAndSubjectShareOneKeyWhateverTheCaseAndSpacing)
{
    // The key is the teacher id, a colon and the subject, trimmed, lower-cased and with each run
    // of whitespace, tabs and line breaks included, reduced to one space.
    EXPECT_EQ(courseUniqKey(course(1, 3, QStringLiteral("  Linear \t\n Algebra "))), QStringLiteral("3:linear algebra"));
    // Courses 10, 12 and 13 share the key "3:geometry"; 11 has the same subject but another
    // teacher and stays apart.
    const std::vector<CatalogCourse> catalog{course(10, 3, QStringLiteral("Geometry")), course(11, 4, QStringLiteral("Geometry")),
                                             course(12, 3, QStringLiteral(" geometry ")), course(13, 3, QStringLiteral("GEOMETRY"))};
    // Without a preference the first copy stays, in its original place.
    EXPECT_EQ(idsOf(dedupeCoursesByTeacherAndName(catalog)), (std::vector<qint64>{10, 11}));
    // A preferred copy takes the first copy's place; a second preferred one does not displace it.
    EXPECT_EQ(idsOf(dedupeCoursesByTeacherAndName(catalog, {12, 13})), (std::vector<qint64>{12, 11}));
}

TEST(MarketplaceCatalogTest, TheStudentsEnrollmentAndRequestsLandOnTheKeptCard)
{
    // Both rows have the key "3:geometry", so only one of them can become a card.
    const std::vector<CatalogCourse> catalog{course(10, 3, QStringLiteral("Geometry")), course(12, 3, QStringLiteral(" geometry "))};
    const EnrollmentRequestSummary pendingFor12{.courseId = 12, .status = QStringLiteral("pending")};

    // Enrolled in the second copy: it is the card, "Enrolled." applies to it.
    const StudentCatalog enrolled = buildStudentCatalog(catalog, {enrollment(12)}, {});
    EXPECT_EQ(idsOf(enrolled.courses), std::vector<qint64>{12});
    EXPECT_TRUE(enrolled.state.enrolledCourseIds.contains(12));
    // 112 is 100 + 12, so the whole enrollment row was stored and not just the course id.
    EXPECT_EQ(enrolled.state.enrollmentByCourse.at(12).enrollmentId, 112);

    // Not enrolled, a pending request naming the dropped copy: shown on card 10.
    const StudentCatalog requested = buildStudentCatalog(catalog, {}, {pendingFor12});
    EXPECT_EQ(idsOf(requested.courses), std::vector<qint64>{10});
    // Asserted first, because at would throw on a missing key and end the test without a clear
    // message.
    ASSERT_EQ(requested.state.requestByCourse.count(10), 1u);
    EXPECT_EQ(requested.state.requestByCourse.at(10).status, QStringLiteral("pending"));

    // A later request for the same card replaces the earlier; unknown courses keep their own id.
    const StudentCatalog later = buildStudentCatalog(
        catalog, {enrollment(99)},
        {{.courseId = 10, .status = QStringLiteral("rejected")}, pendingFor12, {.courseId = 77, .status = QStringLiteral("approved")}});
    // The pending request names course 12 but is mapped to card 10, where it overwrites the
    // rejected one listed before it. Position in the list decides here, since the rows carry no
    // dates.
    EXPECT_EQ(later.state.requestByCourse.at(10).status, QStringLiteral("pending"));
    EXPECT_EQ(later.state.requestByCourse.at(77).status, QStringLiteral("approved"));
    // Course 99 is not in the catalog, so there is no card to map it to and its own id is kept.
    EXPECT_TRUE(later.state.enrolledCourseIds.contains(99));
}

TEST(MarketplaceCatalogTest, EachStudentSituationGivesItsCardStatusAndControls)
{
    StudentCourseState state;
    // Courses 1 to 4 are enrolled and have no request, so their cases differ only in the bundle
    // and the download.
    for (qint64 id : {1, 2, 3, 4}) {
        state.enrolledCourseIds.insert(id);
    }
    state.requestByCourse[5] = {.courseId = 5, .status = QStringLiteral("pending")};
    state.requestByCourse[6] = {.courseId = 6, .status = QStringLiteral("rejected")};
    state.requestByCourse[7] = {.courseId = 7, .status = QStringLiteral("approved")};
    state.requestByCourse[8] = {.courseId = 8, .status = QStringLiteral("withdrawn")};
    // A running download disables both the action and quitting, though the quit control stays
    // visible.
    const QSet<qint64> downloading{3};
    struct Case {
        const char *name;
        qint64 id;
        std::optional<qint64> latestBundle;
        CardStatus status;
        CardAction action;
        bool actionEnabled;
        bool showQuit;
        bool quitEnabled;
        bool bundleLine;
    };
    // A bundle exists when the optional holds a value, even 0; only nullopt means none. The line
    // about a missing bundle is for enrolled students: course 10 has no bundle either but does not
    // show it. Without an enrollment, a request that is neither pending nor rejected, an approved
    // one included, leaves the status None and allows a new request, just as a rejected one does.
    const std::vector<Case> cases{
        {"enrolled with a bundle", 1, 9, CardStatus::Enrolled, CardAction::Download, true, true, true, false},
        {"enrolled, a latest version id of 0 still offers the download", 2, 0, CardStatus::Enrolled,
         CardAction::Download, true, true, true, false},
        {"enrolled and downloading", 3, 9, CardStatus::Enrolled, CardAction::Downloading, false, true, false, false},
        {"enrolled without a bundle", 4, std::nullopt, CardStatus::Enrolled, CardAction::NoBundle, false, true, true, true},
        {"pending", 5, 9, CardStatus::RequestPending, CardAction::RequestPending, false, false, false, false},
        {"rejected", 6, 9, CardStatus::RequestRejected, CardAction::RequestEnrollment, true, false, false, false},
        {"approved, its enrollment ended", 7, 9, CardStatus::None, CardAction::RequestEnrollment, true, false, false, false},
        {"any other status", 8, 9, CardStatus::None, CardAction::RequestEnrollment, true, false, false, false},
        {"no request", 10, std::nullopt, CardStatus::None, CardAction::RequestEnrollment, true, false, false, false},
    };
    for (const Case &c : cases) {
        // The teacher and subject play no part here; the card is found by course id alone.
        CatalogCourse row = course(c.id, 1, QStringLiteral("S"));
        row.latestBundleVersionId = c.latestBundle;
        const CourseCardState card = courseCardState(row, state, downloading);
        EXPECT_EQ(card.status, c.status) << c.name;
        EXPECT_EQ(card.action, c.action) << c.name;
        EXPECT_EQ(card.actionEnabled, c.actionEnabled) << c.name;
        EXPECT_EQ(card.showQuit, c.showQuit) << c.name;
        EXPECT_EQ(card.quitEnabled, c.quitEnabled) << c.name;
        EXPECT_EQ(card.bundleNotUploaded, c.bundleLine) << c.name;
    }
}

TEST(MarketplaceCatalogTest, FiltersCombineLabelsGradeAndQueryAndSortBySubjectThenTeacher)
{
    // Case and outer spaces vary on purpose: courses 1 and 3 share a subject and a grade once
    // trimmed and lower-cased, and course 4 has no grade, description or labels.
    const std::vector<CatalogCourse> courses{
        course(1, 1, QStringLiteral("physics"), QStringLiteral("Zed"), QStringLiteral(" Grade 5 "), QStringLiteral("Motion"), {7}),
        course(2, 1, QStringLiteral("Algebra"), QStringLiteral("bob"), QStringLiteral("grade 6"), QStringLiteral("Equations"), {8}),
        course(3, 2, QStringLiteral("Physics"), QStringLiteral("Amy"), QStringLiteral("GRADE 5"), {}, {9}),
        course(4, 2, QStringLiteral("Art"), QStringLiteral("Cy"), {}, {}, {}),
    };
    struct Case {
        const char *name;
        CatalogFilters filters;
        std::vector<qint64> expected;
    };
    // Labels are alternatives to each other, while labels, grade and query must all hold. In the
    // last case "phys" and "Grade 5" leave courses 1 and 3, and label 9 leaves 3. The query is
    // sought in the fields joined by line breaks, with the description right after the teacher's
    // name, which is why "bob\nequations" matches and the same words with a space do not. Without
    // filters, 3 comes before 1 because "amy" sorts before "zed".
    const std::vector<Case> cases{
        {"no filter: subject, then teacher, lower-cased", {}, {2, 4, 3, 1}},
        {"two labels pass a course with either", {.selectedLabelIds = {7, 8}}, {2, 1}},
        {"the grade matches exactly after trimming and lower-casing", {.gradeFilter = QStringLiteral("grade 5 ")}, {3, 1}},
        {"a grade that is only a prefix matches nothing", {.gradeFilter = QStringLiteral("grade")}, {}},
        {"the query matches inside the grade, ignoring case", {.searchText = QStringLiteral(" GRADE 6")}, {2}},
        {"a query spanning two fields needs the joining line break", {.searchText = QStringLiteral("bob equations")}, {}},
        {"with the line break it matches", {.searchText = QStringLiteral("bob\nequations")}, {2}},
        {"all three together", {.searchText = QStringLiteral("phys"), .gradeFilter = QStringLiteral("Grade 5"), .selectedLabelIds = {9}}, {3}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(idsOf(applySearchAndFilters(courses, c.filters)), c.expected) << c.name;
    }
    // Options are trimmed but keep their case, so "GRADE 5" and "Grade 5" are both listed although
    // the filter treats them alike and either gives courses 3 and 1. The empty grade of course 4
    // adds no option.
    EXPECT_EQ(gradeFilterOptions(courses), (QStringList{QStringLiteral("GRADE 5"), QStringLiteral("Grade 5"), QStringLiteral("grade 6")}));
}

TEST(MarketplaceCatalogTest, PagesHoldTenCoursesAndTheShownPageIsClamped)
{
    struct Case {
        int count;
        int currentPage;
        CatalogPageSlice expected;
    };
    // Pages count from 1, and a slice runs from begin up to but not including end. The page count
    // rounds up, so 13 courses need 2 pages while 20 fill exactly 2, and an empty catalog still
    // has one page. A page out of range moves to the nearest valid one: with 13 courses, page 7
    // becomes 2 and shows 10 to 13, and page 0 becomes 1.
    const std::vector<Case> cases{
        {0, 1, {.shownPage = 1, .pageCount = 1, .begin = 0, .end = 0}},
        {1, 1, {.shownPage = 1, .pageCount = 1, .begin = 0, .end = 1}},
        {13, 2, {.shownPage = 2, .pageCount = 2, .begin = 10, .end = 13}},
        {25, 3, {.shownPage = 3, .pageCount = 3, .begin = 20, .end = 25}},
        {20, 2, {.shownPage = 2, .pageCount = 2, .begin = 10, .end = 20}},
        {13, 7, {.shownPage = 2, .pageCount = 2, .begin = 10, .end = 13}},
        {13, 0, {.shownPage = 1, .pageCount = 2, .begin = 0, .end = 10}},
    };
    for (const Case &c : cases) {
        const CatalogPageSlice slice = pageSlice(c.count, c.currentPage);
        // The fields are compared one by one, so a failure tells which of them is off and for
        // which count and page.
        EXPECT_EQ(slice.shownPage, c.expected.shownPage) << c.count << " page " << c.currentPage;
        EXPECT_EQ(slice.pageCount, c.expected.pageCount) << c.count << " page " << c.currentPage;
        EXPECT_EQ(slice.begin, c.expected.begin) << c.count << " page " << c.currentPage;
        EXPECT_EQ(slice.end, c.expected.end) << c.count << " page " << c.currentPage;
    }
}

} // namespace
} // namespace corvida::marketplace
