// A spoken reply without a window: the word reveal on a hand-driven clock,
// and the reply's controller over a scripted speech service, the real
// database and the real LLM log.

#include "services/device/secure_storage_service.h"
#include "services/logs/llm_log_repository.h"
#include "services/speech/live_speech.h"
#include "services/speech/spoken_reply_controller.h"
#include "services/speech/word_revealer.h"
#include "speech_fixture.h"
#include "support/fake_audio_player.h"
#include "support/fake_llm_provider.h"
#include "support/page_fakes.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "ui/widgets/page_speech_timers.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <deque>
#include <string_view>

namespace corvida::test {

namespace {

using std::chrono::milliseconds;

// --- The word reveal -----------------------------------------------------------

class WordReveal : public ::testing::Test {
protected:
    // Declaration order matters here: the revealer is built from the clock and writes into
    // `shown`, so both must exist before it, and since members are destroyed in reverse order the
    // revealer also goes before them.
    ManualPageTimers clock;
    QString shown;
    WordRevealer revealer{speechTimersOf(clock), [this](const QString &text) { shown += text; }};
};

TEST_F(WordReveal, SplitsWhitespaceAndIdeographsIntoTokensAndEstimatesDurations)
{
    // One row pairs an input with the exact token list expected from it. Whitespace counts as a
    // token of its own, which is why the token counts used further down are higher than the word
    // counts.
    struct Case {
        QString text;
        QStringList tokens;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("分数 abc"), {QStringLiteral("分"), QStringLiteral("数"), QStringLiteral(" "), QStringLiteral("abc")}},
        {QStringLiteral("x=1,\ty"), {QStringLiteral("x=1,"), QStringLiteral("\t"), QStringLiteral("y")}},
        // A surrogate pair is one code point, kept inside its run.
        {QStringLiteral("a\U0001F600b 中"), {QStringLiteral("a\U0001F600b"), QStringLiteral(" "), QStringLiteral("中")}},
        {QString(), {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WordRevealer::tokenize(c.text), c.tokens) << c.text.toStdString();
        // Joining the tokens must give back the input unchanged. The reveal appends tokens one
        // after another, so a character dropped or altered by the split would be missing from the
        // displayed reply.
        EXPECT_EQ(WordRevealer::tokenize(c.text).join(QString()), c.text);
    }
    // Without a clip length the time comes from the token count: 3 tokens give 660 ms, which is
    // 220 ms each. One token would give 220 ms by that rate and is raised to 400 ms.
    EXPECT_EQ(WordRevealer::resolveDurationMs(std::nullopt, 3), 660);
    EXPECT_EQ(WordRevealer::resolveDurationMs(std::nullopt, 1), 400);
    // A clip length of zero counts as unknown and falls back to the estimate, while a real length
    // is taken as it is, even when it is far longer than the estimate of 400 ms for the single
    // token.
    EXPECT_EQ(WordRevealer::resolveDurationMs(milliseconds(0), 1), 400);
    EXPECT_EQ(WordRevealer::resolveDurationMs(milliseconds(2000), 1), 2000);
    // No tokens means no time at all: the 400 ms minimum applies only when there is something to
    // reveal.
    EXPECT_EQ(WordRevealer::resolveDurationMs(std::nullopt, 0), 0);
}

TEST_F(WordReveal, SpreadsTheTokensOverTheClipWithTheLeadShownAtOnce)
{
    struct Step {
        // Measured from the start of the chunk, not from the step before.
        milliseconds after;
        // Counts tokens, spaces included, not characters or words.
        qsizetype revealed;
    };
    struct Case {
        const char *name;
        milliseconds lead;
        std::optional<milliseconds> clip;
        QString text;
        std::vector<Step> steps; // the first at 0 ms: right after start
    };
    // Five letters and five spaces, so the last token is a space.
    const QString tenTokens = QStringLiteral("a b c d e "); // 10 tokens
    // The expected counts are the elapsed share of the tokens, rounded down. With 3 tokens over
    // 660 ms, 240 ms gives 1.09 and so 1, and 640 ms gives 2.9 and so 2. In the last row the lead
    // takes half of the 2000 ms clip, so 5 of 10 tokens show at once; at 520 ms another 5 x 0.52 =
    // 2.6 are due, which makes 7.
    const std::vector<Case> cases = {
        {"no lead, 3 tokens, no clip: 660 ms (the tick after it)", milliseconds(0), std::nullopt, QStringLiteral("a b"),
         {{milliseconds(0), 0}, {milliseconds(240), 1}, {milliseconds(440), 2}, {milliseconds(640), 2}, {milliseconds(680), 3}}},
        {"no lead, 1 token: 400 ms", milliseconds(0), std::nullopt, QStringLiteral("word"),
         {{milliseconds(0), 0}, {milliseconds(360), 0}, {milliseconds(400), 1}}},
        {"default lead over a short estimate: all at once", milliseconds(1000), std::nullopt, QStringLiteral("a b"),
         {{milliseconds(0), 3}}},
        {"2000 ms clip, 10 tokens, lead 1000: 5 at once, 5 over 1000 ms", milliseconds(1000), milliseconds(2000),
         tenTokens, {{milliseconds(0), 5}, {milliseconds(520), 7}, {milliseconds(1000), 10}}},
    };
    for (const Case &c : cases) {
        // The fixture's revealer and output string serve all rows of the table, so both are
        // emptied before each one; otherwise the text of the row before would still be in front of
        // this one.
        shown.clear();
        revealer.reset();
        // The lead is set before `start`, because the share shown at once is already visible at
        // the 0 ms step, before the clock has moved.
        revealer.setTextLead(c.lead);
        revealer.start(c.clip, c.text, c.text);
        milliseconds at(0);
        for (const Step &step : c.steps) {
            // The steps hold absolute times while the clock takes a distance, so only the
            // difference is advanced: from 240 to 440 ms that is 200 ms. The first step advances
            // by nothing and sees the state right after `start`.
            clock.advance(step.after - at);
            at = step.after;
            EXPECT_EQ(revealer.revealedCount(), step.revealed) << c.name << " at " << at.count();
        }
        clock.advance(WordRevealer::kTickInterval); // the tick that ends it
        EXPECT_FALSE(revealer.isRevealing()) << c.name;
        EXPECT_TRUE(revealer.chunkShown()) << c.name;
        EXPECT_EQ(shown, c.text) << c.name;
        // Posted events are run before the count, so that it is taken after the work the reveal
        // may have left on the event loop.
        QCoreApplication::processEvents();
        EXPECT_EQ(clock.liveCount(ManualPageTimers::kPeriodic), 0) << c.name << ": the tick stops";
    }
}

TEST_F(WordReveal, APauseKeepsTheRevealedShareAndAnEmptyChunkShowsAtOnce)
{
    // With no lead the count follows the clock alone, which keeps the numbers below simple: 100
    // tokens over 4000 ms is one token every 40 ms.
    revealer.setTextLead(milliseconds(0));
    QString text;
    for (int i = 0; i < 50; ++i) {
        text += QStringLiteral("w ");
    } // 100 tokens
    revealer.start(milliseconds(4000), text, text);
    clock.advance(milliseconds(2000));
    EXPECT_EQ(revealer.revealedCount(), 50);
    revealer.pause();
    // The wait is longer than the whole clip. If paused time counted, all 100 tokens would be out
    // by now instead of the 50 that were due at 2000 ms.
    clock.advance(milliseconds(5000));
    EXPECT_EQ(revealer.revealedCount(), 50);
    revealer.resume();
    // Exactly one token's time. The count goes from 50 to 51, so the reveal continues from the
    // share it had and neither jumps ahead nor starts over.
    clock.advance(milliseconds(40));
    EXPECT_EQ(revealer.revealedCount(), 51) << "the share at the pause, then on";
    // After the resume 2040 ms have passed in total, more than the 2000 ms that were left, so the
    // remaining tokens are all out.
    clock.advance(milliseconds(2000));
    EXPECT_EQ(shown, text);

    shown.clear();
    // The display text is empty while the spoken text is not. With no tokens to spread, the chunk
    // counts as shown right after `start`, without waiting for its 1000 ms clip, and the spoken
    // text does not leak into the output.
    revealer.start(milliseconds(1000), QString(), QStringLiteral("spoken"));
    EXPECT_FALSE(revealer.isRevealing());
    EXPECT_TRUE(revealer.chunkShown());
    EXPECT_TRUE(shown.isEmpty());
}

// --- The spoken reply -------------------------------------------------------------

// Chunks handed over in order; the test starts and completes them.
class ScriptedSpeech : public LiveSpeech {
public:
    // One piece of speech the controller asked to have played, with the callbacks it handed over.
    // Nothing happens to a job by itself: the test fires the callbacks through `start` and
    // `complete`.
    struct Job {
        QString text;
        // Tells the two ways in apart: false for `enqueue`, true for `playPrefetched`. Both append
        // to the same list, so a job's index is its place in the order the controller asked for
        // playback.
        bool prefetched = false;
        std::optional<qint64> messageId;
        TtsService::CompletionCallback onComplete;
        TtsService::StartCallback onStart;
    };

    void enqueue(TtsService::Chunk chunk) override
    {
        jobs.push_back({chunk.text, false, chunk.messageId, chunk.onComplete, chunk.onPlaybackStart});
    }
    QCoro::Task<std::optional<TtsPrefetchedAudio>> prefetchAudio(QString text, std::optional<QString>,
                                                                 std::optional<qint64>, qint64 sessionId) override
    {
        // Recorded before the outcome is decided, so a fetch that brings nothing is still visible
        // to the test.
        prefetchTexts.append(text);
        std::optional<TtsPrefetchedAudio> answer;
        // An empty answer stands for a fetch that failed. The coroutine awaits nothing, so its
        // result is ready at once and no event loop has to run between the request and the
        // controller's reaction.
        if (prefetchGivesAudio) {
            // The file name is left empty, since no clip is ever read here. The text travels in
            // the audio object, which is how `playPrefetched` can later record what was spoken.
            answer = TtsPrefetchedAudio{.file = QString(), .text = text, .textLength = text.size(), .sessionId = sessionId};
        }
        co_return answer;
    }
    void playPrefetched(TtsPrefetchedAudio audio, TtsService::CompletionCallback onComplete,
                        TtsService::StartCallback onStart) override
    {
        // The prefetched audio as built here has no message id to pass on, so the job's id stays
        // empty.
        jobs.push_back({audio.text, true, std::nullopt, std::move(onComplete), std::move(onStart)});
    }
    void stop() override { ++stops; }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }

    // Plays the part of the player reporting that a clip has begun. Pass `std::nullopt` for a
    // player that does not know the clip's length. An index without a job throws, through `at`,
    // instead of reading past the list.
    void start(std::size_t index, std::optional<milliseconds> duration = milliseconds(1000))
    {
        jobs.at(index).onStart(duration);
    }
    // False stands for a clip that failed or was stopped. The callback runs inside this call, so
    // by the time it returns the controller has already reacted and may have added the next job.
    // It can be fired without `start`, for a request that failed before playback.
    void complete(std::size_t index, bool playedToEnd = true) { jobs.at(index).onComplete(playedToEnd); }
    QStringList texts() const
    {
        QStringList all;
        for (const Job &job : jobs) {
            all.append(job.text);
        }
        return all;
    }

    // Finished jobs stay in the list, so indices remain valid across a whole test. Tests that make
    // several controllers clear it, so that each reply's first job is again at index 0.
    std::vector<Job> jobs;
    QStringList prefetchTexts;
    bool prefetchGivesAudio = true;
    // `prepare` calls `stop` too, so a freshly made controller already accounts for one.
    int stops = 0;
    int pauses = 0;
    int resumes = 0;
};

// A sentence-rich text of at least `chars` characters.
QString sentences(const QString &word, int chars)
{
    QString text;
    // Only whole sentences are added, so the result can run past `chars` and ends in a space. With
    // "alpha" a sentence has 17 characters: for 3100 it takes 183 of them, 3111 characters in all.
    while (text.size() < chars) {
        text += word + QStringLiteral(" is a word. ");
    }
    return text;
}

// Sets up a signed-in student, a session and one empty assistant message, and makes controllers
// that write into that message. Tests drive three things by hand: the text coming in, the speech
// callbacks through `speech`, and time through `clock`. They then compare the display, the stored
// row and the log.
class SpokenReply : public SpeechFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first: the sign-in, the session and the message below need what
        // it opens.
        SpeechFixture::SetUp();
        signIn(5, QStringLiteral("student"));
        placed = addSession(5, 9);
        // The row starts empty, so whatever `stored` returns later was put there by the controller
        // or by the test itself.
        messageId = db->chatMessages().insert(
            {.sessionId = placed.sessionId, .role = QStringLiteral("assistant"), .content = QString()});
        llmLog = std::make_shared<LlmLogRepository>(settings);
    }

    // The delay is how long the first chunk is held back, the lead how much of the clip's time is
    // revealed ahead. The lead defaults to 0, so that the shown words follow the clock from the
    // first token on.
    std::unique_ptr<SpokenReplyController> makeController(qint64 initialDelayMs, qint64 textLeadMs = 0)
    {
        // The current row is loaded only for its id, which the update below needs to find it. The
        // settings are written before the controller is made, since `startReply` already prepares
        // it for a turn.
        const AppSetting row = settings->load();
        db->appSettings().update({.baseUrl = QStringLiteral("https://api.openai.com/v1"),
                                  .model = QStringLiteral("gpt-test"),
                                  .ttsInitialDelayMs = initialDelayMs,
                                  .ttsTextLeadMs = textLeadMs},
                                 db->appSettings().col.id == row.id);
        return startReply(speech);
    }

    // A controller speaking through `live`, enabled and ready for a reply
    // into the message.
    std::unique_ptr<SpokenReplyController> startReply(std::shared_ptr<LiveSpeech> live)
    {
        // The database is passed with a deleter that does nothing: the fixture keeps owning it,
        // and the settings callback reaches back into the fixture as well. A controller must
        // therefore be gone before the fixture is torn down.
        auto controller = std::make_unique<SpokenReplyController>(
            SpokenReplyScope{.sessionId = placed.sessionId,
                             .courseVersionId = placed.courseVersionId,
                             .kpKey = QStringLiteral("1"),
                             .teacherId = 9},
            SpokenReplyServices{.speech = std::move(live),
                                .database = std::shared_ptr<AppDatabase>(db.get(), [](AppDatabase *) {}),
                                .llmLog = llmLog,
                                .settings = [this] { return std::optional<AppSetting>(settings->load()); },
                                .timers = speechTimersOf(clock)});
        // The order is that of a real turn: enabled first, then prepared for the action, then told
        // which message row the reply goes into. Chunks are handed over only after this.
        controller->setEnabled(true);
        controller->prepare(QStringLiteral("learn"));
        controller->handleAssistantMessageCreated(messageId);
        return controller;
    }

    // Reads the row afresh on each call, so it shows what was really written and not what the
    // controller has on display. The message must exist, as the result is dereferenced unchecked.
    QString stored() { return db->chatMessages().selectFirst(db->chatMessages().col.id == messageId)->content; }
    QList<LlmLogEntry> commits()
    {
        QList<LlmLogEntry> found;
        // The log holds entries of other kinds too, such as the marker of `settleLog`, so only
        // those with the status of a final commit are kept.
        for (const LlmLogEntry &entry : run(llmLog->loadEntries())) {
            if (entry.status == u"ui_commit") {
                found.append(entry);
            }
        }
        return found;
    }
    // Lets the log's queued appends finish.
    void settleLog() { run(llmLog->appendEntry(markerEntry())); }

    ManualPageTimers clock;
    std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
    std::shared_ptr<LlmLogRepository> llmLog;
    PlacedSession placed{};
    qint64 messageId = 0;
};

TEST_F(SpokenReply, TheGateSpeaksTheFirstCutChunkAtOnceOrWaitsForTheEndOfTheReply)
{
    // Long enough for the chunker to cut a piece while the reply still streams. Short texts
    // elsewhere in these tests are spoken only after `flushTts`.
    const QString longText = sentences(QStringLiteral("alpha"), 3100);
    {
        auto reply = makeController(0);
        reply->handleChunk(longText);
        ASSERT_EQ(speech->jobs.size(), 1u) << "a delay of 0 speaks the first chunk the chunker cuts";
        EXPECT_TRUE(reply->isBusy());
        EXPECT_TRUE(reply->isPreparing());
        speech->start(0);
        EXPECT_FALSE(reply->isPreparing());
        EXPECT_TRUE(reply->isPlaying());
    }
    // The first controller has gone with its scope, but its job is still in the shared fake and
    // would make the emptiness check below fail.
    speech->jobs.clear();
    {
        auto reply = makeController(60000);
        // Ten seconds pass and ten long texts arrive, some 31,000 characters. Neither the amount
        // of text nor the time so far may open a gate set to 60 seconds.
        for (int second = 0; second < 10; ++second) {
            reply->handleChunk(longText);
            clock.advance(milliseconds(1000));
        }
        EXPECT_TRUE(speech->jobs.empty()) << "the gate holds for 60 s";
        EXPECT_TRUE(reply->isPreparing());
        reply->flushTts();
        EXPECT_FALSE(speech->jobs.empty()) << "the end of the reply opens the gate";
    }
}

// The words after a reply's last sentence end go with the piece before them
// when one request carries both, not as a request of their own.
TEST_F(SpokenReply, TheLastWordsOfAReplyJoinThePieceBeforeThemWhenBothFitOneRequest)
{
    // No full stop at the end, so a split by sentences alone would leave these words over as a
    // piece of their own.
    const QString lastWords = QStringLiteral("That is all for now");
    struct Case {
        const char *name;
        qint64 initialDelayMs;
        int sentenceChars;
    };
    // Held until the reply ended, or spoken from the first cut while it streamed.
    const std::vector<Case> cases = {
        {"a long reply held to its end", 60000, 9000},
        {"a short reply held to its end", 60000, 1200},
        {"a long reply spoken as it streams", 0, 9000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        speech->jobs.clear();
        speech->prefetchTexts.clear();
        auto reply = makeController(c.initialDelayMs);
        const QString body = sentences(QStringLiteral("alpha"), c.sentenceChars);
        // The text arrives in two halves, wherever the middle falls, so in the streaming case the
        // first half can be cut and spoken before the last words are known.
        reply->handleChunk(body.left(body.size() / 2));
        reply->handleChunk(body.mid(body.size() / 2) + lastWords);
        reply->flushTts();
        // Each round plays one job, and its completion brings the next. The limit of 10 keeps a
        // reply that never commits from looping on, and the check inside catches one that is
        // neither committed nor has anything left to play.
        for (std::size_t played = 0; !reply->isCommitted() && played < 10; ++played) {
            ASSERT_LT(played, speech->jobs.size());
            speech->start(played);
            speech->complete(played);
        }
        ASSERT_TRUE(reply->isCommitted());
        const QStringList requested = speech->texts();
        ASSERT_FALSE(requested.isEmpty());
        for (const QString &text : requested) {
            EXPECT_LE(text.size(), TtsService::kMaxInputChars);
        }
        // The requests, joined by single spaces, must equal the cleaned text of the whole reply.
        // This catches a piece that is lost, spoken twice or out of order, wherever the cuts were
        // made.
        EXPECT_EQ(requested.join(QLatin1Char(' ')), TtsTextSanitizer().sanitizeForTts(body + lastWords));
        // The last request has to hold a full sentence in front of the last words, which shows
        // that they were joined to a piece and not merely sent last.
        EXPECT_TRUE(requested.last().endsWith(QStringLiteral("alpha is a word. ") + lastWords))
            << requested.last().right(60).toStdString();
        // The row keeps the reply as received; the cleaning applies to the spoken text only.
        EXPECT_EQ(stored(), body + lastWords);
    }
}

TEST_F(SpokenReply, OneFinalCommitAndOneLogEntryWithTheFieldsOfTheReply)
{
    auto reply = makeController(0);
    const QString text = QStringLiteral("Half of one is a half. A third is smaller.");
    // The cut after 10 characters falls inside a word, "Half of on" and "e is a half.", so the
    // pieces must be put together again without a gap. The text is too short to be cut early and
    // goes out as one job at the flush.
    reply->handleChunk(text.left(10));
    reply->handleChunk(text.mid(10));
    reply->flushTts();
    ASSERT_EQ(speech->texts(), QStringList{text});
    speech->start(0, milliseconds(1000));
    // The text has 19 tokens, 10 words and 9 spaces, so over 1000 ms one is due about every 53 ms.
    // After 80 ms the first word is out and most of the text is not.
    clock.advance(milliseconds(80));
    EXPECT_FALSE(stored().isEmpty()) << "the revealed words are written while the clip plays";
    EXPECT_TRUE(text.startsWith(stored()));
    EXPECT_FALSE(reply->isCommitted());
    // The clip ends long before its 1000 ms are over on the clock. The completion shows the rest
    // at once and commits, without waiting for the reveal to catch up.
    speech->complete(0);
    EXPECT_TRUE(reply->isCommitted());
    EXPECT_EQ(stored(), text);
    // The drain of the then empty queue and a late flush find the condition again.
    reply->flushTts();
    // Time for timers that are still running to fire, so that a second commit would be in the log
    // before the entries are counted.
    clock.advance(milliseconds(500));
    settleLog();
    const QList<LlmLogEntry> entries = commits();
    ASSERT_EQ(entries.size(), 1);
    const LlmLogEntry &entry = entries.front();
    EXPECT_EQ(entry.promptName, QStringLiteral("stream_display"));
    EXPECT_EQ(entry.mode, QStringLiteral("APP"));
    EXPECT_EQ(entry.action, QStringLiteral("learn"));
    EXPECT_EQ(entry.baseUrl, QStringLiteral("https://api.openai.com/v1"));
    EXPECT_EQ(entry.model, QStringLiteral("gpt-test"));
    EXPECT_EQ(entry.courseVersionId, placed.courseVersionId);
    EXPECT_EQ(entry.sessionId, placed.sessionId);
    EXPECT_EQ(entry.teacherId, 9);
    EXPECT_EQ(entry.kpKey, QStringLiteral("1"));
    EXPECT_EQ(entry.uiCommitOk, true);
    EXPECT_EQ(entry.responseChars, text.size());
}

TEST_F(SpokenReply, StoppingShowsEverythingReceivedAndACancelledTurnCommitsNothing)
{
    auto reply = makeController(0, 0);
    const QString first = sentences(QStringLiteral("one"), 3100);
    reply->handleChunk(first);
    ASSERT_EQ(speech->jobs.size(), 1u);
    // A clip of ten seconds, so that after 200 ms nearly all of the text is still hidden when the
    // stop comes.
    speech->start(0, milliseconds(10000));
    clock.advance(milliseconds(200));
    EXPECT_LT(reply->displayText().size(), first.size());
    // Received but never cut into a chunk. The stop has to show this waiting text as well as the
    // rest of the chunk being played.
    reply->handleChunk(QStringLiteral("Later text."));
    reply->stop();
    EXPECT_TRUE(reply->isStopped());
    EXPECT_EQ(speech->stops, 2) << "once by prepare, once by stop";
    // The row is written on a timer, so the clock has to move a little before the stored text is
    // compared.
    clock.advance(milliseconds(80));
    EXPECT_EQ(stored(), first + QStringLiteral("Later text."));
    // Text after the stop shows as it arrives.
    reply->handleChunk(QStringLiteral(" More."));
    clock.advance(milliseconds(80));
    EXPECT_EQ(stored(), first + QStringLiteral("Later text. More."));
    // The stopped chunk still reports; a cancelled turn never reaches flushTts.
    speech->complete(0, false);
    EXPECT_FALSE(reply->isCommitted());
    settleLog();
    EXPECT_TRUE(commits().isEmpty());
    // A late completion of that chunk in the next turn changes nothing there.
    reply->prepare(QStringLiteral("learn"));
    reply->handleAssistantMessageCreated(messageId);
    reply->handleChunk(QStringLiteral("Next reply."));
    reply->flushTts();
    ASSERT_EQ(speech->jobs.size(), 2u);
    // Fires the old job's callback once more. If it were taken for the current chunk, the new
    // reply would end before its own clip had played.
    speech->complete(0, false);
    EXPECT_TRUE(reply->isBusy()) << "the earlier turn's chunk is ignored";
}

TEST_F(SpokenReply, FailedChunksStillRevealAndFetchesThatBringNothingAreQueuedAgain)
{
    auto reply = makeController(0);
    const QString a = sentences(QStringLiteral("apple"), 3100);
    const QString b = sentences(QStringLiteral("berry"), 400);
    // Only this text is cut and requested at once. The shorter one that follows stays in the
    // buffer until the first clip is half played.
    reply->handleChunk(a);
    ASSERT_EQ(speech->jobs.size(), 1u);
    reply->handleChunk(b);
    speech->start(0, milliseconds(2000));
    // Switched off before the clock reaches the halfway point, so the fetch that is made there
    // comes back empty.
    speech->prefetchGivesAudio = false;
    clock.advance(milliseconds(1000)); // half of the clip: the rest is fetched ahead
    ASSERT_EQ(speech->prefetchTexts.size(), 1);
    // The chunk being played and the one just cut for fetching both count; a chunk leaves the
    // count only when it is done with.
    EXPECT_EQ(reply->pendingChunkCount(), 2);
    reply->flushTts();
    speech->complete(0, false); // the request of the first chunk failed
    EXPECT_EQ(reply->displayText(), a) << "the failed chunk's text is shown whole";
    ASSERT_EQ(speech->jobs.size(), 2u) << "the chunk whose fetch brought nothing is spoken the ordinary way";
    EXPECT_FALSE(speech->jobs[1].prefetched);
    // The same text as in the failed fetch: falling back to an ordinary request must not cut the
    // chunk anew or lose part of it.
    EXPECT_EQ(speech->jobs[1].text, speech->prefetchTexts[0]);
    speech->start(1);
    speech->complete(1, false);
    EXPECT_TRUE(reply->isCommitted());
    EXPECT_EQ(stored(), a + b);
}

TEST_F(SpokenReply, AChunkFetchedAheadPlaysBeforeLaterTextAndABlankChunkShowsAtOnce)
{
    auto reply = makeController(0);
    const QString a = sentences(QStringLiteral("apple"), 3100);
    reply->handleChunk(a);
    ASSERT_EQ(speech->jobs.size(), 1u);
    reply->handleChunk(sentences(QStringLiteral("banana"), 200));
    speech->start(0, milliseconds(2000));
    clock.advance(milliseconds(1000));
    ASSERT_EQ(speech->prefetchTexts.size(), 1);
    // Enough new text for a chunk of its own arrives before the first ends.
    const QString later = sentences(QStringLiteral("cherry"), 5100);
    reply->handleChunk(later);
    speech->complete(0);
    ASSERT_GE(speech->jobs.size(), 2u);
    EXPECT_TRUE(speech->jobs[1].prefetched) << "the chunk fetched ahead comes first";
    EXPECT_EQ(speech->jobs.size(), 2u) << "later text waits for it";
    // Started without a length: the completion alone moves the reply on to the later text.
    speech->start(1, std::nullopt);
    speech->complete(1);
    ASSERT_EQ(speech->jobs.size(), 3u);
    // Only the beginning is compared, since where the chunker ends this piece does not matter
    // here.
    EXPECT_TRUE(later.startsWith(speech->jobs[2].text.left(10)));

    // A chunk with nothing to say.
    auto blank = makeController(0);
    // Cleared after the new controller is made, so a job of the earlier reply cannot be taken for
    // one of this reply.
    speech->jobs.clear();
    // Cleaning leaves nothing of this text to speak. No clip will ever report back for it, so the
    // chunk has to be shown and the reply committed without one.
    blank->handleChunk(QStringLiteral("---"));
    blank->flushTts();
    EXPECT_TRUE(speech->jobs.empty());
    EXPECT_EQ(blank->displayText(), QStringLiteral("---"));
    EXPECT_TRUE(blank->isCommitted());
}

TEST_F(SpokenReply, TheNextPieceIsFetchedWhileTheOneBeforePlaysWhetherOrNotThePlayerKnowsItsLength)
{
    // A reply spoken only once it has ended: every piece is cut before the
    // first one plays, and each is fetched as soon as the one before starts.
    {
        auto reply = makeController(60000);
        QString text;
        // Numbered sentences make every piece different, which lets the check at the end of this
        // block tell a new fetch from a repeated one.
        for (int i = 1; text.size() < 16606; ++i) {
            text += QStringLiteral("Sentence %1 says a little more. ").arg(i);
        }
        reply->handleChunk(text);
        reply->flushTts();
        ASSERT_EQ(speech->jobs.size(), 1u);
        ASSERT_GE(reply->pendingChunkCount(), 4);
        // The clock does not move in this block. The fetches happen on the start callback itself,
        // so neither a missing length nor a very long one can delay them.
        speech->start(0, std::nullopt);
        ASSERT_EQ(speech->prefetchTexts.size(), 1) << "fetched at the start of the first clip, not after it";
        speech->complete(0);
        ASSERT_EQ(speech->jobs.size(), 2u);
        EXPECT_TRUE(speech->jobs[1].prefetched);
        // Half of this clip would be 30 seconds away. With the remaining pieces already cut there
        // is no text to wait for, so the halfway rule does not apply.
        speech->start(1, milliseconds(60000));
        EXPECT_EQ(speech->prefetchTexts.size(), 2) << "a long clip does not hold the next piece back";
        EXPECT_NE(speech->prefetchTexts[0], speech->prefetchTexts[1]);
    }
    speech->jobs.clear();
    speech->prefetchTexts.clear();
    // Text still streaming in waits for half of the clip, estimated from its
    // words when the player gives no length.
    {
        auto reply = makeController(0);
        reply->handleChunk(sentences(QStringLiteral("apple"), 3100));
        ASSERT_EQ(speech->jobs.size(), 1u);
        reply->handleChunk(sentences(QStringLiteral("berry"), 400));
        speech->start(0, std::nullopt);
        EXPECT_TRUE(speech->prefetchTexts.isEmpty()) << "nothing is cut yet";
        // With no length from the player, the revealer's estimate from the words is what the
        // halfway point is measured against.
        const qint64 estimate = reply->revealer().durationMs();
        ASSERT_GT(estimate, 0);
        // Stops just short of the middle and then steps over it: for an estimate of 1000 ms the
        // checks are made at 499 and at 501 ms. The test thus holds whatever the estimate is, odd
        // values included.
        clock.advance(milliseconds(estimate / 2 - 1));
        EXPECT_TRUE(speech->prefetchTexts.isEmpty());
        clock.advance(milliseconds(2));
        ASSERT_EQ(speech->prefetchTexts.size(), 1);
        EXPECT_TRUE(speech->prefetchTexts[0].contains(QStringLiteral("berry")));
    }
}

// What ends a reply before its final commit.
struct ReplyEnd {
    const char *name;
    // Takes the owning pointer by reference, because some of the ends destroy the controller.
    // After the call the pointer may be null, so the tests go on with the row, not with the reply.
    std::function<void(std::unique_ptr<SpokenReplyController> &)> end;
};

std::vector<ReplyEnd> replyEnds()
{
    // The ends differ in what is left to finish the row: in the second and third the controller
    // lives on, in the other two it must have written everything by the time it is destroyed.
    return {
        {"the controller goes with its page", [](auto &reply) { reply.reset(); }},
        {"the next turn starts", [](auto &reply) { reply->prepare(QStringLiteral("review")); }},
        {"the reply is left", [](auto &reply) { reply->leave(); }},
        {"stopped, then gone before the next flush",
         [](auto &reply) {
             reply->stop();
             reply.reset();
         }},
    };
}

TEST_F(SpokenReply, WhateverEndsTheReplyLeavesTheWholeReplyInItsRowOnce)
{
    const QString text = QStringLiteral("One two three four five six seven eight nine ten eleven twelve.");
    for (const ReplyEnd &c : replyEnds()) {
        // The engine stores the whole reply before its result arrives.
        db->updateChatMessageContent(messageId, text);
        auto reply = makeController(0, 0);
        speech->jobs.clear();
        reply->handleChunk(text);
        reply->flushTts();
        reply->flushDisplay();
        ASSERT_EQ(speech->jobs.size(), 1u) << c.name;
        speech->start(0, milliseconds(3000));
        // 12 words and 11 spaces over 3000 ms: after 500 ms about 3.8 of the 23 tokens are due, so
        // the row holds only the beginning.
        clock.advance(milliseconds(500));
        ASSERT_LT(stored().size(), text.size()) << c.name << ": the row holds the words revealed so far";
        c.end(reply);
        // The clock goes on after the end, so a timer left over from the reply would fire now and
        // show up as a shortened row.
        clock.advance(milliseconds(500));
        EXPECT_EQ(stored(), text) << c.name;
    }
}

// Until a chunk plays the screen has written nothing of the reply, and the
// engine writes nothing of it while it streams.
TEST_F(SpokenReply, AReplyEndedBeforeItsSpeechStartsLeavesEverythingReceivedInItsRow)
{
    const QString first = QStringLiteral("One two three four five six ");
    const QString rest = QStringLiteral("seven eight nine ten eleven twelve.");
    struct State {
        const char *name;
        qint64 initialDelayMs;
        // Decides whether the second half arrives and the reply is flushed. If not, only the first
        // half was received, and only that may be expected in the row.
        bool streamEnded;
    };
    const std::vector<State> states = {
        {"its text still arriving, behind the initial delay", 60000, false},
        {"its text still arriving, too short to cut", 0, false},
        {"its speech asked for and not started", 0, true},
    };
    for (const State &state : states) {
        // Each of the three states is combined with each of the four ends, so the row has to be
        // emptied again for every combination.
        for (const ReplyEnd &c : replyEnds()) {
            SCOPED_TRACE(std::string(state.name) + ", " + c.name);
            db->updateChatMessageContent(messageId, QString());
            auto reply = makeController(state.initialDelayMs, 0);
            speech->jobs.clear();
            reply->handleChunk(first);
            if (state.streamEnded) {
                reply->handleChunk(rest);
                reply->flushTts();
                reply->flushDisplay();
                ASSERT_EQ(speech->jobs.size(), 1u);
            } else {
                EXPECT_TRUE(speech->jobs.empty());
            }
            // Time alone must reveal nothing: half a second is below the 60 second delay, and in
            // the other two states there is no clip playing that the words could follow.
            clock.advance(milliseconds(500));
            EXPECT_TRUE(reply->isPreparing());
            ASSERT_EQ(stored(), QString()) << "nothing revealed, nothing written";
            c.end(reply);
            clock.advance(milliseconds(500));
            EXPECT_EQ(stored(), state.streamEnded ? first + rest : first);
        }
    }
}

// A reply that fails its checks is asked for again; the engine says its text
// is replaced and sends the new reply whole, then stores that reply itself.
TEST_F(SpokenReply, AReplyAskedForAgainLeavesOnlyTheNewReplyInItsRowHoweverItEnds)
{
    // Long enough to be cut and spoken while it still streams, so that the replacement comes when
    // part of the draft is already shown and stored.
    const QString draft = sentences(QStringLiteral("draft"), 3100);
    const QString answer = QStringLiteral("One two three four five six seven eight nine ten eleven twelve.");
    std::vector<ReplyEnd> ends = replyEnds();
    // Completes job 1, the clip of the new reply; job 0 is the draft's. This is the one end in
    // which the reply is spoken through and so reaches its final commit.
    ends.insert(ends.begin(), {"spoken to its end", [this](auto &) { speech->complete(1); }});
    for (const ReplyEnd &c : ends) {
        SCOPED_TRACE(c.name);
        db->updateChatMessageContent(messageId, QString());
        auto reply = makeController(0, 0);
        speech->jobs.clear();
        // Set back after the controller is made, because preparing it has already called `stop`
        // once.
        speech->stops = 0;
        reply->handleChunk(draft);
        ASSERT_EQ(speech->jobs.size(), 1u);
        speech->start(0, milliseconds(3000));
        clock.advance(milliseconds(500));
        ASSERT_TRUE(draft.startsWith(stored())) << "the row holds the draft's words revealed so far";
        ASSERT_FALSE(stored().isEmpty());

        reply->handleTextReplaced();
        EXPECT_EQ(speech->stops, 1) << "the rest of the draft is not spoken";
        reply->handleChunk(answer);
        // Stands in for the engine storing the new reply. The reveal shortens the row again
        // afterwards, so the full text at the end has to come from the controller.
        db->updateChatMessageContent(messageId, answer);
        reply->flushTts();
        reply->flushDisplay();
        // Comes after the new reply was flushed, the worst moment for a mix-up: taken for the new
        // clip it would show the answer whole and commit it.
        speech->complete(0, false); // the stopped clip of the draft reports late
        ASSERT_EQ(speech->jobs.size(), 2u);
        EXPECT_EQ(speech->jobs[1].text, answer);
        speech->start(1, milliseconds(3000));
        clock.advance(milliseconds(500));
        EXPECT_TRUE(answer.startsWith(reply->displayText()));
        ASSERT_LT(stored().size(), answer.size()) << "the row holds the new reply's words revealed so far";

        c.end(reply);
        clock.advance(milliseconds(500));
        EXPECT_EQ(stored(), answer);
        // Compared as text, since comparing two `const char *` would compare addresses. The name
        // also guards the pointer: two of the other ends have reset it.
        if (std::string_view(c.name) == "spoken to its end") {
            EXPECT_TRUE(reply->isCommitted());
            EXPECT_EQ(reply->displayText(), answer);
        }
    }
    settleLog();
    const QList<LlmLogEntry> entries = commits();
    ASSERT_EQ(entries.size(), 1) << "the reply spoken to its end";
    // The count covers the answer alone; the 3100 and more characters of the draft are not part of
    // it.
    EXPECT_EQ(entries.front().responseChars, answer.size());
}

TEST_F(SpokenReply, FencedCodeIsShownInItsPlaceAndNeverSpoken)
{
    auto reply = makeController(0, 0);
    const QString a = sentences(QStringLiteral("apple"), 3100);
    // The code contains "1. 2", which looks like the end of a sentence, so a chunker that ignored
    // the fence could cut inside it.
    const QString code = QStringLiteral("```python\nprint(1. 2)\n```");
    const QString b = QStringLiteral("\n") + sentences(QStringLiteral("berry"), 300);
    reply->handleChunk(a + code + b);
    // Flushed before the first clip starts, so the text after the code is already waiting and
    // follows as the second job.
    reply->flushTts();
    ASSERT_EQ(speech->jobs.size(), 1u);
    speech->start(0);
    speech->complete(0);
    // The code has no clip of its own to wait for. It appears together with the end of the text
    // before it, so the reader has it before the words that follow are spoken.
    EXPECT_EQ(reply->displayText(), a + code) << "the reveal reaches the code when the words before it are spoken";
    clock.advance(milliseconds(80));
    EXPECT_EQ(stored(), a + code);
    ASSERT_EQ(speech->jobs.size(), 2u);
    speech->start(1);
    speech->complete(1);
    EXPECT_TRUE(reply->isCommitted());
    EXPECT_EQ(stored(), a + code + b);
    for (const QString &spoken : speech->texts()) {
        EXPECT_FALSE(spoken.contains(QStringLiteral("print"))) << spoken.left(40).toStdString();
    }
}

TEST_F(SpokenReply, AFailedChunkEndsThePreparingAndIsReportedOnce)
{
    auto reply = makeController(0, 0);
    int failures = 0;
    QObject::connect(reply.get(), &SpokenReplyController::speechFailed, [&failures] { ++failures; });
    const QString a = sentences(QStringLiteral("apple"), 3100);
    const QString b = QStringLiteral("Berries are small.");
    // Both texts arrive in one call, but only the long one is cut; the short one needs the flush
    // to become a chunk.
    reply->handleChunk(a + b);
    ASSERT_TRUE(reply->isPreparing());
    reply->flushTts();
    speech->complete(0, false); // the request failed: playback never started
    EXPECT_FALSE(reply->isPreparing());
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(reply->displayText(), a);
    ASSERT_EQ(speech->jobs.size(), 2u) << "the next chunk is still tried";
    // A second failure in the same reply: its text is still shown and the reply still commits, but
    // the signal is not sent again.
    speech->complete(1, false);
    EXPECT_EQ(failures, 1) << "once per reply";
    EXPECT_TRUE(reply->isCommitted());
    EXPECT_EQ(stored(), a + b);
}

TEST_F(SpokenReply, PauseHaltsTheRevealAndResumeGoesOn)
{
    auto reply = makeController(0, 0);
    reply->handleChunk(QStringLiteral("one two three four five six seven eight nine ten."));
    reply->flushTts();
    speech->start(0, milliseconds(1000));
    // 19 tokens over 1000 ms: at 400 ms 7.6 are due, so the reveal is well under way and far from
    // done.
    clock.advance(milliseconds(400));
    const qsizetype before = reply->displayText().size();
    EXPECT_TRUE(reply->canPause());
    reply->pause();
    EXPECT_TRUE(reply->isPaused());
    EXPECT_EQ(speech->pauses, 1);
    // Five times the length of the clip, so any reveal that kept running would have reached the
    // end.
    clock.advance(milliseconds(5000));
    EXPECT_EQ(reply->displayText().size(), before);
    reply->resume();
    EXPECT_EQ(speech->resumes, 1);
    // Together with the 400 ms before the pause this makes exactly the 1000 ms of the clip. No
    // completion is fired, so the text is finished by the resumed reveal alone.
    clock.advance(milliseconds(600));
    EXPECT_EQ(reply->displayText(), QStringLiteral("one two three four five six seven eight nine ten."));
}

// --- Over the real speech service ------------------------------------------------

// The reply spoken by the real speech service against the fake provider's
// speech endpoint, with held clips the test ends and the controller's timers
// on a hand-driven clock. The service's own waits are long and the bounds
// generous: what these tests judge is the order of things, and a loaded
// machine may take seconds over a clip's start.
class SpokenReplyOverTheService : public SpokenReply {
protected:
    void SetUp() override
    {
        // The base makes the session, the message and the log. The settings it leaves are replaced
        // below by ones that point to the fake provider.
        SpokenReply::SetUp();
        const QString baseUrl = provider.baseUrl(QStringLiteral("/v1"));
        audioDir = QDir(testRoot()).filePath(QStringLiteral("replies"));
        const AppSetting row = settings->load();
        db->appSettings().update({.baseUrl = baseUrl,
                                  .providerId = std::optional<QString>(QStringLiteral("openai")),
                                  .model = QStringLiteral("gpt-test"),
                                  .ttsModel = std::optional<QString>(QStringLiteral("tts-1")),
                                  .ttsInitialDelayMs = 0,
                                  .ttsTextLeadMs = 0,
                                  .ttsAudioPath = std::optional<QString>(audioDir)},
                                 db->appSettings().col.id == row.id);
        // The key is stored under the same base URL as in the settings, since keys are kept per
        // URL.
        storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral("key"));
        // Held clips stay playing until the test calls `finish`, so the test decides when one
        // piece ends and the next may begin.
        audio.setDefaultScript({.playback = FakePlayback::Hold});
        tts = std::make_shared<TtsService>(storage.service, settings, log,
                                           TtsService::Options{.playerFactory = audio.factory(),
                                                               .timings = {.requestTimeout = milliseconds(120000),
                                                                           .loadTimeout = milliseconds(120000),
                                                                           .startWatchdog = milliseconds(120000),
                                                                           .replayStartTimeout = milliseconds(120000)}});
        reply = startReply(liveSpeechOf(tts));
    }
    void TearDown() override
    {
        // The reply goes first, as it speaks through the service and writes to the database, then
        // the service, and the base fixture with the database last.
        reply.reset();
        tts.reset();
        SpokenReply::TearDown();
    }

    // Clips the live player has been asked to play.
    int plays() const { return int(audio.calls().count(QStringLiteral("0 play"))); }
    // Waits on the service; the bound only ends a broken run.
    static bool eventually(const std::function<bool()> &done) { return waitUntil(done, 120000); }
    // Waits until the n-th clip has started.
    bool playing(int n) { return eventually([&] { return plays() == n && reply->isPlaying(); }); }
    // The first word of each text sent to the speech endpoint.
    QStringList requestedWords() const
    {
        QStringList words;
        for (const FakeHttpRequest &request : provider.requests()) {
            // The first word is enough to tell the pieces apart, as each text in the test using it
            // is built from a different word.
            const QString input = json::toQString(parseJson(QByteArray::fromStdString(request.body))["input"]);
            words.append(input.section(QLatin1Char(' '), 0, 0));
        }
        return words;
    }

    FakeLlmProvider provider;
    OpenedSecureStorage storage = makeOpenedSecureStorage();
    FakeAudioBackend audio;
    std::shared_ptr<TtsService> tts;
    std::unique_ptr<SpokenReplyController> reply;
    QString audioDir;
};

TEST_F(SpokenReplyOverTheService, ALongReplyIsFetchedSavedPlayedAndRevealedInReplyOrder)
{
    // Uneven answers: slow, quick, slowest, quick, quick.
    const std::vector<int> delays = {250, 10, 400, 5, 5};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        provider.enqueueFor("/v1/audio/speech",
                            FakeHttpResponse::text(200, "clip-" + std::to_string(i + 1), "audio/mpeg")
                                .withHeaderDelay(milliseconds(delays[i])));
    }
    // The lengths decide the requests: the first is cut at once, the second waits until it is
    // fetched ahead, the third is over the limit and is split in two, and the last joins while
    // clips are pending. That makes five.
    const QString a = sentences(QStringLiteral("alpha"), 3100);
    const QString b = sentences(QStringLiteral("bravo"), 1000);
    const QString c = sentences(QStringLiteral("charlie"), 5200);
    const QString d = sentences(QStringLiteral("delta"), 800);
    const QString full = a + b + c + d;
    QStringList shown;

    reply->handleChunk(a);
    ASSERT_TRUE(playing(1));
    reply->handleChunk(b);
    clock.advance(milliseconds(750)); // half of the clip: the next chunk is fetched ahead
    reply->handleChunk(c); // a chunk of its own, cut when the first ends, too long for one request
    audio.player(0)->finish();
    ASSERT_TRUE(playing(2));
    // Taken as each clip starts, when the text of the pieces before it should be out and that of
    // later ones should not.
    shown.append(reply->displayText());
    reply->handleChunk(d);
    clock.advance(milliseconds(750)); // the next chunk is fetched ahead while one waits in the queue
    reply->flushTts();
    audio.player(0)->finish();
    ASSERT_TRUE(playing(3));
    shown.append(reply->displayText());
    audio.player(0)->finish();
    ASSERT_TRUE(playing(4));
    shown.append(reply->displayText());
    audio.player(0)->finish();
    ASSERT_TRUE(playing(5));
    shown.append(reply->displayText());
    audio.player(0)->finish();
    ASSERT_TRUE(eventually([&] { return reply->isCommitted(); }));

    EXPECT_EQ(requestedWords(), (QStringList{QStringLiteral("alpha"), QStringLiteral("bravo"), QStringLiteral("charlie"),
                                             QStringLiteral("charlie"), QStringLiteral("delta")}));
    for (const QString &text : shown) {
        // Being a beginning of the full reply is the test for order: text shown too early or
        // skipped would break it at any point.
        EXPECT_TRUE(full.startsWith(text)) << "revealed out of order: ..." << text.right(60).toStdString();
    }
    QFile saved(TtsService::buildMessageAudioPath(audioDir, messageId));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("clip-1clip-2clip-3clip-4clip-5")) << "appended as requested, in reply order";
    EXPECT_EQ(stored(), full);
}

TEST_F(SpokenReplyOverTheService, SpeechTooLongForOneRequestGoesAsSeveralSpokenSavedAndRevealedInOrder)
{
    // The speech endpoint refuses input over its limit, as the real one does.
    auto answered = std::make_shared<std::atomic<int>>(0);
    provider.setResponder([answered](const FakeHttpRequest &request) -> std::optional<FakeHttpResponse> {
        const QString input = json::toQString(request.json()["input"]);
        // Counted in code points and not in the UTF-16 units of `QString::size`, so a character
        // outside the basic plane counts once.
        if (input.toUcs4().size() > 4096) {
            return FakeHttpResponse::json(400, {{"error", {{"message", "string_above_max_length"}}}});
        }
        return FakeHttpResponse::text(200, "clip-" + std::to_string(++*answered), "audio/mpeg");
    });
    // Clips now end by themselves, so the reply runs through without the test stepping it.
    audio.setDefaultScript({.playback = FakePlayback::Complete});
    int failures = 0;
    QObject::connect(reply.get(), &SpokenReplyController::speechFailed, [&failures] { ++failures; });
    QString full;
    for (int i = 1; full.size() < 16000; ++i) {
        full += QStringLiteral("Sentence %1 says a little more. ").arg(i);
    }
    QStringList shown;
    // Records the display at every change, not only at clip starts, so even a brief wrong order
    // would be caught.
    QObject::connect(reply.get(), &SpokenReplyController::changed, [&] { shown.append(reply->displayText()); });

    // The reply arrives in pieces of 700 characters, as from a stream, with cuts in the middle of
    // words and sentences. The last piece is simply shorter.
    for (qsizetype at = 0; at < full.size(); at += 700) {
        reply->handleChunk(full.mid(at, 700));
    }
    reply->flushTts();
    ASSERT_TRUE(eventually([&] { return reply->isCommitted(); }));

    EXPECT_EQ(failures, 0);
    QStringList inputs;
    for (const FakeHttpRequest &request : provider.requests()) {
        inputs.append(json::toQString(request.json()["input"]));
    }
    EXPECT_GE(inputs.size(), 4) << "16,000 characters take four requests at least";
    EXPECT_EQ(inputs.join(QLatin1Char(' ')), TtsTextSanitizer().sanitizeForTts(full)) << "all of it, in reply order";
    QList<QByteArray> clips;
    // One clip is expected for every request, so this also fails if a request was refused or its
    // clip was not played.
    for (int i = 1; i <= int(inputs.size()); ++i) {
        clips.append("clip-" + QByteArray::number(i));
    }
    EXPECT_EQ(audio.completedAudio(), clips) << "played in the order requested";
    QFile saved(TtsService::buildMessageAudioPath(audioDir, messageId));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), clips.join()) << "saved in the order requested";
    for (const QString &text : shown) {
        EXPECT_TRUE(full.startsWith(text)) << "revealed out of order: ..." << text.right(60).toStdString();
    }
    EXPECT_EQ(stored(), full);
}

} // namespace

} // namespace corvida::test
