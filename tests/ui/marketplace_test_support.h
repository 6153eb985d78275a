#pragma once

// The marketplace page in the app against the in-process server: a teacher
// and two students on the server, courses seeded in the catalog, requests
// and enrollments written straight into the server's tables, bundles
// uploaded through the teacher's endpoints, and the page pushed over the
// signed-in user's home.

#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "server/teacher_courses_fixture.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/marketplace_page.h"
#include "app/app_pages.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida::test {

class MarketplacePageFixture : public ::testing::Test {
protected:
    // The student home under the page syncs nothing, so only the page's own
    // work changes what is installed.
    MarketplacePageFixture() { h.pages().setStudentHomeSync({}); }

    PageHarness h;
    SeededAccount teacher = h.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    SeededAccount student = h.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    SeededAccount otherStudent = h.server().seedAccount(QStringLiteral("sue"), server::Role::Student);
    QPointer<MarketplacePage> page;

    qint64 addCourse(const TestServer::CourseSeed &seed) { return h.server().seedCourse(teacher.userId, seed); }
    qint64 addCourse(const QString &subject) { return addCourse(TestServer::CourseSeed{.subject = subject}); }

    qint64 enroll(qint64 courseId, const SeededAccount &who)
    {
        return h.server().seedEnrollment(courseId, who.userId);
    }

    void addRequest(qint64 courseId, const QString &status, const SeededAccount &who)
    {
        h.server().database().transact([&](server::ServerDatabase &db) {
            db.table<server::EnrollmentRequests>().insert(
                {.courseId = courseId, .studentId = who.userId, .status = status, .createdAt = h.server().now()});
        });
    }

    // The teacher uploads bundle bytes as the course's next version; its id.
    qint64 uploadBundle(qint64 courseId, const std::string &bytes)
    {
        const HttpAnswer slot = h.server().post(idPath("/api/teacher/courses/", courseId, "/bundles"), Json::object(),
                                                teacher.accessToken);
        EXPECT_EQ(slot.status, 200) << slot.body;
        const HttpAnswer answer = h.server().postFile(
            idPath("/api/bundles/upload?course_name=course&bundle_id=", slot.json.value("bundle_id", qint64(0))), bytes,
            teacher.accessToken);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("bundle_version_id", qint64(0));
    }

    // Pushes the page over the signed-in user's home and waits for its load.
    MarketplacePage &open(const QString &username)
    {
        h.signIn(username);
        page = new MarketplacePage(h.context());
        h.navigator().push(page);
        PageHarness::settle();
        EXPECT_TRUE(waitUntil([&] { return page && !page->isLoading(); }));
        PageHarness::settle();
        return *page;
    }

    QString textOf(const QString &objectName)
    {
        auto *label = h.find<QLabel>(objectName);
        return label && label->isVisible() ? label->text() : QStringLiteral("<none>");
    }

    QString idText(const char *prefix, qint64 id) { return textOf(QLatin1String(prefix) + QString::number(id)); }

    QPushButton *button(const char *prefix, qint64 id)
    {
        auto *found = h.find<QPushButton>(QLatin1String(prefix) + QString::number(id));
        return found && found->isVisible() ? found : nullptr;
    }

    std::optional<QString> message() { return page ? page->messageCard()->message() : std::nullopt; }

    bool waitForMessage()
    {
        return waitUntil([&] { return message().has_value(); }, 20000);
    }
};

} // namespace corvida::test
