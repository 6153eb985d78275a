// The marketplace: a student's catalog with every card state, the filters
// with a label chip on, the pagination bar on its second page, the
// enrollment and quit request dialogs, the load error and the two empty
// texts.

#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "server/teacher_courses_fixture.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "ui/pages/marketplace_page.h"
#include "ui/shell/page_navigator.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace corvida {
namespace {

struct Catalog {
    test::SeededAccount teacher;
    test::SeededAccount otherTeacher;
    test::SeededAccount student;
    qint64 mathLabel = 0;
};

void addRequest(test::PageHarness &harness, qint64 courseId, qint64 studentId, const QString &status)
{
    harness.server().database().transact([&](server::ServerDatabase &db) {
        db.table<server::EnrollmentRequests>().insert(
            {.courseId = courseId, .studentId = studentId, .status = status, .createdAt = harness.server().now()});
    });
}

// Twelve courses of two teachers with labels and grades; the student is
// enrolled in two (one with a bundle) and has a request of every status.
Catalog seedCatalog(test::PageHarness &harness)
{
    Catalog catalog{harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher),
                    harness.server().seedAccount(QStringLiteral("li_wei"), server::Role::Teacher),
                    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student), 0};
    const qint64 math = harness.server().seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    const qint64 science = harness.server().seedSubjectLabel(QStringLiteral("science"), QStringLiteral("Science"));
    const qint64 language = harness.server().seedSubjectLabel(QStringLiteral("language"), QStringLiteral("语言 Language"));
    struct Seed {
        const char *subject;
        const char *grade;
        const char *description;
        std::vector<qint64> labels;
        bool other = false;
    };
    const std::vector<Seed> seeds{
        {"Algebra I", "Grade 9", "Linear equations, inequalities and functions.", {math}},
        {"Geometry", "Grade 8", "Angles, triangles and proofs.", {math}},
        {"Chemistry", "Grade 10", "Atoms, bonds and reactions.", {science}},
        {"Physics", "Grade 10", "", {science}},
        {"Biology", "Grade 9", "Cells, genetics and ecosystems.", {science}},
        {"古诗词鉴赏", "七年级", "唐诗宋词选读与赏析。", {language}, true},
        {"English Reading", "Grade 7", "Short stories and comprehension.", {language}, true},
        {"Statistics", "", "Data, charts and probability.", {math, science}, true},
        {"Calculus", "Grade 12", "Limits, derivatives and integrals.", {math}},
        {"Art History", "", "", {}, true},
        {"World Geography", "Grade 8", "Maps, climates and regions.", {}, true},
        {"Computer Science", "Grade 11", "Algorithms and programming in Python.", {math}},
    };
    std::vector<qint64> ids;
    for (const Seed &seed : seeds) {
        ids.push_back(harness.server().seedCourse(seed.other ? catalog.otherTeacher.userId : catalog.teacher.userId,
                                                  {.subject = QString::fromUtf8(seed.subject),
                                                   .grade = QString::fromUtf8(seed.grade),
                                                   .description = QString::fromUtf8(seed.description),
                                                   .subjectLabelIds = seed.labels}));
    }
    catalog.mathLabel = math;
    harness.server().seedEnrollment(ids[0], catalog.student.userId);
    harness.server().seedEnrollment(ids[1], catalog.student.userId);
    const test::HttpAnswer slot = harness.server().post(test::idPath("/api/teacher/courses/", ids[0], "/bundles"),
                                                        Json::object(), catalog.teacher.accessToken);
    harness.server().postFile(test::idPath("/api/bundles/upload?course_name=Algebra&bundle_id=",
                                           slot.json.value("bundle_id", qint64(0))),
                              test::zipBytes(QStringLiteral("outline")), catalog.teacher.accessToken);
    addRequest(harness, ids[2], catalog.student.userId, QStringLiteral("pending"));
    addRequest(harness, ids[3], catalog.student.userId, QStringLiteral("rejected"));
    addRequest(harness, ids[4], catalog.student.userId, QStringLiteral("approved"));
    return catalog;
}

MarketplacePage *openMarketplace(test::PageHarness &harness, const QString &username)
{
    harness.signIn(username);
    auto *page = new MarketplacePage(harness.context());
    harness.navigator().push(page);
    test::PageHarness::settle();
    test::waitUntil([&] { return !page->isLoading(); });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(marketplaceStudent, {
    .name = QStringLiteral("marketplace-student"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        seedCatalog(harness);
        MarketplacePage *page = openMarketplace(harness, QStringLiteral("sam"));
        page->setPersistentMessage(MarketplacePage::tr("Enrollment request sent."), false);
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceSecondPage, {
    .name = QStringLiteral("marketplace-page-2"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        seedCatalog(harness);
        openMarketplace(harness, QStringLiteral("sam"));
        harness.find<QToolButton>(QStringLiteral("next_page_button"))->click();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceFiltered, {
    .name = QStringLiteral("marketplace-filtered"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        const Catalog catalog = seedCatalog(harness);
        MarketplacePage *page = openMarketplace(harness, QStringLiteral("tess"));
        harness.find<QPushButton>(QStringLiteral("label_chip_%1").arg(catalog.mathLabel))->click();
        page->updateGradeFilter(QStringLiteral("grade 9"));
        harness.find<QLineEdit>(QStringLiteral("marketplace_search"))->setText(QStringLiteral("a"));
        page->setPersistentMessage(QStringLiteral("Request failed: An enrollment request for this course is already pending."),
                                   true);
        test::PageHarness::settle();
        return nullptr;
    },
});

// Clicks the button `prefix` + id of the course of that subject.
void clickOnCourse(test::PageHarness &harness, const QString &subject, const QString &prefix)
{
    const auto courses = harness.find<MarketplacePage>(QStringLiteral("MarketplacePage"))->courses();
    for (const CatalogCourse &course : courses) {
        if (course.subject == subject) {
            harness.click(prefix + QString::number(course.courseId));
        }
    }
}

CORVIDA_SCREENSHOT(marketplaceRequestDialog, {
    .name = QStringLiteral("marketplace-request-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        seedCatalog(harness);
        openMarketplace(harness, QStringLiteral("sam"));
        clickOnCourse(harness, QStringLiteral("Calculus"), QStringLiteral("course_action_"));
        harness.waitForDialog();
        harness.typeInDialog(QStringLiteral("I would like to join this term."));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceQuitDialog, {
    .name = QStringLiteral("marketplace-quit-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        seedCatalog(harness);
        openMarketplace(harness, QStringLiteral("sam"));
        clickOnCourse(harness, QStringLiteral("Geometry"), QStringLiteral("request_quit_"));
        harness.waitForDialog();
        harness.typeInDialog(QStringLiteral("I have finished the course."));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceLoadError, {
    .name = QStringLiteral("marketplace-load-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        MarketplacePage *page = openMarketplace(harness, QStringLiteral("sam"));
        harness.services()->secureStorage->deleteAuthTokens();
        test::run(page->load());
        page->setPersistentMessage(QStringLiteral("Quit request failed: Missing auth token."), true);
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceEmpty, {
    .name = QStringLiteral("marketplace-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        openMarketplace(harness, QStringLiteral("sam"));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(marketplaceNoMatch, {
    .name = QStringLiteral("marketplace-no-match"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        seedCatalog(harness);
        openMarketplace(harness, QStringLiteral("tess"));
        harness.find<QLineEdit>(QStringLiteral("marketplace_search"))->setText(QStringLiteral("astronomy"));
        test::PageHarness::settle();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
