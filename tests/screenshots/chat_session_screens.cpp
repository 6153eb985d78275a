// The tutoring chat screen: a session with tutor replies in Markdown with
// math, a student message, the error book and the progress badge; the same
// session as a teacher's read-only view; and the loading view.

#include "app/corvida_app.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "ui/pages/chat_session_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

namespace corvida {
namespace {

struct Sample {
    const char *role;
    const char *action;
    QString english;
    QString chinese;
    QString parsedJson{};
};

QWidget *chatSession(test::PageHarness &harness, bool readOnly)
{
    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    harness.signIn(QStringLiteral("sam"));
    const bool chinese = harness.context().localizations && harness.context().localizations->isChinese();
    AppDatabase &db = *harness.services()->database;
    const qint64 studentId = harness.currentUser()->id;
    const qint64 teacherId =
        db.createUser({.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    const qint64 courseId = db.createCourseVersion({.teacherId = teacherId, .subject = QStringLiteral("Algebra")});
    db.courseNodes().insert({.courseVersionId = courseId, .kpKey = QStringLiteral("2.1"),
                             .title = QStringLiteral("Quadratic equations"), .description = QString(), .orderIndex = 0});
    const qint64 sessionId = db.chatSessions().insert({.studentId = studentId,
                                                       .courseVersionId = courseId,
                                                       .kpKey = QStringLiteral("2.1"),
                                                       .title = QStringLiteral("2.1: Quadratic equations 20261214")});
    const std::vector<Sample> samples = {
        {"assistant", "learn",
         QStringLiteral("A **quadratic equation** has the form $ax^2 + bx + c = 0$. Its roots are\n"
                        "$$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$\n"
                        "The part under the root, `b^2 - 4ac`, tells how many real roots there are."),
         QStringLiteral("**一元二次方程**的形式是 $ax^2 + bx + c = 0$，它的根是\n"
                        "$$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$\n"
                        "根号下的部分 `b^2 - 4ac` 决定有几个实数根。")},
        {"user", nullptr, QStringLiteral("So for x^2 - 5x + 6 = 0 the roots are 2 and 3?"),
         QStringLiteral("那么 x^2 - 5x + 6 = 0 的根是 2 和 3 吗？")},
        {"assistant", "review",
         QStringLiteral("Right: $x_1 = 2$ and $x_2 = 3$, and indeed $x_1 x_2 = \\frac{c}{a} = 6$. "
                        "Watch the sign of $b$ next time you substitute."),
         QStringLiteral("对：$x_1 = 2$，$x_2 = 3$，而且 $x_1 x_2 = \\frac{c}{a} = 6$。下次代入时注意 $b$ 的符号。"),
         QStringLiteral(R"({"text":"ok","error_book_update":{"mistake_tag":"sign of b","mistake_note":"Kept -b as b."}})")},
        {"assistant", "summary", QStringLiteral("Ready for the next question?"),
         QStringLiteral("准备好下一题了吗？")},
    };
    for (const Sample &sample : samples) {
        db.chatMessages().insert(
            {.sessionId = sessionId,
             .role = QString::fromLatin1(sample.role),
             .content = chinese ? sample.chinese : sample.english,
             .parsedJson = sample.parsedJson.isEmpty() ? std::nullopt : std::optional<QString>(sample.parsedJson),
             .action = sample.action ? std::optional<QString>(QString::fromLatin1(sample.action)) : std::nullopt});
    }
    db.incrementProgressPassedCount({.studentId = studentId, .courseVersionId = courseId, .kpKey = QStringLiteral("2.1")},
                                    QStringLiteral("medium"));
    harness.navigator().push(new ChatSessionPage(harness.context(), sessionId, *db.getCourseVersionById(courseId),
                                                 *db.getCourseNodeByKey(courseId, QStringLiteral("2.1")), readOnly));
    test::PageHarness::settle();
    return nullptr;
}

CORVIDA_SCREENSHOT(chatSession, {
    .name = QStringLiteral("chat-session"),
    .inApp = [](test::PageHarness &harness) { return chatSession(harness, false); },
});

CORVIDA_SCREENSHOT(chatSessionReadOnly, {
    .name = QStringLiteral("chat-session-read-only"),
    .inApp = [](test::PageHarness &harness) { return chatSession(harness, true); },
});

// The page reads its session when first shown; drawn before that, it is in
// its loading view.
CORVIDA_SCREENSHOT(chatSessionLoading, {
    .name = QStringLiteral("chat-session-loading"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *page = new ChatSessionPage(harness.context(), 7, CourseVersion{}, CourseNode{}, false, &harness.app());
        page->resize(1280, 800);
        return page;
    },
});

} // namespace
} // namespace corvida
