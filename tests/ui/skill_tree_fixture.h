#pragma once

// The skill tree page in the running app: a course with its knowledge-point
// rows, the page pushed on the navigator, and a count of view-state writes
// taken from an SQLite trigger.

#include "db/app_database.h"
#include "models/skill_tree_parser.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"
#include "ui/widgets/page_dialogs.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace corvida::test {

// Three levels under "1", two leaves under "2", one line that is no node.
inline const QString kSkillTreeOutline = QStringLiteral("1 Numbers Y1-2\n"
                                                        "1.1 Counting Y1\n"
                                                        "1.1.1 (Up to five)\n"
                                                        "1.1.2 (Up to ten)\n"
                                                        "1.2 (Adding)\n"
                                                        "2 Shapes Y3\n"
                                                        "2.1 (Triangles)\n"
                                                        "2.2 (Squares)\n"
                                                        "a stray note\n");

class SkillTreeFixture : public ::testing::Test {
protected:
    AppDatabase &db() { return *harness.services()->database; }

    // Signs a seeded account of that role in and waits for its home page's
    // first sync run; gives the local user id.
    qint64 signIn(const QString &username, server::Role role)
    {
        harness.server().seedAccount(username, role);
        harness.signIn(username);
        if (auto *home = qobject_cast<StudentHomePage *>(harness.navigator().home())) {
            // Its login run first, so that it does not write under the test.
            EXPECT_TRUE(waitUntil([&] { return home->syncCycle()->started() && !home->syncCycle()->busy(); }));
        }
        PageHarness::settle();
        return harness.currentUser()->id;
    }

    // A local course assigned to `studentId` (when above 0) with a
    // knowledge-point row for every node of its outline.
    qint64 seedCourse(qint64 studentId, const QString &outline = kSkillTreeOutline,
                      std::optional<QString> sourcePath = QStringLiteral("/courses/sample"))
    {
        const qint64 teacherId = db().createUser({.username = QStringLiteral("teacher_%1").arg(++m_courses),
                                                  .pinHash = QStringLiteral("0"),
                                                  .role = QStringLiteral("teacher")});
        const qint64 id = db().createCourseVersion({.teacherId = teacherId,
                                                    .subject = QStringLiteral("Arithmetic"),
                                                    .textbookText = outline,
                                                    .sourcePath = sourcePath});
        if (studentId > 0) {
            db().assignStudent({.studentId = studentId, .courseVersionId = id});
        }
        int order = 0;
        const SkillTreeParseResult parsed = SkillTreeParser().parse(outline);
        for (const SkillNodePtr &node : parsed.nodes()) {
            if (!node->isPlaceholder) {
                db().courseNodes().insert({.courseVersionId = id, .kpKey = node->id, .title = node->title,
                                           .description = QString(), .orderIndex = order++});
            }
        }
        return id;
    }

    SkillTreePage *open(qint64 courseVersionId, bool teacherView = false, std::optional<qint64> studentId = {})
    {
        auto *page = new SkillTreePage(harness.context(), courseVersionId, teacherView, studentId);
        harness.navigator().push(page);
        PageHarness::settle();
        return page;
    }

    // Counts every write of a view-state row from now on.
    void countViewStateWrites()
    {
        db().execute(QStringLiteral("CREATE TABLE view_state_writes (n INTEGER)"));
        for (const char *event : {"INSERT", "UPDATE"}) {
            db().execute(QStringLiteral("CREATE TRIGGER count_view_state_%1 AFTER %1 ON progress_entries "
                                        "WHEN NEW.kp_key = '__view_state__' "
                                        "BEGIN INSERT INTO view_state_writes VALUES (1); END")
                             .arg(QString::fromLatin1(event)));
        }
    }
    // The writes since the last call.
    int takeViewStateWrites() { return db().execute(QStringLiteral("DELETE FROM view_state_writes")); }

    std::optional<QString> savedViewState(qint64 userId, qint64 courseVersionId)
    {
        const std::optional<ProgressEntry> row = db().getProgress(
            {.studentId = userId, .courseVersionId = courseVersionId, .kpKey = QStringLiteral("__view_state__")});
        return row ? row->summaryText : std::nullopt;
    }

    // The message of the open dialog, if any.
    QString dialogMessage()
    {
        PageDialog *dialog = harness.dialog();
        QLabel *message = dialog ? dialog->findChild<QLabel *>(QStringLiteral("dialog_message")) : nullptr;
        return message ? message->text() : QString();
    }

    PageHarness harness;

private:
    int m_courses = 0;
};

} // namespace corvida::test
