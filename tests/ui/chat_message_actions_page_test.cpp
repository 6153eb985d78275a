// The per-message buttons and the rename of the session screen, over the
// real tutoring engine and the fake LLM provider.

#include "ui/chat_session_fixture.h"
#include "ui/pages/chat_message_row.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/session_footer_progress_badge.h"
#include "ui/shell/app_bar.h"

#include <QScrollArea>
#include <QToolButton>

namespace corvida {
namespace {

// Finds rows by database id and buttons by object name, so the tests depend on neither the
// position of a message nor pointers kept from before a turn.
class ChatMessageActionsTest : public ChatSessionPageTest {
protected:
    // Searches every row below the navigator and returns the first with this id, or null if there
    // is none. Two open pages showing the same session would both match, so leave the first page
    // before opening the second.
    ChatMessageRow *row(qint64 messageId)
    {
        for (auto *candidate : harness.context().navigator->findChildren<ChatMessageRow *>()) {
            if (candidate->message().id == messageId) {
                return candidate;
            }
        }
        return nullptr;
    }
    // Treats a null row, a missing button and a hidden button alike, so expecting nullptr means
    // "not offered". isHidden() looks at the button's own state, so a button merely waiting for
    // its parent to be shown still counts.
    static QToolButton *rowButton(ChatMessageRow *row, const char *name)
    {
        auto *button = row ? row->findChild<QToolButton *>(QString::fromLatin1(name)) : nullptr;
        return button && !button->isHidden() ? button : nullptr;
    }
    // Gives the raw body of the latest request, or an empty string if none was sent. Searching an
    // empty string for unwanted text finds nothing, so pair such a check with one for text that
    // must be there.
    std::string lastPromptText()
    {
        const std::vector<test::FakeHttpRequest> sent = harness.llm().requests();
        return sent.empty() ? std::string() : sent.back().body;
    }
};

// Editing cuts the conversation at the edited message: rows 7 to 10 go, and the new question and
// its reply take their place.
TEST_F(ChatMessageActionsTest, EditingTheSeventhOfTenMessagesReplacesSevenToTenWithTheEditedTurn)
{
    const qint64 id = newSession();
    std::vector<qint64> ids;
    for (int i = 1; i <= 10; ++i) {
        // Student messages are 2, 4 and 7. The ids are indexed from zero, so ids[3] is message 4
        // and ids[6] is message 7, with three assistant messages after it.
        const bool student = i == 2 || i == 4 || i == 7;
        ids.push_back(addMessage(id, student ? QStringLiteral("user") : QStringLiteral("assistant"),
                                 QStringLiteral("message %1").arg(i),
                                 student ? std::nullopt : std::optional<QString>(QStringLiteral("learn"))));
    }
    ChatSessionPage *page = open(id);
    EXPECT_EQ(rowButton(row(ids[3]), "chat_message_edit_button"), nullptr) << "an earlier student message";
    EXPECT_EQ(rowButton(row(ids[3]), "chat_message_refresh_button"), nullptr);
    QToolButton *edit = rowButton(row(ids[6]), "chat_message_edit_button");
    ASSERT_NE(edit, nullptr) << "the latest student message offers Edit though it is not the last";

    // The reply has to be queued before the dialog is confirmed, because confirming starts the
    // turn.
    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Edited answer")}));
    edit->click();
    ASSERT_TRUE(harness.waitForDialog());
    // The outer spaces test trimming: the stored content is expected without them.
    harness.typeInDialog(QStringLiteral("  the edited question  "));
    harness.answerDialog(QStringLiteral("dialog_confirm_button"));
    // idle() is also true before a turn has begun, so the request is awaited first.
    ASSERT_TRUE(harness.llm().waitForRequests(1));
    ASSERT_TRUE(idle(page));
    EXPECT_NE(lastPromptText().find("the edited question"), std::string::npos);
    // No other seeded text contains "message 7", so a match could only be the replaced message.
    EXPECT_EQ(lastPromptText().find("message 7"), std::string::npos) << "the old text went with its message";
    const std::vector<ChatMessage> after = messages(id);
    // Six kept rows plus the edited question and its reply make eight.
    ASSERT_EQ(after.size(), 8u);
    // Comparing ids, not just texts, shows that the earlier rows were kept rather than written
    // again.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(after[i].id, ids[i]);
    }
    EXPECT_EQ(after[6].role, QStringLiteral("user"));
    EXPECT_EQ(after[6].content, QStringLiteral("the edited question"));
    EXPECT_EQ(after[7].content, QStringLiteral("Edited answer"));
    EXPECT_TRUE(input()->toPlainText().isEmpty()) << "an edit leaves the draft alone";
}

// An answer already counted as correct is edited while a later question is open. Its old grading
// must be withdrawn before the new one counts, or a second correct answer would show two and a
// wrong one would still show one.
TEST_F(ChatMessageActionsTest, EditingAGradedAnswerCountsOnlyTheGradingOfTheNewAnswer)
{
    // The text is pasted into the JSON unescaped, so it must hold no quotes or backslashes. In the
    // cases below, finished true goes with a counted answer and false with none.
    const auto review = [](const std::string &text, bool finished) {
        return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":"review","finished":)" +
               (finished ? "true" : "false") + "}";
    };
    // The student home's tile of the course, over its one knowledge point.
    db().courseVersions().update({.textbookText = QStringLiteral("1 Numbers\n1.1 Fractions\n")},
                                 db().courseVersions().col.id == courseId);
    // One edit and its outcome: the text typed, the provider's grading of it, then the badge text
    // and tile percentage expected afterwards.
    struct Case {
        const char *name;
        QString edited;
        std::string grading;
        QString badge;
        int tile;
    };
    // The two views give different percentages for the same single easy answer: 25% on the badge,
    // 33 on the tile.
    const std::vector<Case> cases = {
        {"another correct answer", QStringLiteral("2/4"), review("Correct again!", true), QStringLiteral("1/0/0/25%"), 33},
        {"a wrong answer", QStringLiteral("3/4"), review("Not quite.", false), QStringLiteral("0/0/0/0%"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The request count runs on across the cases, so each one measures from its own start.
        const std::size_t sent = harness.llm().requestCount();
        // The tile is built before any answer is given and nothing here tells it to reload, so it
        // has to follow the progress changes by itself.
        CourseProgressTile tile(db(), *db().getCourseVersionById(courseId), studentId, {});
        // Both cases share one student. Without this, the correct answer left by the first case
        // would still count in the second, which expects zero.
        db().progressEntries().deleteWhere(db().progressEntries().col.studentId == studentId);
        const qint64 id = newSession();
        // A stored message keeps the page from starting its own opening turn, which would use up a
        // queued reply and shift the message indexes.
        addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
        ChatSessionPage *page = open(id);
        auto *badge = harness.find<SessionFooterProgressBadge>(QStringLiteral("student_session_progress_badge"));
        ASSERT_NE(badge, nullptr);

        harness.llm().enqueue(test::FakeHttpResponse::openAiStream({review("What is 1/4 + 1/4?", false)}));
        ASSERT_TRUE(harness.click(QStringLiteral("review_button")));
        ASSERT_TRUE(idle(page));
        harness.llm().enqueue(test::FakeHttpResponse::openAiStream({review("Correct!", true)}));
        QTest::keyClicks(input(), QString(QStringLiteral("1/2")));
        ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
        ASSERT_TRUE(idle(page));
        // Progress may reach the badge after the turn has ended, so it is polled. The first
        // grading must be seen to count before the edit can take it back.
        ASSERT_TRUE(test::waitUntil([&] { return badge->text() == QStringLiteral("1/0/0/25%"); }))
            << badge->text().toStdString();
        // The next question is open when the answer before it is edited.
        harness.llm().enqueue(test::FakeHttpResponse::openAiStream({review("What is 1/3 + 1/3?", false)}));
        ASSERT_TRUE(harness.click(QStringLiteral("review_button")));
        ASSERT_TRUE(idle(page));
        // The order is welcome, first question, answer, grading, next question, which puts the
        // answer at index 2.
        const qint64 answer = messages(id).at(2).id;
        ASSERT_EQ(messages(id).at(2).content, QStringLiteral("1/2"));

        harness.llm().enqueue(test::FakeHttpResponse::openAiStream({c.grading}));
        QToolButton *edit = rowButton(row(answer), "chat_message_edit_button");
        ASSERT_NE(edit, nullptr);
        edit->click();
        ASSERT_TRUE(harness.waitForDialog());
        harness.typeInDialog(c.edited);
        harness.answerDialog(QStringLiteral("dialog_confirm_button"));
        // Each case sends four requests: the question, the grading, the next question and the
        // grading of the edited answer.
        ASSERT_TRUE(harness.llm().waitForRequests(sent + 4));
        ASSERT_TRUE(idle(page));
        EXPECT_TRUE(test::waitUntil([&] { return badge->text() == c.badge; })) << badge->text().toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return tile.percent() == c.tile; })) << tile.percent();
        harness.navigator().requestBack();
        test::PageHarness::settle();
    }
}

// Unlike an edit, a refresh removes nothing: the new reply goes to the end, even when later
// messages follow the refreshed one.
TEST_F(ChatMessageActionsTest, RefreshAppendsANewReplyAndOnlyLearnOrReviewRepliesOfferIt)
{
    const qint64 id = newSession();
    const qint64 learn = addMessage(id, QStringLiteral("assistant"), QStringLiteral("First"), QStringLiteral("learn"));
    const qint64 other = addMessage(id, QStringLiteral("assistant"), QStringLiteral("Note"), QStringLiteral("summary"));
    // An assistant message without an action still gets Copy, so the row has buttons and only
    // Refresh is withheld.
    const qint64 none = addMessage(id, QStringLiteral("assistant"), QStringLiteral("Plain"));
    ChatSessionPage *page = open(id);
    EXPECT_EQ(rowButton(row(other), "chat_message_refresh_button"), nullptr);
    EXPECT_EQ(rowButton(row(none), "chat_message_refresh_button"), nullptr);
    EXPECT_NE(rowButton(row(none), "chat_message_copy_button"), nullptr);
    QToolButton *refresh = rowButton(row(learn), "chat_message_refresh_button");
    ASSERT_NE(refresh, nullptr);

    harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Second take")}));
    refresh->click();
    // No events are processed between the click and this check, so the button must be disabled
    // within the click itself.
    EXPECT_FALSE(refresh->isEnabled()) << "Refresh waits while a turn runs";
    ASSERT_TRUE(idle(page));
    const std::vector<ChatMessage> after = messages(id);
    // The three seeded messages stay and one is added, so the new reply is at index 3.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].content, QStringLiteral("First")) << "the refreshed reply stays where it was";
    EXPECT_EQ(after[3].content, QStringLiteral("Second take"));
    EXPECT_EQ(after[3].action, QStringLiteral("learn"));

    // The read-only view offers Copy alone.
    harness.navigator().requestBack();
    test::PageHarness::settle();
    // The editable page has to be gone by now, because row() could otherwise return its row for
    // the same id, with Refresh still on it.
    open(id, true);
    EXPECT_EQ(rowButton(row(learn), "chat_message_refresh_button"), nullptr);
    EXPECT_NE(rowButton(row(learn), "chat_message_copy_button"), nullptr);
    EXPECT_EQ(harness.find<QToolButton>(QStringLiteral("chat_rename_button")), nullptr);
}

// Titles are trimmed before they are stored, and one that trims to nothing is stored as null
// rather than as an empty string.
TEST_F(ChatMessageActionsTest, RenamingToBlanksStoresNoTitleAndTheBarShowsTheSessionNumber)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    open(id);
    // The pointer is kept over both renames, so the bar has to change its title in place.
    auto *bar = harness.find<AppBar>(QString());
    ASSERT_TRUE(harness.click(QStringLiteral("chat_rename_button")));
    ASSERT_TRUE(harness.waitForDialog());
    harness.typeInDialog(QStringLiteral("  Fractions, day two "));
    harness.answerDialog(QStringLiteral("dialog_confirm_button"));
    test::PageHarness::settle();
    EXPECT_EQ(db().getSession(id)->title, QStringLiteral("Fractions, day two"));
    EXPECT_EQ(bar->title(), QStringLiteral("Fractions, day two"));

    ASSERT_TRUE(harness.click(QStringLiteral("chat_rename_button")));
    ASSERT_TRUE(harness.waitForDialog());
    harness.typeInDialog(QStringLiteral("    "));
    harness.answerDialog(QStringLiteral("dialog_confirm_button"));
    test::PageHarness::settle();
    EXPECT_EQ(db().getSession(id)->title, std::nullopt);
    EXPECT_EQ(bar->title(), QStringLiteral("Session %1").arg(id));
}

// The row is built without a page or database. Below a width of 520 its buttons move from beside
// the title to under the body.
TEST(ChatMessageRowLayout, ANarrowListPutsTheButtonsUnderTheMessage)
{
    ChatMessage message;
    // The body's object name is made from this id, hence msg_3 below.
    message.id = 3;
    message.role = QStringLiteral("assistant");
    message.action = QStringLiteral("learn");
    message.content = QStringLiteral("Hi");
    // The widths lie on either side of the limit: 519 is narrow, 520 is not.
    for (int width : {519, 520}) {
        ChatMessageRow shown(message);
        shown.setActions({.copy = true, .refresh = true}, std::nullopt, false);
        shown.resize(width, 300);
        shown.show();
        // The layout must have been applied before any positions are read.
        test::PageHarness::settle();
        auto *actions = shown.findChild<QWidget *>(QStringLiteral("chat_message_actions"));
        auto *title = shown.findChild<QWidget *>(QStringLiteral("chat_message_title"));
        auto *body = shown.findChild<QWidget *>(QStringLiteral("msg_3"));
        const bool narrow = width < 520;
        EXPECT_EQ(shown.isNarrow(), narrow) << width;
        if (narrow) {
            EXPECT_GE(actions->y(), body->y() + body->height()) << "under the body";
            // QRect::right() is x + width - 1 on both sides of the comparison, so the 12 is the
            // exact gap to the contents edge.
            EXPECT_EQ(actions->geometry().right(), shown.contentsRect().right() - 12) << "aligned right";
        } else {
            EXPECT_LT(actions->y(), body->y()) << "beside the title";
            EXPECT_GT(actions->x(), title->x());
        }
    }
}

} // namespace
} // namespace corvida
