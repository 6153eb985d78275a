// The tutoring chat screen: a session with tutor replies in Markdown with
// math, a student message, the error book and the progress badge; the same
// session as a teacher's read-only view; the loading view; and its dialogs.

#include "app/corvida_app.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "models/tutor_control_state.h"
#include "services/speech/stt_service.h"
#include "services/sync/student_course_removal.h"
#include "state/app_services.h"
#include "state/settings_controller.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/chat_session_fixture.h"
#include "ui/pages/chat_session_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/markdown_math_view.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

namespace corvida {
namespace {

struct Sample {
    const char *role;
    const char *action;
    QString english;
    QString chinese;
    QString parsedJson{};
};

QWidget *chatSession(test::PageHarness &harness, bool readOnly, const std::function<void(AppDatabase &)> &setUp = {})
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
                                                       .title = QStringLiteral("2.1: Quadratic equations 20261214"),
                                                       .syncId = QStringLiteral("screenshot-session")});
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
    if (setUp) {
        setUp(db);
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

// A token limit too small for any history: the notice of the cut stays
// above the input and the controls.
CORVIDA_SCREENSHOT(chatHistoryTruncated, {
    .name = QStringLiteral("chat-history-truncated"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false);
        SettingsUpdate values = test::settingsUpdateOf(*harness.context().settings->settings());
        values.maxTokens = 1;
        harness.context().settings->update(values);
        const bool chinese = harness.context().localizations && harness.context().localizations->isChinese();
        harness.llm().enqueueFor("/v1/chat/completions",
                                 test::FakeHttpResponse::openAiStream({learnReply(
                                     chinese ? "判别式大于零时有两个实数根。" : "A positive discriminant gives two real roots.")}));
        harness.find<QPlainTextEdit>(QStringLiteral("chat_input"))
            ->setPlainText(chinese ? QStringLiteral("判别式说明了什么？") : QStringLiteral("What does the discriminant tell?"));
        harness.click(QStringLiteral("chat_send_button"));
        test::waitUntil([&] { return harness.find<QWidget>(QStringLiteral("chat_history_truncated_notice"))->isVisible(); },
                        10000);
        auto *page = qobject_cast<ChatSessionPage *>(harness.navigator().top());
        test::waitUntil([&] { return page && !page->isSending(); }, 10000);
        test::PageHarness::settle();
        return nullptr;
    },
});

// Speech and the microphone need an audio provider with its models.
void useSpeech(test::PageHarness &harness, qint64 initialDelayMs)
{
    SettingsUpdate values = test::settingsUpdateOf(*harness.context().settings->settings());
    values.providerId = QStringLiteral("openai");
    values.ttsModel = QStringLiteral("tts-1");
    values.sttModel = QStringLiteral("whisper-1");
    values.ttsInitialDelayMs = initialDelayMs;
    values.ttsTextLeadMs = 1000;
    harness.context().settings->update(values);
    test::PageHarness::settle();
}

std::string spokenReply(bool chinese)
{
    const std::string text =
        chinese ? "把一个整体平均分成两份，每一份就是它的一半。两个一半合起来，又是一个整体。四分之一是一半的一半。"
                : "Split a whole into two equal parts and each part is one half. Two halves make the whole again, "
                  "and a quarter is half of a half.";
    return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})";
}

// A spoken turn: the switch on, a question sent, the reply streamed in.
// The speech endpoint answers as `speech` says; the players hold their clip.
void speakTurn(test::PageHarness &harness, test::FakeHttpResponse speech)
{
    const bool chinese = harness.context().localizations && harness.context().localizations->isChinese();
    harness.audio().setDefaultScript({.duration = std::chrono::milliseconds(2000), .playback = test::FakePlayback::Hold});
    harness.llm().enqueueFor("/v1/audio/speech", std::move(speech));
    harness.llm().enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiStream({spokenReply(chinese)}));
    harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"))->click();
    harness.find<QPlainTextEdit>(QStringLiteral("chat_input"))
        ->setPlainText(chinese ? QStringLiteral("一半是什么？") : QStringLiteral("What is a half?"));
    harness.click(QStringLiteral("chat_send_button"));
}

void speakingSession(test::PageHarness &harness, bool pause)
{
    chatSession(harness, false);
    useSpeech(harness, 0);
    speakTurn(harness, test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
    test::waitUntil([&] { return harness.find<QToolButton>(QStringLiteral("chat_tts_pause_button"))->isEnabled(); }, 10000);
    // The first write of the revealed words (80 ms); the clip is 2000 ms
    // long, so about half of them show.
    harness.timers().advance(std::chrono::milliseconds(80));
    if (pause) {
        harness.click(QStringLiteral("chat_tts_pause_button"));
    }
}

CORVIDA_SCREENSHOT(chatSpeechPreparing, {
    .name = QStringLiteral("chat-speech-preparing"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false);
        useSpeech(harness, 0);
        speakTurn(harness, test::FakeHttpResponse::silence());
        test::waitUntil([&] { return harness.find<QWidget>(QStringLiteral("chat_tts_preparing"))->isVisible(); }, 10000);
        return nullptr;
    },
});

// Half of the clip's words show: the text leads the voice by 1000 ms.
CORVIDA_SCREENSHOT(chatSpeechSpeaking, {
    .name = QStringLiteral("chat-speech-speaking"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        speakingSession(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(chatSpeechPaused, {
    .name = QStringLiteral("chat-speech-paused"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        speakingSession(harness, true);
        return nullptr;
    },
});

// The speech request failed: no "Preparing TTS...", the reply whole, the
// failure in a snack bar.
CORVIDA_SCREENSHOT(chatSpeechFailed, {
    .name = QStringLiteral("chat-speech-failed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false);
        useSpeech(harness, 0);
        speakTurn(harness, test::FakeHttpResponse::json(500, Json{{"error", "speech is down"}}));
        test::waitUntil(
            [&] {
                auto *notices = harness.find<SnackBarHost>(QStringLiteral("snack_bar"));
                return notices && !notices->currentMessage().isEmpty();
            },
            10000);
        test::PageHarness::settle();
        return nullptr;
    },
});

// The microphone held, the pointer over the cancel circle.
CORVIDA_SCREENSHOT(chatMicHeld, {
    .name = QStringLiteral("chat-mic-held"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false);
        useSpeech(harness, 60000);
        auto *mic = harness.find<QToolButton>(QStringLiteral("chat_mic_button"));
        QTest::mousePress(mic, Qt::LeftButton);
        test::waitUntil([&] { return harness.find<QWidget>(QStringLiteral("chat_stt_cancel_circle"))->isVisible(); }, 5000);
        QWidget *circle = harness.find<QWidget>(QStringLiteral("chat_stt_cancel_circle"));
        QTest::mouseMove(mic, mic->mapFromGlobal(circle->mapToGlobal(circle->rect().center())));
        QMouseEvent move(QEvent::MouseMove, mic->mapFromGlobal(circle->mapToGlobal(circle->rect().center())).toPointF(),
                         circle->mapToGlobal(circle->rect().center()).toPointF(), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(mic, &move);
        return nullptr;
    },
});

// A message list of 519 and 520 px: the buttons under each message, then
// beside its title. A student clip makes the play button show.
QWidget *actionsAtWidth(test::PageHarness &harness, int listWidth)
{
    chatSession(harness, false, [&harness](AppDatabase &db) {
        const QString logs = harness.context().settings->settings()->logDirectory.value_or(QString());
        for (const ChatMessage &message : db.chatMessages().select()) {
            if (message.role == u"user") {
                const QString clip = SttService::buildMessageAudioPath(logs, message.id);
                QDir().mkpath(QFileInfo(clip).absolutePath());
                QFile file(clip);
                if (file.open(QIODevice::WriteOnly)) {
                    file.write("clip");
                }
            }
        }
    });
    auto *list = harness.find<QWidget>(QStringLiteral("chat_message_list"));
    harness.app().resize(harness.app().width() - (list->width() - listWidth), harness.app().height());
    test::PageHarness::settle();
    return nullptr;
}

CORVIDA_SCREENSHOT(chatActions519, {
    .name = QStringLiteral("chat-actions-519"),
    .inApp = [](test::PageHarness &harness) { return actionsAtWidth(harness, 519); },
});

CORVIDA_SCREENSHOT(chatActions520, {
    .name = QStringLiteral("chat-actions-520"),
    .inApp = [](test::PageHarness &harness) { return actionsAtWidth(harness, 520); },
});

// A dialog the open page shows when one of its buttons is clicked; the
// dialog is what the screen captures, so no widget is returned.
QWidget *dialogAfterClicking(test::PageHarness &harness, const QString &button)
{
    chatSession(harness, false);
    harness.click(button);
    harness.waitForDialog();
    return nullptr;
}

CORVIDA_SCREENSHOT(chatRenameDialog, {
    .name = QStringLiteral("chat-rename-dialog"),
    .inApp = [](test::PageHarness &harness) { return dialogAfterClicking(harness, QStringLiteral("chat_rename_button")); },
});

// The page's dialogs: a message's edit, a send without a message, and a
// knowledge point passed in the turn before the page was opened.
CORVIDA_SCREENSHOT(chatEditDialog, {
    .name = QStringLiteral("chat-edit-dialog"),
    .inApp = [](test::PageHarness &harness) { return dialogAfterClicking(harness, QStringLiteral("chat_message_edit_button")); },
});

CORVIDA_SCREENSHOT(chatErrorDialog, {
    .name = QStringLiteral("chat-error-dialog"),
    .inApp = [](test::PageHarness &harness) { return dialogAfterClicking(harness, QStringLiteral("chat_send_button")); },
});

CORVIDA_SCREENSHOT(chatPassedDialog, {
    .name = QStringLiteral("chat-passed-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false, [](AppDatabase &db) {
            const TutorControlState passed = TutorControlState::defaultForMode(TutorMode::review)
                                                 .copyWith({.justPassedKpEvent = TutorJustPassedKpEvent(3, 2, 1)});
            db.chatSessions().update({.controlStateJson = std::optional<QString>(passed.toJsonText())},
                                     db.chatSessions().col.kpKey == QStringLiteral("2.1"));
        });
        harness.waitForDialog();
        return nullptr;
    },
});

// A sync took the session's course off the device while the page was open.
CORVIDA_SCREENSHOT(chatCourseRemovedDialog, {
    .name = QStringLiteral("chat-course-removed-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        chatSession(harness, false);
        AppDatabase &db = *harness.services()->database;
        const ChatSession session = db.chatSessions().select().front();
        // In the sync's order: the data goes, then the removal is told.
        db.deleteStudentCourseData({.studentId = session.studentId, .courseVersionId = session.courseVersionId});
        harness.services()->courseRemovals->record({.studentId = session.studentId,
                                                    .courseVersionId = session.courseVersionId,
                                                    .subject = QStringLiteral("Algebra"),
                                                    .reason = CourseRemovalReason::quitApproved});
        harness.waitForDialog();
        return nullptr;
    },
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
