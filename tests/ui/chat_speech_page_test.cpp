// The session screen with speech: the "TTS" switch speaking a streamed reply
// through the real speech service (scripted players), and hold-to-talk
// through the real speech-to-text service (scripted microphone), against the
// fake provider's speech endpoints.

#include "common/json.h"
#include "services/logs/llm_log_repository.h"
#include "services/speech/spoken_reply_controller.h"
#include "services/speech/stt_service.h"
#include "services/tutoring/session_upload_cache_service.h"
#include "support/wav_files.h"
#include "ui/chat_session_fixture.h"
#include "ui/pages/chat_message_row.h"
#include "ui/pages/chat_session_speech.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/markdown_math_view.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <future>
#include <memory>

namespace corvida {
namespace {

// Holds the provider's first chat answer after its first piece until
// release() or the hold's end; the answers after it run freely.
class FirstChatAnswerHold {
public:
    explicit FirstChatAnswerHold(test::FakeLlmProvider &peer)
    {
        // The observer holds its own copy of the shared future, so it stays usable after this
        // object is gone. Each chat answer's first piece waits here, but once the future is ready
        // the wait returns at once, which is why later answers are not slowed.
        peer.setPieceObserver([&peer, released = m_released](std::size_t request, std::size_t piece) {
            if (piece == 0 && peer.requests().at(request).path == "/v1/chat/completions") {
                released.wait_for(std::chrono::minutes(5));
            }
        });
    }
    // A test that leaves early through a failed ASSERT still frees the provider here, instead of
    // leaving it to sit out the five minutes.
    ~FirstChatAnswerHold() { release(); }
    FirstChatAnswerHold(const FirstChatAnswerHold &) = delete;
    FirstChatAnswerHold &operator=(const FirstChatAnswerHold &) = delete;

    void release()
    {
        // A wait of zero seconds only asks whether the future is ready. Setting a promise twice
        // throws, and release() does run twice when a test calls it before the destructor does.
        if (m_released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            m_go.set_value();
        }
    }

private:
    std::promise<void> m_go;
    // Initialised from m_go, so it must stay declared after it. A shared future can be copied and
    // waited on repeatedly, which the observer needs.
    std::shared_future<void> m_released = m_go.get_future().share();
};

// Quits through the flow with the process exit recorded, and each final
// sync replaced by a record of the reply `reply` reads as stored then; the
// flow's own hooks come back at its end.
class RecordedQuits {
public:
    RecordedQuits(AppServices &services, std::function<QString()> reply)
    {
        // The hook captures this object, so the recorder has to stay alive while a quit is under
        // way; the destructor puts the default hooks back.
        AppQuitFlow::setHooks({{}, [this](int code) { exits.push_back(code); }});
        services.sessionSyncHooks.syncNow = [this, reply](User, SyncProgressCallback,
                                                          SessionSyncMode) -> QCoro::Task<void> {
            // The reply is read when the sync is called, not when the hooks are set, so the list
            // shows what a real sync would have found in the row at that moment.
            synced.append(reply());
            co_return;
        };
        // An empty optional hands out no sync already under way, so the quit has no earlier result
        // to wait for.
        services.sessionSyncHooks.runInFlight = [] { return std::optional<SharedResult<SyncRunStats>>(); };
    }
    ~RecordedQuits() { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }
    RecordedQuits(const RecordedQuits &) = delete;
    RecordedQuits &operator=(const RecordedQuits &) = delete;

    // Exit codes in the order they were asked for. The process lives on, so tests wait for this to
    // become non-empty to know that the quit is through.
    std::vector<int> exits;
    // One entry for each syncNow call. Comparing it with a list of one string therefore also
    // checks that the sync ran exactly once.
    QStringList synced;
};

// Adds the speech side to the session page fixture: settings for the speech models, a reply
// brought to a known point of its playback, and two ways to look past the screen, the reply's
// stored row and the log's commit entries. Tests call useSpeech() before the helpers that click
// the switch, because a disabled check box ignores click().
class ChatSpeechPageTest : public ChatSessionPageTest {
protected:
    // Waits on an event of the turn or its speech. The bound only ends a
    // broken run: on a loaded machine (or under valgrind) a turn and its
    // first clip take many seconds.
    static bool eventually(const std::function<bool()> &done) { return test::waitUntil(done, 120000); }
    // Both delays are zero so that no waiting period holds back the first clip or the text. A test
    // that wants another delay has to set it after this call, or it is overwritten.
    void useSpeech(const std::optional<QString> &ttsModel, const std::optional<QString> &sttModel, bool autoSend = false)
    {
        updateSettings([&](SettingsUpdate &values) {
            values.providerId = QStringLiteral("openai");
            values.ttsModel = ttsModel;
            values.sttModel = sttModel;
            values.ttsInitialDelayMs = 0;
            values.ttsTextLeadMs = 0;
            values.sttAutoSend = autoSend;
        });
    }
    // A session whose page speaks a reply of twelve words and has revealed
    // (and written into the reply's row) only its first few.
    struct Speaking {
        qint64 sessionId = 0;
        // Stays null when the speech switch was not found, so callers check it before going on.
        // The page is not owned here, and some tests delete it through this pointer.
        ChatSessionPage *page = nullptr;
        qint64 replyId = 0;
    };
    static QString twelveWords()
    {
        return QStringLiteral("One two three four five six seven eight nine ten eleven twelve.");
    }
    // The space at the end belongs to the text: these are 28 characters, and the next one is the
    // "s" of "seven". Comparisons with the stored row include that space.
    static QString firstSixWords() { return QStringLiteral("One two three four five six "); }
    // The reply of twelveWords() in two pieces, cut after firstSixWords().
    static test::FakeHttpResponse twelveWordsInTwoPieces()
    {
        const std::string reply = learnReply(twelveWords().toStdString());
        // The words sit inside a larger reply, so their position is searched for and the 28
        // characters added to it. This works because the words are plain ASCII, where QString's
        // size equals the byte count, and appear in the reply unchanged.
        const std::string::size_type cut = reply.find(firstSixWords().toStdString()) + firstSixWords().size();
        return test::FakeHttpResponse::openAiStream({reply.substr(0, cut), reply.substr(cut)});
    }
    // A session that opened with a welcome, on its page with speech on.
    // No page when the switch is missing.
    Speaking openWithSpeechOn()
    {
        Speaking at;
        at.sessionId = newSession();
        // The welcome keeps the page from starting a turn of its own, as it does for an empty
        // session; such a turn could use up the answer queued for the test.
        addMessage(at.sessionId, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
        ChatSessionPage *page = open(at.sessionId);
        auto *speech = harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"));
        // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void. The
        // null page tells the caller instead.
        EXPECT_TRUE(speech && speech->isEnabled());
        if (speech) {
            speech->click();
            at.page = page;
        }
        return at;
    }
    // Sends one message and stops in the middle of the reply's playback: the turn has ended and
    // the whole text has arrived, but the clip is still playing and the row holds only part of the
    // reply. Needs useSpeech() with a speech model first.
    Speaking speakHalfAReply()
    {
        Speaking at = openWithSpeechOn();
        if (!at.page) {
            return at;
        }
        harness.audio().setDefaultScript({.duration = std::chrono::milliseconds(3000), .playback = test::FakePlayback::Hold});
        // The chat answer is queued for its own path, so this default is what the speech requests
        // get.
        harness.llm().setDefault(test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
        harness.llm().enqueueFor("/v1/chat/completions",
                                 test::FakeHttpResponse::openAiStream({learnReply(twelveWords().toStdString())}));
        QTest::keyClicks(input(), QString(QStringLiteral("Count")));
        EXPECT_TRUE(harness.click(QStringLiteral("chat_send_button")));
        // The turn has to end before the playback is looked at. From then on, words missing from
        // the row are missing because they are not revealed yet, not because the provider is still
        // sending.
        EXPECT_TRUE(eventually([&] { return !at.page->isSending(); }));
        SpokenReplyController &reply = at.page->findChild<ChatSessionSpeech *>()->reply();
        EXPECT_TRUE(eventually([&] { return reply.isPlaying(); }));
        // 500 of the clip's 3000 ms is a sixth of it, so the reveal has begun and is far from its
        // end.
        harness.timers().advance(std::chrono::milliseconds(500));
        at.replyId = messages(at.sessionId).back().id;
        // Without this check the tests built on this helper could pass for nothing, with a row
        // that was already complete before the page was left.
        EXPECT_LT(storedReply(at).size(), twelveWords().size()) << "the row holds the words revealed so far";
        return at;
    }
    QString storedReply(const Speaking &at)
    {
        // Reads the database anew on each call and never asks the page, so it also works after the
        // page is deleted. The row must exist: replyId has to be set before this is called.
        return db().chatMessages().selectFirst(db().chatMessages().col.id == at.replyId)->content;
    }
    int uiCommits()
    {
        int count = 0;
        for (const LlmLogEntry &entry : test::run(harness.services()->llmLogRepository->loadEntries())) {
            count += entry.status == u"ui_commit" ? 1 : 0;
        }
        return count;
    }
};

// Follows the switch from disabled to speaking, then runs two turns on one page: the first is
// spoken to its end and leaves one commit, the second is stopped and must leave the count at one.
TEST_F(ChatSpeechPageTest, ASpokenReplyIsWrittenByTheScreenAndCommittedOnceAndStopKeepsWhatArrived)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    auto *speech = harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"));
    ASSERT_NE(speech, nullptr);
    EXPECT_FALSE(speech->isEnabled()) << "no speech model yet";
    EXPECT_EQ(speech->toolTip(), QStringLiteral("TTS requires the OpenAI or SiliconFlow API."));
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    // The page opened before the model was set, so this also checks that an open page follows a
    // change of settings.
    ASSERT_TRUE(speech->isEnabled());
    speech->click();
    ASSERT_TRUE(speech->isChecked());

    harness.llm().setDefault(test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
    harness.llm().enqueueFor("/v1/chat/completions",
                             test::FakeHttpResponse::openAiStream({learnReply("Two quarters make a half.")}));
    input()->setPlainText(QStringLiteral("Tell me"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    // The commit can come after the turn has ended, so being idle is not enough and the log is
    // polled.
    ASSERT_TRUE(test::waitUntil([&] { return uiCommits() == 1; }, 10000));
    const std::vector<ChatMessage> written = messages(id);
    // The welcome, the student's message and the reply.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].content, QStringLiteral("Two quarters make a half."));
    test::PageHarness::settle();
    EXPECT_EQ(harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(written[2].id))->text(),
              QStringLiteral("Two quarters make a half."));
    // Gives a late second commit the time to show up before the count is checked again.
    harness.timers().advance(std::chrono::seconds(2));
    EXPECT_EQ(uiCommits(), 1) << "one commit per reply";

    // A turn cancelled with Stop while its speech waits writes no commit.
    harness.audio().setDefaultScript({.playback = test::FakePlayback::Hold});
    harness.llm().enqueueFor("/v1/chat/completions",
                             test::FakeHttpResponse::openAiStream({learnReply("Half of a half is a quarter.")},
                                                                  std::chrono::milliseconds(300)));
    input()->setPlainText(QStringLiteral("More"));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    // Three rows from before plus the new question and its reply's row. Stop is pressed only once
    // that row exists.
    ASSERT_TRUE(test::waitUntil([&] { return messages(id).size() == 5; }, 5000));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button"))); // Stop
    ASSERT_TRUE(idle(page));
    harness.timers().advance(std::chrono::seconds(2));
    // Still the one commit of the first turn.
    EXPECT_EQ(uiCommits(), 1);
}

// Checks that speech is fetched one piece ahead. The requests are counted while clips are held, so
// each new request can be tied to the clip that was playing when it was made.
TEST_F(ChatSpeechPageTest, ALongReplysNextPieceIsRequestedWhileThePieceBeforeIsStillPlaying)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    // Spoken once the reply has ended, as with the default delay: all its
    // pieces are cut before the first one plays.
    updateSettings([](SettingsUpdate &values) { values.ttsInitialDelayMs = 60000; });
    auto *speech = harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"));
    ASSERT_NE(speech, nullptr);
    speech->click();
    // Clips play until the test ends them, their length unknown to the player.
    harness.audio().setDefaultScript({.duration = std::nullopt, .playback = test::FakePlayback::Hold});
    harness.llm().setDefault(test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
    QString text;
    // Adds whole numbered sentences until the length is reached. The reply has to be long enough
    // for at least three pieces, since the test waits for a third request.
    for (int i = 1; text.size() < 16606; ++i) {
        text += QStringLiteral("Sentence %1 says a little more. ").arg(i);
    }
    harness.llm().enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiStream({learnReply(text.toStdString())}));
    QTest::keyClicks(input(), QString(QStringLiteral("Tell me everything")));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    const auto speechRequests = [&] {
        int count = 0;
        for (const test::FakeHttpRequest &request : harness.llm().requests()) {
            count += request.path == "/v1/audio/speech" ? 1 : 0;
        }
        return count;
    };
    SpokenReplyController &reply = page->findChild<ChatSessionSpeech *>()->reply();
    // The wait of 10 seconds is shorter than the initial delay of 60, so playback has to be set
    // off by the reply's end.
    ASSERT_TRUE(test::waitUntil([&] { return reply.isPlaying(); }, 10000));
    harness.timers().advance(std::chrono::seconds(10));
    EXPECT_TRUE(test::waitUntil([&] { return speechRequests() == 2; }, 10000))
        << "the second piece is asked for while the first plays";
    // No clip has ended yet, which proves that the second request did not wait for the first clip
    // to finish.
    EXPECT_TRUE(harness.audio().completedAudio().isEmpty());

    // Ends the first clip by hand; the held clips do not end by themselves.
    harness.audio().player(0)->finish();
    EXPECT_TRUE(test::waitUntil([&] { return speechRequests() == 3 && reply.isPlaying(); }, 10000))
        << "and the third while the second plays";
    EXPECT_EQ(harness.audio().completedAudio().size(), 1);
    // The clip now playing is held as well, so the speech is stopped before the test ends.
    reply.stop();
}

// Each case leaves the page by another way from the same point, half of the reply spoken, and the
// row must then hold all twelve words although the screen had revealed only a few.
TEST_F(ChatSpeechPageTest, LeavingInTheMiddleOfASpokenReplyStoresTheWholeReply)
{
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    struct Case {
        const char *name;
        std::function<void(const Speaking &)> leave;
    };
    // An ASSERT inside one of these functions returns from that function alone. The failure is
    // recorded, but the loop below still goes on with its checks.
    const std::vector<Case> cases = {
        {"the back arrow", [&](const Speaking &) { ASSERT_TRUE(harness.click(QStringLiteral("app_bar_back_button"))); }},
        {"Exit",
         [&](const Speaking &at) {
             ASSERT_TRUE(harness.click(QStringLiteral("exit_button")));
             // Closing the session takes a while, and the copy is read only after the page has
             // left the top. The pointer is only compared here, never followed.
             ASSERT_TRUE(eventually([&] { return harness.navigator().top() != at.page; }));
             // The copy the session's closing took.
             QFile copy(harness.services()->sessionUploadCacheService->sessionFile(at.sessionId));
             ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
             EXPECT_TRUE(copy.readAll().contains(twelveWords().toUtf8()));
         }},
        {"another session opened",
         [&](const Speaking &) {
             ASSERT_TRUE(harness.click(QStringLiteral("app_bar_back_button")));
             // One with a message: an empty one starts a turn of its own, which
             // could take the next case's answer from the provider.
             const qint64 other = newSession();
             addMessage(other, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
             open(other);
         }},
        {"the page destroyed", [](const Speaking &at) { delete at.page; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Speaking at = speakHalfAReply();
        c.leave(at);
        test::PageHarness::settle();
        EXPECT_EQ(storedReply(at), twelveWords());
        // Five seconds reach past the end of the 3000 ms clip. A reveal still running after the
        // page was left would show itself by writing a shorter text over the row.
        harness.timers().advance(std::chrono::seconds(5));
        EXPECT_EQ(storedReply(at), twelveWords());
        // Goes back to the bottom page so that each case starts from the same place.
        while (harness.navigator().count() > 1) {
            harness.navigator().pop();
        }
        test::PageHarness::settle();
    }
}

// Before a reply's first clip plays, the screen has written none of it and
// the engine writes none of it while it streams: a page gone then must still
// leave everything received in the row, and the engine the whole reply.
TEST_F(ChatSpeechPageTest, APageGoneBeforeItsReplyIsSpokenLeavesTheReplyStored)
{
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    // Set before anything is sent and shared by both cases. The first case needs the hold and
    // releases it; the second finds it open and gets its answer without a stop.
    FirstChatAnswerHold hold(harness.llm());
    test::FakeLlmProvider &peer = harness.llm();
    const auto speechAsked = [&] {
        // Kept in a variable so that begin() and end() belong to the same list.
        const std::vector<test::FakeHttpRequest> requests = peer.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const test::FakeHttpRequest &r) { return r.path == "/v1/audio/speech"; });
    };
    struct Case {
        const char *name;
        test::FakeHttpResponse answer;
        // Reached when the page goes.
        std::function<bool(SpokenReplyController &)> reached;
        // What the row must hold directly after the page is deleted: the 28 characters received so
        // far in the first case, all twelve words in the second.
        QString storedWhenGone;
    };
    const std::vector<Case> cases = {
        {"its text still arriving", twelveWordsInTwoPieces(),
         [&](SpokenReplyController &spoken) { return spoken.fullText() == firstSixWords(); }, firstSixWords()},
        {"its speech asked for and not answered",
         test::FakeHttpResponse::openAiStream({learnReply(twelveWords().toStdString())}),
         [&](SpokenReplyController &) { return speechAsked(); }, twelveWords()},
    };
    // A speech request that gets no answer keeps the reply in its preparing state, which the
    // second case depends on.
    peer.enqueueFor("/v1/audio/speech", test::FakeHttpResponse::silence());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Speaking at = openWithSpeechOn();
        ASSERT_NE(at.page, nullptr);
        peer.enqueueFor("/v1/chat/completions", c.answer);
        QTest::keyClicks(input(), QString(QStringLiteral("Count")));
        ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
        SpokenReplyController &spoken = at.page->findChild<ChatSessionSpeech *>()->reply();
        ASSERT_TRUE(eventually([&] { return c.reached(spoken); }));
        // Together these two checks show that the page goes before any clip has played, the state
        // this test is about.
        EXPECT_FALSE(spoken.isPlaying());
        EXPECT_TRUE(spoken.isPreparing());
        at.replyId = messages(at.sessionId).back().id;

        delete at.page;
        // No events are processed between the delete and this check, so the row has to be written
        // during the destruction itself.
        EXPECT_EQ(storedReply(at), c.storedWhenGone);
        // Lets the rest of the first case's answer through. In the second case the hold is already
        // open and this does nothing.
        hold.release();
        EXPECT_TRUE(eventually([&] { return storedReply(at) == twelveWords(); })) << "the engine stores the whole reply";
        harness.timers().advance(std::chrono::seconds(5));
        test::PageHarness::settle();
        EXPECT_EQ(storedReply(at), twelveWords());
        while (harness.navigator().count() > 1) {
            harness.navigator().pop();
        }
        test::PageHarness::settle();
    }
    // Lets go of the speech request left unanswered since the second case.
    peer.releaseSilent();
}

TEST_F(ChatSpeechPageTest, QuittingInTheMiddleOfASpokenReplySyncsTheWholeReply)
{
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    Speaking at;
    // The function captures `at` by reference. It is filled in only on the next line, but is read
    // when the sync runs, by which time it has the reply's id.
    RecordedQuits quits(*harness.services(), [&] { return storedReply(at); });
    at = speakHalfAReply();
    ASSERT_TRUE(harness.click(QStringLiteral("app_bar_close_button")));
    EXPECT_TRUE(test::waitUntil([&] { return !quits.exits.empty(); }, 10000));
    EXPECT_EQ(quits.synced, QStringList{twelveWords()}) << "the last sync takes the whole reply";
    EXPECT_EQ(storedReply(at), twelveWords());
}

// A quit while a spoken reply's text still arrives ends the turn before the
// last sync: the sync takes what arrived, and this device keeps just that,
// whatever the provider sends after.
TEST_F(ChatSpeechPageTest, QuittingWhileASpokenReplyStillArrivesSyncsAndKeepsWhatArrived)
{
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    FirstChatAnswerHold hold(harness.llm());
    Speaking at;
    RecordedQuits quits(*harness.services(), [&] { return storedReply(at); });
    at = openWithSpeechOn();
    ASSERT_NE(at.page, nullptr);
    harness.llm().enqueueFor("/v1/chat/completions", twelveWordsInTwoPieces());
    const auto typed = std::make_unique<QString>(QStringLiteral("Count"));
    QTest::keyClicks(input(), *typed);
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    SpokenReplyController &spoken = at.page->findChild<ChatSessionSpeech *>()->reply();
    // The page has the first six words and the provider is held before the rest, so the quit below
    // falls in the middle of the stream.
    ASSERT_TRUE(eventually([&] { return spoken.fullText() == firstSixWords(); }));
    at.replyId = messages(at.sessionId).back().id;

    ASSERT_TRUE(harness.click(QStringLiteral("app_bar_close_button")));
    // The hold is still closed, so the quit has to finish without waiting for the provider.
    ASSERT_TRUE(eventually([&] { return !quits.exits.empty(); }));
    EXPECT_EQ(quits.synced, QStringList{firstSixWords()}) << "the last sync takes what arrived";
    EXPECT_FALSE(at.page->isSending());
    // Only now can the second piece be sent, after the sync has taken its text.
    hold.release();
    harness.timers().advance(std::chrono::seconds(5));
    // Background work has to be finished before the row is read, or a late write could land after
    // the check and go unnoticed.
    ASSERT_TRUE(test::drainDetachedTasks());
    EXPECT_EQ(storedReply(at), firstSixWords()) << "nothing arrives after the quit's cancel";
    EXPECT_EQ(harness.dialog(), nullptr) << "the turn's end is no failure to show";
}

// The chat answer is good and only the speech request fails. With no clip to pace the reveal, the
// page must still end its preparing state, show and store all twelve words and write the commit.
TEST_F(ChatSpeechPageTest, AFailedSpeechRequestEndsPreparingSaysSoAndShowsTheWholeReply)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"))->click();
    // Reached by the speech request, since the chat answer has its own queue.
    harness.llm().setDefault(test::FakeHttpResponse::json(500, Json{{"error", "speech is down"}}));
    harness.llm().enqueueFor("/v1/chat/completions",
                             test::FakeHttpResponse::openAiStream({learnReply(twelveWords().toStdString())}));
    QTest::keyClicks(input(), QString(QStringLiteral("Count")));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    ASSERT_TRUE(test::waitUntil([&] { return uiCommits() == 1; }, 10000));
    test::PageHarness::settle();
    auto *preparing = page->findChild<QLabel *>(QStringLiteral("chat_tts_preparing"));
    ASSERT_NE(preparing, nullptr);
    EXPECT_FALSE(preparing->isVisible()) << "a failure is not work in progress";
    auto *notices = harness.find<SnackBarHost>(QStringLiteral("snack_bar"));
    ASSERT_NE(notices, nullptr);
    EXPECT_EQ(notices->currentMessage(), QStringLiteral("Speech failed. Check TTS logs."));
    EXPECT_EQ(messages(id).back().content, twelveWords());
    EXPECT_EQ(harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(messages(id).back().id))->text(), twelveWords());
}

// A reply that fails its checks streams text of its own before it is asked
// for again; the answer asked for again replaces that text, it does not follow it.
TEST_F(ChatSpeechPageTest, AReplyAskedForAgainIsSpokenShownAndStoredAloneWithSpeechOn)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    useSpeech(QStringLiteral("tts-1"), std::nullopt);
    harness.find<QCheckBox>(QStringLiteral("chat_tts_switch"))->click();
    harness.llm().setDefault(test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
    // Written out by hand because this answer has to be turned down. The two queued answers are
    // used in order, so the draft comes first.
    harness.llm().enqueueFor(
        "/v1/chat/completions",
        test::FakeHttpResponse::openAiStream(
            {R"({"teacher_message":"A first draft.","difficulty":"easy","mistakes":[],"next_action":"learn"})"}));
    harness.llm().enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiAnswer(learnReply("The final answer.")));
    QTest::keyClicks(input(), QString(QStringLiteral("Count")));
    ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
    ASSERT_TRUE(idle(page));
    ASSERT_TRUE(eventually([&] { return uiCommits() == 1; }));
    test::PageHarness::settle();

    // The same text is expected in three places: the row, the screen and the speech request. The
    // draft in front of the answer would make the comparisons fail.
    const QString answer = QStringLiteral("The final answer.");
    EXPECT_EQ(messages(id).back().content, answer);
    EXPECT_EQ(harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(messages(id).back().id))->text(), answer);
    QStringList spoken;
    for (const test::FakeHttpRequest &request : harness.llm().requests()) {
        if (request.path == "/v1/audio/speech") {
            spoken.append(json::toQString(request.json()["input"]));
        }
    }
    // A list of one also rules out a separate request for the draft.
    EXPECT_EQ(spoken, QStringList{answer});
}

// First tries the button without a speech-to-text model, then records with auto-send on and
// follows the recording through transcript, sent message and stored clip to the replay button.
TEST_F(ChatSpeechPageTest, HoldingTheMicrophoneAppendsTheTranscriptAndAutoSendKeepsTheClip)
{
    const qint64 id = newSession();
    addMessage(id, QStringLiteral("assistant"), QStringLiteral("Welcome"), QStringLiteral("learn"));
    ChatSessionPage *page = open(id);
    auto *mic = harness.find<QToolButton>(QStringLiteral("chat_mic_button"));
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->toolTip(), QStringLiteral("STT requires the OpenAI or SiliconFlow API."));
    QTest::mousePress(mic, Qt::LeftButton);
    QTest::mouseRelease(mic, Qt::LeftButton);
    test::PageHarness::settle();
    EXPECT_TRUE(harness.microphone().startedPaths.isEmpty()) << "an unavailable microphone does not react";

    useSpeech(std::nullopt, QStringLiteral("whisper-1"), true);
    EXPECT_EQ(mic->toolTip(), QStringLiteral("Record voice"));
    harness.microphone().recordedBytes = test::wavFile({}, test::pcm16Square(1500, 0.5));
    // The transcript and the text typed below both carry spaces at their ends. "  Quarters  " and
    // " and halves " must come out as "Quarters and halves".
    harness.llm().enqueueFor("/v1/audio/transcriptions",
                             test::FakeHttpResponse::json(200, Json{{"text", " and halves "}}));
    harness.llm().enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiStream({learnReply("Yes.")}));
    input()->setPlainText(QStringLiteral("  Quarters  "));
    QTest::mousePress(mic, Qt::LeftButton);
    // The hold is timed from here, after recording has really begun, so a slow start does not eat
    // into it.
    ASSERT_TRUE(test::waitUntil([&] { return mic->toolTip() == QStringLiteral("Stop recording"); }, 5000));
    QWidget *circle = harness.find<QWidget>(QStringLiteral("chat_stt_cancel_circle"));
    ASSERT_NE(circle, nullptr);
    EXPECT_TRUE(circle->isVisible());
    QTest::qWait(450); // the service drops holds shorter than 400 ms
    QTest::mouseRelease(mic, Qt::LeftButton);
    // The welcome, the message sent by itself and the reply; index 1 is the student's message.
    ASSERT_TRUE(test::waitUntil([&] { return messages(id).size() == 3; }, 10000));
    EXPECT_EQ(messages(id)[1].content, QStringLiteral("Quarters and halves")) << "one space, then sent by itself";
    ASSERT_TRUE(idle(page));
    // The path is built from the message's id, so it can only be worked out once the message is
    // stored.
    const QString clip = SttService::buildMessageAudioPath(
        harness.context().settings->settings()->logDirectory.value_or(QString()), messages(id)[1].id);
    // QFileInfo gives size 0 for a file that does not exist, so this waits both for the file and
    // for its content.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(clip).size() > 0; }, 10000)) << clip.toStdString();
    test::PageHarness::settle();
    ChatMessageRow *row = nullptr;
    for (auto *candidate : page->findChildren<ChatMessageRow *>()) {
        // Keeps the row found so far unless the candidate carries the student's message id; it
        // stays null when no row matches.
        row = candidate->message().id == messages(id)[1].id ? candidate : row;
    }
    ASSERT_NE(row, nullptr);
    auto *play = row->findChild<QToolButton *>(QStringLiteral("chat_message_audio_button"));
    // isHidden() asks only about the button itself, so the result does not depend on whether the
    // widgets around it are on screen.
    EXPECT_TRUE(test::waitUntil([&] { return !play->isHidden(); }, 10000)) << "the student's recording can be replayed";
}

} // namespace
} // namespace corvida
