// The tutoring chat screen over the real services: the tutoring engine
// talking to the fake LLM provider, a temporary database, the app shown
// offscreen.

#include "db/app_database.h"
#include "llm/llm_provider.h"
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"
#include "services/tutoring/session_service.h"
#include "services/device/settings_repository.h"
#include "services/tutoring/tutor_message_json.h"
#include "state/app_services.h"
#include "state/settings_controller.h"
#include "support/page_harness.h"
#include "ui/chat_session_fixture.h"
#include "support/test_env.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/error_book_strip.h"
#include "ui/pages/session_footer_progress_badge.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/markdown_math_view.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Only a new, writable session asks the tutor for an opening reply. A read-only view and an id
// without a row show an empty list and send nothing.
TEST_F(ChatSessionPageTest, ANewSessionOpensWithOneLearnReplyAndTheOtherViewsShowTheListOnly)
{
    // Queued before open(), which starts the turn. The empty second piece of the stream must leave
    // the text unchanged.
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Half of **one**"), ""}));
    const qint64 fresh = newSession();
    ChatSessionPage *page = open(fresh);
    ASSERT_TRUE(harness.llm().waitForRequests(1));
    ASSERT_TRUE(idle(page));
    const std::vector<ChatMessage> written = messages(fresh);
    // The opening turn stores only the reply, with no student message before it.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].role, QStringLiteral("assistant"));
    EXPECT_EQ(written[0].action, QStringLiteral("learn"));
    test::PageHarness::settle();
    // A message's text view is named after its row id, so it can be found once the reply is
    // stored.
    auto *body = harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(written[0].id));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->text(), QStringLiteral("Half of **one**"));
    EXPECT_NE(input(), nullptr);
    EXPECT_EQ(harness.dialog(), nullptr);
    harness.navigator().requestBack();
    test::PageHarness::settle();
    EXPECT_FALSE(db().getSession(fresh)->endedAt.has_value()) << "back leaves the session open";

    struct Case {
        const char *name;
        qint64 sessionId;
        bool readOnly;
        QString title;
    };
    const qint64 empty = newSession();
    // The blank title is written straight to the table, past the rename dialog, to check that the
    // page itself falls back to the session number.
    db().chatSessions().update({.title = std::optional<QString>(QStringLiteral("   "))}, db().chatSessions().col.id == empty);
    // The second case is not opened as read-only, so its missing controls are due to the missing
    // session alone.
    const std::vector<Case> cases = {
        {"read-only", empty, true, QStringLiteral("Session %1").arg(empty)},
        {"missing row", 999, false, QStringLiteral("Session 999")},
    };
    for (const Case &c : cases) {
        ChatSessionPage *other = open(c.sessionId, c.readOnly);
        EXPECT_FALSE(other->isLoading()) << c.name;
        EXPECT_EQ(harness.find<AppBar>(QString())->title(), c.title) << c.name;
        auto *none = harness.find<QLabel>(QStringLiteral("chat_no_messages"));
        ASSERT_NE(none, nullptr) << c.name;
        EXPECT_TRUE(none->isVisible()) << c.name;
        EXPECT_EQ(none->text(), QStringLiteral("No messages yet.")) << c.name;
        for (const char *control : {"chat_input", "chat_send_button", "learn_button", "exit_button"}) {
            EXPECT_EQ(harness.find<QWidget>(QString::fromLatin1(control)), nullptr) << c.name << " " << control;
        }
        harness.navigator().requestBack();
        test::PageHarness::settle();
    }
    // The one request is from the opening turn of the first session, so neither empty view started
    // a turn of its own.
    EXPECT_EQ(harness.llm().requestCount(), 1u);
    EXPECT_TRUE(messages(empty).empty());
}

// Tries three states of the setting with four key combinations, twelve in all, on one page. A key
// that sends leaves the draft alone, and one that does not adds a line break.
TEST_F(ChatSessionPageTest, EnterSendsOnlyAsTheSettingSaysAndShiftEnterBreaksTheLine)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    SettingsController *appSettings = harness.context().settings;
    enum class Setting { On, Off, NoRow };
    struct Key {
        const char *name;
        Qt::KeyboardModifiers modifiers;
    };
    const std::vector<Key> keys = {{"Enter", Qt::NoModifier},
                                   {"Shift+Enter", Qt::ShiftModifier},
                                   {"Ctrl+Enter", Qt::ControlModifier},
                                   {"Meta+Enter", Qt::MetaModifier}};
    for (Setting setting : {Setting::On, Setting::Off, Setting::NoRow}) {
        if (setting != Setting::NoRow) {
            updateSettings([&](SettingsUpdate &values) { values.enterToSend = setting == Setting::On; });
        }
        for (const Key &key : keys) {
            // Shift+Enter does not send under any setting, while Ctrl and Meta send under all of
            // them. Plain Enter depends on the setting: it sends when on or when no settings are
            // loaded, and breaks the line when off.
            const bool sends = key.modifiers != Qt::ShiftModifier &&
                               (key.modifiers != Qt::NoModifier || setting != Setting::Off);
            // A controller whose first load has not run yet: no settings row.
            std::optional<SettingsController> unloaded;
            if (setting == Setting::NoRow) {
                unloaded.emplace(harness.services()->settingsRepository);
                // The page must read the controller through the context at each key press, or this
                // swap would have no effect on a page that is already open.
                harness.context().settings = &*unloaded;
            }
            input()->setPlainText(QStringLiteral("hello"));
            // With the cursor at the end, a line break gives "hello\n" rather than splitting the
            // word or coming before it.
            input()->moveCursor(QTextCursor::End);
            QTest::keyClick(input(), Qt::Key_Return, key.modifiers);
            const std::string label = std::to_string(int(setting)) + " " + key.name;
            // Checked straight after the key press, so sending has to be marked before the key
            // handler returns.
            EXPECT_EQ(page->isSending(), sends) << label;
            // Put back before idle() processes events and before the local controller is destroyed
            // at the end of this pass, which would leave the context with a dangling pointer.
            harness.context().settings = appSettings;
            if (sends) {
                // The provider's default answer fails the turn.
                ASSERT_TRUE(idle(page)) << label;
                // The error dialog has to be closed before the next combination is tried on the
                // same page.
                ASSERT_TRUE(harness.waitForDialog()) << label;
                harness.answerDialog(QStringLiteral("dialog_close_button"));
                EXPECT_EQ(input()->toPlainText(), QStringLiteral("hello")) << label << ": the draft stays";
            } else {
                EXPECT_EQ(input()->toPlainText(), QStringLiteral("hello\n")) << label;
            }
        }
    }
    // Outside the draft too.
    QTest::keyClick(button(QStringLiteral("learn_button")), Qt::Key_Return, Qt::ControlModifier);
    // The Learn button received the key here, so the shortcut has to work without the focus in the
    // draft.
    EXPECT_TRUE(page->isSending());
    ASSERT_TRUE(idle(page));
}

// Runs three attempts on one session: an empty draft, a successful review turn and a failed send.
// The message count goes from one to three in the first two, and only the success clears the
// draft.
TEST_F(ChatSessionPageTest, AnEmptyDraftIsRefusedAReviewTurnClearsItsDraftAndAFailedTurnKeepsIt)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);

    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText(QStringLiteral("dialog_title")), QStringLiteral("Message required"));
    EXPECT_EQ(dialogText(QStringLiteral("dialog_message")), QStringLiteral("Please enter a message before sending."));
    harness.answerDialog(QStringLiteral("dialog_close_button"));
    // The refusal comes before anything is stored or sent, so the welcome message is still the
    // only row.
    EXPECT_EQ(messages(id).size(), 1u);
    EXPECT_EQ(harness.llm().requestCount(), 0u);

    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({reviewReply("What is 1/2 + 1/4?")}));
    // The outer spaces must be gone from the stored student message.
    input()->setPlainText(QStringLiteral("  Quiz me  "));
    ASSERT_TRUE(harness.click(QStringLiteral("review_button")));
    ASSERT_TRUE(idle(page));
    EXPECT_EQ(harness.dialog(), nullptr) << dialogText(QStringLiteral("dialog_message")).toStdString();
    std::vector<ChatMessage> written = messages(id);
    // The welcome, the student's text and the reply make three.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].role, QStringLiteral("user"));
    EXPECT_EQ(written[1].content, QStringLiteral("Quiz me"));
    EXPECT_EQ(written[2].action, QStringLiteral("review"));
    EXPECT_TRUE(input()->toPlainText().isEmpty());

    // Two errors are queued, so a second request within the same turn would fail as well.
    for (int i = 0; i < 2; ++i) {
        harness.llm().enqueue(test::FakeHttpResponse::json(500, Json{{"error", {{"message", "overloaded"}}}}));
    }
    input()->setPlainText(QStringLiteral("Again"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText(QStringLiteral("dialog_title")), QStringLiteral("Request failed"));
    // Only the start is compared, which fixes the status code but leaves the rest of the message
    // free.
    EXPECT_TRUE(dialogText(QStringLiteral("dialog_message")).startsWith(QStringLiteral("HTTP 500: ")))
        << dialogText(QStringLiteral("dialog_message")).toStdString();
    EXPECT_EQ(input()->toPlainText(), QStringLiteral("Again"));
}

// The list joins the provider's preset models with saved models for the same provider, and the
// entry shown must be the one that is sent.
TEST_F(ChatSessionPageTest, TheModelSelectorOffersThePresetAndMatchingSavedModelsAndSendsTheOneShown)
{
    const LlmProvider openAi = *LlmProviders::findById(LlmProviders::fromEnvironment(), QStringLiteral("openai"));
    const QString fake = harness.llm().baseUrl(QStringLiteral("/v1"));
    // The provider is the preset one but its address is the fake server, so requests stay local
    // while the preset still supplies the model list. No model is chosen, so the first entry is
    // expected.
    updateSettings([&](SettingsUpdate &values) {
        values.providerId = QStringLiteral("openai");
        values.baseUrl = fake;
        values.model = QString();
    });
    // This saved model belongs to another address and must not appear in the list.
    db().insertApiConfig({.apiKeyHash = QStringLiteral("a"), .baseUrl = QStringLiteral("https://elsewhere.example/v1"),
                          .model = QStringLiteral("aa-elsewhere"), .reasoningEffort = QStringLiteral("medium")});
    // The address differs from the preset's by a slash and a space, and the model name has spaces
    // around it. Both must be tidied for the entry to match and to show as zz-saved. The match is
    // with the preset's address, not the fake one in the settings.
    db().insertApiConfig({.apiKeyHash = QStringLiteral("b"), .baseUrl = openAi.baseUrl + QStringLiteral("/ "),
                          .model = QStringLiteral(" zz-saved "), .reasoningEffort = QStringLiteral("medium")});
    QStringList expected = openAi.models;
    expected << QStringLiteral("zz-saved");
    std::sort(expected.begin(), expected.end());
    // The saved model alone gives one entry, so more than one proves that the preset added its
    // own.
    ASSERT_GT(expected.size(), 1);

    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Hello")}));
    // The session has no messages, so opening it sends the request whose model is checked below.
    ChatSessionPage *page = open(newSession());
    ASSERT_TRUE(harness.llm().waitForRequests(1));
    ASSERT_TRUE(idle(page));
    test::PageHarness::settle();
    auto *selector = harness.find<QComboBox>(QStringLiteral("chat_model_selector"));
    ASSERT_NE(selector, nullptr);
    QStringList shown;
    for (int i = 0; i < selector->count(); ++i) {
        shown << selector->itemText(i);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(selector->currentText(), expected.first());
    EXPECT_EQ(harness.llm().requests().at(0).json()["model"], toStd(expected.first()));
}

// Follows one session through chip clicks, a tutor reply and a refused write, comparing the
// buttons with the state stored in the database.
TEST_F(ChatSessionPageTest, TheControlStateFollowsTheChipsAndTheTutorsRecommendation)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("user"), QStringLiteral("Hi"));
    // Readable, but not in the writer's own spelling.
    QString evidence = TutorEvidenceState::defaultState().toJsonText();
    // A space after each comma keeps the JSON equal in meaning but different in spelling. If the
    // page parsed the evidence and wrote it back, the text comparisons below would fail.
    evidence.replace(QLatin1Char(','), QStringLiteral(", "));
    db().chatSessions().update({.evidenceStateJson = std::optional<QString>(evidence)}, db().chatSessions().col.id == id);
    ChatSessionPage *page = open(id);
    EXPECT_EQ(db().getSession(id)->evidenceStateJson, evidence);

    ASSERT_TRUE(harness.click(QStringLiteral("harder_chip")));
    EXPECT_EQ(control(id).helpBias(), TutorHelpBias::harder);
    EXPECT_EQ(db().getSession(id)->evidenceStateJson, evidence) << "the control write keeps the evidence as stored";
    // A second click on the same chip takes the choice back, so the bias returns to unchanged.
    ASSERT_TRUE(harness.click(QStringLiteral("harder_chip")));
    EXPECT_EQ(control(id).helpBias(), TutorHelpBias::unchanged);
    EXPECT_FALSE(button(QStringLiteral("easier_chip"))->isChecked());

    // The reply's next_action of review becomes the recommendation, which highlights the Review
    // button and not Learn.
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Try a quiz", "review")}));
    input()->setPlainText(QStringLiteral("Got it"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    ASSERT_EQ(harness.dialog(), nullptr) << dialogText(QStringLiteral("dialog_message")).toStdString();
    EXPECT_TRUE(button(QStringLiteral("review_button"))->property("highlighted").toBool());
    EXPECT_FALSE(button(QStringLiteral("learn_button"))->property("highlighted").toBool());

    // Choosing a chip stores the bias and drops the tutor's recommendation, so the highlight goes
    // too.
    ASSERT_TRUE(harness.click(QStringLiteral("harder_chip")));
    EXPECT_FALSE(button(QStringLiteral("review_button"))->property("highlighted").toBool());
    EXPECT_EQ(control(id).helpBias(), TutorHelpBias::harder);
    EXPECT_EQ(control(id).recommendedAction(), std::nullopt);

    // The trigger makes each later update of a session row fail while reads still work. It comes
    // last because no session state can be saved after it.
    db().execute(QStringLiteral("CREATE TRIGGER refuse_updates BEFORE UPDATE ON chat_sessions "
                                "BEGIN SELECT RAISE(ABORT, 'sessions are read-only'); END"));
    ASSERT_TRUE(harness.click(QStringLiteral("easier_chip")));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText(QStringLiteral("dialog_title")), QStringLiteral("Failed to save tutor state"));
    EXPECT_TRUE(dialogText(QStringLiteral("dialog_message")).contains(QStringLiteral("sessions are read-only")));
    // The refused write leaves the stored bias at harder, although Easier was clicked.
    EXPECT_EQ(control(id).helpBias(), TutorHelpBias::harder);
}

// The passed event lives in the stored control state. Closing the dialog removes it there, so
// opening the session again finds nothing to announce.
TEST_F(ChatSessionPageTest, APassedKnowledgePointIsAnnouncedOnce)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Well done"), QStringLiteral("review"));
    // The three counts differ, so a mix-up of easy, medium and hard would show in the dialog text.
    const TutorControlState passed = TutorControlState::defaultForMode(TutorMode::review)
                                         .copyWith({.justPassedKpEvent = TutorJustPassedKpEvent(0, 1, 2)});
    // Stored before open(), since the page takes the event from the session as it loads.
    db().chatSessions().update({.controlStateJson = std::optional<QString>(passed.toJsonText())}, db().chatSessions().col.id == id);

    open(id);
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText(QStringLiteral("dialog_title")), QStringLiteral("Knowledge point passed"));
    EXPECT_EQ(dialogText(QStringLiteral("dialog_message")),
              QStringLiteral("Congratulations. You passed this knowledge point.\n\n"
                             "Easy correct: 0\nMedium correct: 1\nHard correct: 2"));
    // A click outside must not close the dialog; the Close button is what acknowledges the event.
    EXPECT_FALSE(harness.dialog()->dismissOnBarrier());
    harness.answerDialog(QStringLiteral("dialog_close_button"));
    EXPECT_EQ(control(id).justPassedKpEvent(), std::nullopt);
    // Clearing the event must leave the rest of the control state alone, here the review mode.
    EXPECT_EQ(control(id).mode(), TutorMode::review);

    harness.navigator().requestBack();
    test::PageHarness::settle();
    open(id);
    // No dialog is the expected result, so this wait runs its full length when the test passes;
    // the short limit keeps that brief.
    EXPECT_FALSE(harness.waitForDialog(300));
}

// The page can be sending again before the stopped turn reports its failure. That late failure
// must show its dialog without ending the newer turn or changing its button.
TEST_F(ChatSessionPageTest, StopEndsTheTurnAndATurnStartedAtOnceKeepsItsStopButton)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    // The first turn gets no answer, so it stays open until Stop is clicked.
    harness.llm().enqueue(test::FakeHttpResponse::silence());
    // Held back so that the stopped turn's failure comes first.
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Second answer")})
                              .withHeaderDelay(std::chrono::milliseconds(500)));

    input()->setPlainText(QStringLiteral("First"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    // The first request must have arrived before Stop, so that the turn is really under way and
    // takes the silent answer, leaving the delayed one for the second turn.
    ASSERT_TRUE(harness.llm().waitForRequests(1));
    QPushButton *send = button(QStringLiteral("chat_send_button"));
    EXPECT_EQ(send->text(), QStringLiteral("Stop"));
    send->click();
    // Stopping takes effect at once, without waiting for the cancelled request to report back.
    EXPECT_FALSE(page->isSending());
    EXPECT_EQ(send->text(), QStringLiteral("Send"));
    input()->setPlainText(QStringLiteral("Second"));
    // Clicked with no wait after the stop, so the first turn's failure is still to come when the
    // second begins.
    send->click();
    EXPECT_TRUE(page->isSending());

    // This dialog belongs to the first turn. The second is still held back by its delay, so the
    // page must go on sending and show Stop.
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(dialogText(QStringLiteral("dialog_title")), QStringLiteral("Request failed"));
    EXPECT_EQ(dialogText(QStringLiteral("dialog_message")), QStringLiteral("Bad state: Request cancelled."));
    EXPECT_TRUE(page->isSending());
    EXPECT_EQ(send->text(), QStringLiteral("Stop"));
    harness.answerDialog(QStringLiteral("dialog_close_button"));
    ASSERT_TRUE(idle(page));
    EXPECT_EQ(messages(id).back().content, QStringLiteral("Second answer"));
    // The draft is cleared by the second turn's success; the first turn's failure did not touch
    // it.
    EXPECT_TRUE(input()->toPlainText().isEmpty());
}

// With room for one token the history has to be cut. The notice about it must stay until it is
// closed and must not cover the controls.
TEST_F(ChatSessionPageTest, ATinyTokenLimitSaysTheHistoryWasCutUntilClosedAndCoversNoControl)
{
    updateSettings([](SettingsUpdate &values) { values.maxTokens = 1; });
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Short")}));
    input()->setPlainText(QStringLiteral("Tell me more"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    test::PageHarness::settle();

    // Whatever shows the notice, in window coordinates.
    const QString text = QStringLiteral("Max tokens too small. Prompt history was truncated.");
    QWidget *window = harness.windowWidget();
    // Looks the notice up by its text at each call, because it may have been removed or rebuilt
    // since the last one. Returns the widget around the label, or null when no visible label has
    // the text.
    const auto notice = [&]() -> QWidget * {
        for (QLabel *label : window->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text() == text) {
                return label->parentWidget();
            }
        }
        return nullptr;
    };
    // The widgets have different parents, so their rectangles can be compared only after mapping
    // them to the window.
    const auto area = [&](QWidget *widget) { return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()); };
    ASSERT_NE(notice(), nullptr);
    QWidget *controls = page->findChild<QWidget *>(QStringLiteral("chat_controls"));
    ASSERT_NE(controls, nullptr);
    // Counts the controls compared, since a loop that met none would pass without testing
    // anything.
    int checked = 0;
    for (QWidget *control : controls->findChildren<QWidget *>()) {
        // Only visible direct children are compared; the inner parts of a control lie within its
        // own area.
        if (control->isVisible() && control->parentWidget() == controls) {
            ++checked;
            EXPECT_FALSE(area(notice()).intersects(area(control))) << control->objectName().toStdString();
        }
    }
    EXPECT_GE(checked, 5) << "the model, Learn, Review, Easier, Harder, TTS, Exit";
    for (const char *name : {"chat_input", "chat_send_button"}) {
        EXPECT_FALSE(area(notice()).intersects(area(page->findChild<QWidget *>(QString::fromLatin1(name))))) << name;
    }

    // A short message meanwhile does not take its place.
    SnackBar::show(page, QStringLiteral("Copied to clipboard."));
    test::PageHarness::settle();
    // The notice has to outlast the clipboard message, so it is looked up again after the events
    // have run.
    ASSERT_NE(notice(), nullptr);
    // The button is searched inside the notice, so a Close button elsewhere in the window cannot
    // be taken for it.
    auto *close = notice()->findChild<QPushButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), QStringLiteral("Close"));
    QTest::mouseClick(close, Qt::LeftButton);
    test::PageHarness::settle();
    EXPECT_EQ(notice(), nullptr);
}

// Opens the same session first as a student and then as a teacher. The teacher loses the badge but
// keeps the input.
TEST_F(ChatSessionPageTest, OnlyAStudentSeesTheProgressBadge)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    open(id);
    auto *badge = harness.find<SessionFooterProgressBadge>(QStringLiteral("student_session_progress_badge"));
    ASSERT_NE(badge, nullptr);
    // The badge may fill in after the page has opened, so the text for no progress is polled.
    EXPECT_TRUE(test::waitUntil([&] { return badge->text() == QStringLiteral("0/0/0/0%"); }));

    harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    // Signing in changes the current user, so the page opened next is the teacher's.
    harness.signIn(QStringLiteral("tess"));
    open(id);
    EXPECT_EQ(harness.find<QWidget>(QStringLiteral("student_session_progress_badge")), nullptr);
    EXPECT_NE(input(), nullptr);
}

// Exit both ends the session and leaves the page, whereas going back leaves the session open.
TEST_F(ChatSessionPageTest, ExitClosesTheSessionAndLeaves)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    open(id);
    const int depth = harness.navigator().depth();
    ASSERT_TRUE(harness.click(QStringLiteral("exit_button")));
    // Leaving may take a few event rounds, so the depth is polled until exactly one page has gone.
    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().depth() == depth - 1; }));
    EXPECT_TRUE(db().getSession(id)->endedAt.has_value());
}

TEST_F(ChatSessionPageTest, TheMouseBackButtonOverTheMessagesLeavesAsEscapeDoes)
{
    const qint64 id = newSession();
    const qint64 reply = addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    // Taken before the page is pushed, so returning to this depth means that just the session page
    // was left.
    const int depth = harness.navigator().depth();
    open(id);
    ASSERT_EQ(harness.navigator().depth(), depth + 1);
    // The message's text view takes every button it is pressed with.
    auto *body = harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(reply));
    ASSERT_NE(body, nullptr);
    // The click goes to the viewport, which is the widget that receives the mouse in a scroll
    // area. A click sent to the page would bypass the text view and prove nothing about it.
    QTest::mouseClick(body->viewport(), Qt::BackButton, {}, body->viewport()->rect().center());
    test::PageHarness::settle();
    EXPECT_EQ(harness.navigator().depth(), depth);
    EXPECT_FALSE(db().getSession(id)->endedAt.has_value()) << "back leaves the session open, as Escape does";
}

// A load that fails must still end the loading state, and then shows the error in place of the
// chat controls.
TEST_F(ChatSessionPageTest, AFailedSessionReadShowsItsErrorInsteadOfLoadingForEver)
{
    const qint64 id = newSession();
    // Renamed after the session is created, so that only the page's read fails, with a real
    // database error.
    db().execute(QStringLiteral("ALTER TABLE chat_sessions RENAME TO chat_sessions_moved"));
    ChatSessionPage *page = open(id);
    EXPECT_FALSE(page->isLoading());
    auto *error = harness.find<QLabel>(QStringLiteral("chat_load_error"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    // The error shown has to carry the database's own text, recognised here by the name of the
    // table.
    EXPECT_TRUE(error->text().contains(QStringLiteral("chat_sessions"))) << error->text().toStdString();
    EXPECT_EQ(harness.find<QWidget>(QStringLiteral("chat_input")), nullptr);
}

// Text around the object is dropped, and the rest must parse as exactly one object. Anything else
// gives nullopt rather than a partial result.
TEST(ChatMessageJsonTest, TheObjectIsTakenBetweenTheFirstOpeningAndTheLastClosingBrace)
{
    // In the first case the last closing brace is the object's own, so the braces inside the
    // string do no harm. With "} then {" the closing brace comes before the opening one. The array
    // of two objects is cut to {"a":1}, {"b":2}, which is not one JSON value, and the last case
    // fails the same way. The remaining two lack an opening or a closing brace.
    const std::vector<std::pair<QString, std::optional<Json>>> cases = {
        {QStringLiteral("Sure! {\"text\":\"a {b}\"} Thanks."), Json{{"text", "a {b}"}}},
        {QStringLiteral("} then {"), std::nullopt},
        {QStringLiteral("[{\"a\":1}, {\"b\":2}]"), std::nullopt},
        {QStringLiteral("[1, 2]"), std::nullopt},
        {QStringLiteral("{\"text\":\"cut"), std::nullopt},
        {QStringLiteral("{\"a\":1} and {\"b\":2}"), std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(tryDecodeJsonObject(text), expected) << text.toStdString();
    }
}

} // namespace
} // namespace corvida
