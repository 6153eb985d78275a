/*
 * Prepares a signed-in student and a one-point course before each test, then offers helpers that
 * seed messages, open the session page and read back what was stored. A typical test creates a
 * session, adds a message, opens the page, queues a provider reply, clicks, waits for idle() and
 * checks messages(). A session without messages starts a turn as it opens, so its reply must be
 * queued before open(). The ids set in SetUp() link the helpers to the same student and course.
 */
#pragma once

// The session screen over the real services: the tutoring engine talking to
// the fake LLM provider, a temporary database, the app shown offscreen, a
// signed-in student with one course of one knowledge point.

#include "db/app_database.h"
#include "models/tutor_control_state.h"
#include "services/device/settings_repository.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "state/settings_controller.h"
#include "support/page_harness.h"
#include "support/settings_values.h"
#include "support/test_env.h"
#include "ui/pages/chat_session_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {

// The arguments go into the JSON unescaped, so quotes or backslashes in them would break the
// reply. nextAction is the tutor's recommendation for the following turn.
inline std::string learnReply(const std::string &text, const std::string &nextAction = "learn")
{
    return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":")" + nextAction + R"("})";
}

// finished stays false, so this suits a question that is still open.
inline std::string reviewReply(const std::string &text)
{
    return R"({"text":")" + text + R"(","difficulty":"medium","mistakes":[],"next_action":"review","finished":false})";
}

class ChatSessionPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppDatabase &database = db();
        teacherId = database.createUser(
            {.username = QStringLiteral("tina"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
        // Turns write encrypted logs, which need a signed-in user.
        harness.server().seedAccount(QStringLiteral("stu"), server::Role::Student);
        harness.signIn(QStringLiteral("stu"));
        // The id comes from the signed-in user, so it can be read only after signIn().
        studentId = harness.currentUser()->id;
        const QString folder = QDir(test::testRoot()).filePath(QStringLiteral("course"));
        QDir().mkpath(folder);
        courseId = database.createCourseVersion(
            {.teacherId = teacherId, .subject = QStringLiteral("Maths"), .granularity = 1, .sourcePath = folder});
        // newSession() and open() look this point up by the key 1.1, so the key must change in all
        // three places together.
        database.courseNodes().insert({.courseVersionId = courseId, .kpKey = QStringLiteral("1.1"),
                                       .title = QStringLiteral("Fractions"),
                                       .description = QStringLiteral("Parts of a whole"), .orderIndex = 0});
    }

    AppDatabase &db() { return *harness.services()->database; }
    qint64 newSession()
    {
        return test::run(harness.services()->sessionService->createSession(
            {.studentId = studentId, .courseVersionId = courseId, .kpKey = QStringLiteral("1.1")}));
    }
    // Writes the row directly, without running a turn or sending a request.
    qint64 addMessage(qint64 sessionId, const QString &role, const QString &content,
                      const std::optional<QString> &action = std::nullopt)
    {
        return db().chatMessages().insert(
            {.sessionId = sessionId, .role = role, .content = content, .action = action});
    }
    // The course and its point must exist, as both lookups are dereferenced. The session need not:
    // an unknown id is a case the page handles.
    ChatSessionPage *open(qint64 sessionId, bool readOnly = false)
    {
        auto *page = new ChatSessionPage(harness.context(), sessionId, *db().getCourseVersionById(courseId),
                                         *db().getCourseNodeByKey(courseId, QStringLiteral("1.1")), readOnly);
        harness.navigator().push(page);
        test::PageHarness::settle();
        return page;
    }
    // Starts from the current settings, so only the fields that the callback sets are changed. The
    // settings must already be loaded.
    void updateSettings(const std::function<void(SettingsUpdate &)> &change)
    {
        SettingsUpdate values = test::settingsUpdateOf(*harness.context().settings->settings());
        change(values);
        harness.context().settings->update(values);
        test::PageHarness::settle();
    }
    // Returns false if the turn outlasts the wait, but true at once if none has started, so start
    // the turn first.
    static bool idle(ChatSessionPage *page)
    {
        return test::waitUntil([page] { return !page->isSending(); }, 10000);
    }
    QPlainTextEdit *input() { return harness.find<QPlainTextEdit>(QStringLiteral("chat_input")); }
    QPushButton *button(const QString &name) { return harness.find<QPushButton>(name); }
    // Gives an empty string without a dialog or label, so it can also be used in failure messages.
    QString dialogText(const QString &name)
    {
        PageDialog *top = harness.dialog();
        auto *label = top ? top->findChild<QLabel *>(name) : nullptr;
        return label ? label->text() : QString();
    }
    std::vector<ChatMessage> messages(qint64 sessionId) { return db().getMessagesForSession(sessionId); }
    // The session must exist and hold readable control state, since both results are dereferenced.
    TutorControlState control(qint64 sessionId)
    {
        return *TutorControlState::fromJsonText(db().getSession(sessionId)->controlStateJson);
    }

    test::PageHarness harness;
    qint64 teacherId = 0;
    qint64 studentId = 0;
    qint64 courseId = 0;
};

} // namespace corvida
