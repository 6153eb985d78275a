#include "services/speech/tts_service.h"

#include "platform/standard_folders.h"
#include "services/device/secure_storage_service.h"
#include "speech_fixture.h"
#include "support/fake_audio_player.h"
#include "support/fake_llm_provider.h"
#include "support/protected_store_doubles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>

namespace corvida::test {

namespace {

using std::chrono::milliseconds;

// What one chunk's callbacks reported.
struct Outcome {
    std::optional<bool> completed;
    int starts = 0;
    std::optional<milliseconds> startDuration;
};

FakeHttpResponse audioAnswer(const std::string &bytes)
{
    return FakeHttpResponse::text(200, bytes, "audio/mpeg");
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Spins the event loop for a little while, for things that must not happen.
void settle(int millis = 100)
{
    QEventLoop loop;
    QTimer::singleShot(millis, &loop, &QEventLoop::quit);
    loop.exec();
}

class TtsService : public SpeechFixture {
protected:
    void SetUp() override
    {
        SpeechFixture::SetUp();
        audio.setDefaultScript({});
        useOpenAi(provider.baseUrl(QStringLiteral("/v1")));
    }

    void useOpenAi(const QString &baseUrl, const QString &provider = QStringLiteral("openai"))
    {
        configureSpeech(baseUrl, provider, QStringLiteral("tts-1"));
        storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral(" key-1 "));
    }

    corvida::TtsService &make(TtsServiceTimings timings = {.requestTimeout = milliseconds(5000),
                                                            .loadTimeout = milliseconds(2000),
                                                            .startWatchdog = milliseconds(2000),
                                                            .replayStartTimeout = milliseconds(2000)})
    {
        service = std::make_unique<corvida::TtsService>(
            storage.service, settings, log, corvida::TtsService::Options{audio.factory(), timings});
        return *service;
    }

    corvida::TtsService::Chunk chunk(const QString &text, const std::shared_ptr<Outcome> &outcome,
                                     std::optional<qint64> messageId = std::nullopt)
    {
        return {.text = text,
                .audioDir = audioDir(),
                .messageId = messageId,
                .onComplete = [outcome](bool ok) { outcome->completed = ok; },
                .onPlaybackStart =
                    [outcome](std::optional<milliseconds> duration) {
                        ++outcome->starts;
                        outcome->startDuration = duration;
                    },
                .sessionId = 0};
    }

    QString audioDir() const { return QDir(testRoot()).filePath(QStringLiteral("audio/replies")); }
    QString clipOf(qint64 messageId) const { return corvida::TtsService::buildMessageAudioPath(audioDir(), messageId); }

    FakeLlmProvider provider;
    FakeAudioBackend audio;
    OpenedSecureStorage storage = makeOpenedSecureStorage();
    std::unique_ptr<corvida::TtsService> service;
};

} // namespace

TEST_F(TtsService, ResolvesTheProviderAndSendsTheExactSpeechRequest)
{
    signIn(5, QStringLiteral("student"));
    const struct {
        const char *name;
        QString baseUrl;
        std::optional<QString> providerId;
        std::optional<QString> ttsModel;
        std::string path; // empty: no request at all
        std::string body;
    } cases[] = {
        {"unrelated provider", provider.baseUrl(QStringLiteral("/v1")), QStringLiteral("deepseek"),
         QStringLiteral("tts-1"), "", ""},
        {"no speech model", provider.baseUrl(QStringLiteral("/v1")), QStringLiteral("openai"), QStringLiteral(" "), "",
         ""},
        {"siliconflow by its URL", provider.baseUrl(QStringLiteral("/siliconflow/v1///")), QStringLiteral("deepseek"),
         QStringLiteral(" sf-tts "), "/siliconflow/v1/audio/speech",
         R"({"model":"sf-tts","input":"Hello there.","response_format":"mp3","voice":"FunAudioLLM/CosyVoice2-0.5B:alex","stream":false})"},
        {"openai", provider.baseUrl(QStringLiteral("/v1/")), QStringLiteral(" OpenAI "), QStringLiteral("tts-1"),
         "/v1/audio/speech", R"({"model":"tts-1","input":"Hello there.","response_format":"mp3","voice":"alloy"})"},
    };
    make();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t requestsBefore = provider.requestCount();
        const qsizetype rowsBefore = logRows().size();
        configureSpeech(c.baseUrl, c.providerId, c.ttsModel);
        QString keyed = c.baseUrl;
        while (keyed.endsWith(QLatin1Char('/'))) {
            keyed.chop(1);
        }
        storage.service->writeApiKeyForBaseUrl(keyed, QStringLiteral(" key-1 "));
        provider.enqueue(audioAnswer("mp3-bytes"));

        auto outcome = std::make_shared<Outcome>();
        service->enqueue(chunk(QStringLiteral("  Hello there.  "), outcome));
        ASSERT_TRUE(waitUntil([&] { return outcome->completed.has_value(); }));

        if (c.path.empty()) {
            EXPECT_EQ(outcome->completed, false);
            EXPECT_EQ(provider.requestCount(), requestsBefore);
            EXPECT_EQ(logRows().size(), rowsBefore);
            continue;
        }
        EXPECT_EQ(outcome->completed, true);
        ASSERT_EQ(provider.requestCount(), requestsBefore + 1);
        const FakeHttpRequest request = provider.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer key-1"));
        EXPECT_EQ(request.header("Content-Type"), std::optional<std::string>("application/json"));
        ASSERT_EQ(logRows().size(), rowsBefore + 1);
    }
}

TEST_F(TtsService, EachSpeechRequestWritesOneLogRow)
{
    signIn(5, QStringLiteral("student"));
    make({.requestTimeout = milliseconds(300)});
    const struct {
        const char *name;
        FakeHttpResponse answer;
        const char *event;
        QString message;
        std::optional<int> status;
    } cases[] = {
        {"refused", FakeHttpResponse::text(503, "busy").withHeader("x-siliconcloud-trace-id", " x9 "), "error",
         QStringLiteral("HTTP 503: busy trace_id=x9"), 503},
        {"answered", audioAnswer(std::string(2048, 'a')), "response", QStringLiteral("Received TTS audio bytes (2048)."),
         200},
        {"too slow", FakeHttpResponse::silence(), "error",
         QStringLiteral("TTS request failed: Request timed out after 0.3 seconds."), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        provider.enqueue(c.answer);
        const auto fetched = run(service->prefetchAudio(QStringLiteral(" Say it. "), std::nullopt, std::nullopt, 0));
        EXPECT_EQ(fetched.has_value(), c.status == 200);
        const Json row = logRows().back();
        EXPECT_EQ(row["event"], c.event);
        EXPECT_EQ(opened(row["message_enc"]), c.message);
        EXPECT_EQ(row["status_code"], c.status ? Json(*c.status) : Json(nullptr));
        EXPECT_EQ(opened(row["text_snippet_enc"]), QStringLiteral("Say it."));
        EXPECT_EQ(row["text_length"], 7);
        EXPECT_EQ(opened(row["model_enc"]), QStringLiteral("tts-1"));
        EXPECT_EQ(opened(row["voice_enc"]), QStringLiteral("alloy"));
        if (fetched) {
            QFile::remove(fetched->file);
        }
    }
}

TEST_F(TtsService, GoingAwayCancelsTheRequestsItHasOnTheirWay)
{
    make();
    provider.enqueue(FakeHttpResponse::silence());
    const int running = detachedTasksRunning();
    const auto outcome = std::make_shared<Outcome>();
    service->enqueue(chunk(QStringLiteral("Never answered."), outcome));
    ASSERT_TRUE(provider.waitForRequests(1));
    ASSERT_EQ(detachedTasksRunning(), running + 1);

    service.reset();
    // Well inside the request's own 5 s deadline.
    EXPECT_TRUE(waitUntil([&] { return detachedTasksRunning() == running; }, 1000));
    EXPECT_FALSE(outcome->completed); // a service that is gone calls nobody back
    provider.releaseSilent();
}

TEST_F(TtsService, ChunksPlayInQueueOrderAndClipsGrowInTheOrderRequestsFinish)
{
    make();
    provider.enqueue(audioAnswer("clip-1"));
    provider.enqueue(audioAnswer("clip-2"));
    QStringList order;
    for (const char *text : {"First.", "Second."}) {
        service->enqueue({.text = QLatin1String(text),
                          .audioDir = audioDir(),
                          .messageId = 7,
                          .onComplete = [&order, text](bool ok) { order.append(QLatin1String(text) + (ok ? "+" : "-")); },
                          .onPlaybackStart = {},
                          .sessionId = 0});
    }
    service->enqueue(chunk(QStringLiteral("   "), std::make_shared<Outcome>()));
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (QStringList{"First.+", "Second.+"}));
    EXPECT_EQ(audio.completedAudio(), (QList<QByteArray>{"clip-1", "clip-2"}));
    EXPECT_EQ(fileBytes(clipOf(7)), "clip-1clip-2");
    EXPECT_EQ(fileBytes(QDir(StandardFolders::documents()).filePath(QStringLiteral("tts_last.mp3"))), "clip-2");
    EXPECT_EQ(provider.requestCount(), 2u); // the blank chunk asks for nothing
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList(QDir::Files).isEmpty());

    // Prefetches run beside each other: the one answered first is appended first.
    provider.enqueue(audioAnswer("slow").withHeaderDelay(milliseconds(300)));
    provider.enqueue(audioAnswer("fast"));
    auto slow = service->prefetchAudio(QStringLiteral("Slow."), audioDir(), 8, 0);
    ASSERT_TRUE(provider.waitForRequests(3));
    auto fast = service->prefetchAudio(QStringLiteral("Fast."), audioDir(), 8, 0);
    const auto fastAudio = run(std::move(fast));
    const auto slowAudio = run(std::move(slow));
    ASSERT_TRUE(fastAudio && slowAudio);
    EXPECT_EQ(fileBytes(clipOf(8)), "fastslow");
    EXPECT_EQ(fastAudio->text, QStringLiteral("Fast."));
    EXPECT_EQ(fastAudio->textLength, 5);
    EXPECT_EQ(fileBytes(fastAudio->file), "fast");
}

TEST_F(TtsService, StopCutsThePlayingChunkDropsTheQueuedOnesAndLaterChunksStillPlay)
{
    make();
    audio.setScriptForAudio("clip-1", {.playback = FakePlayback::Hold});
    for (const char *bytes : {"clip-1", "clip-2", "clip-3", "clip-4"}) {
        provider.enqueue(audioAnswer(bytes));
    }
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 3; ++i) {
        outcomes.push_back(std::make_shared<Outcome>());
        service->enqueue(chunk(QStringLiteral("Chunk %1.").arg(i + 1), outcomes.back()));
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes[0]->starts == 1; }));
    service->stop();
    ASSERT_TRUE(waitUntil([&] { return outcomes[0]->completed.has_value(); }));
    EXPECT_EQ(outcomes[0]->completed, false);
    EXPECT_FALSE(audio.calls().contains(QStringLiteral("2 play"))); // no fallback after a stop

    auto later = std::make_shared<Outcome>();
    service->enqueue(chunk(QStringLiteral("After the stop."), later));
    ASSERT_TRUE(waitUntil([&] { return later->completed.has_value(); }));
    EXPECT_EQ(later->completed, true);
    settle();
    EXPECT_FALSE(outcomes[1]->completed || outcomes[2]->completed);
    EXPECT_EQ(provider.requestCount(), 2u);
    EXPECT_EQ(audio.completedAudio(), QList<QByteArray>{"clip-2"});
}

TEST_F(TtsService, MakesNoPlayerUntilTheFirstClipAndControlsBeforeItDoNothing)
{
    make();
    service->stop();
    service->pause();
    service->resume();
    service->pauseReplay();
    service->resumeReplay();
    service->stopReplay();
    EXPECT_EQ(audio.playerCount(), 0);

    provider.enqueue(audioAnswer("clip-1"));
    auto outcome = std::make_shared<Outcome>();
    service->enqueue(chunk(QStringLiteral("First."), outcome));
    ASSERT_TRUE(waitUntil([&] { return outcome->completed.has_value(); }));
    EXPECT_EQ(outcome->completed, true);
    // Live and replay players together, the live one first.
    EXPECT_EQ(audio.playerCount(), 2);
    EXPECT_TRUE(audio.calls().contains(QStringLiteral("0 play")));
    EXPECT_EQ(audio.completedAudio(), QList<QByteArray>{"clip-1"});
}

TEST_F(TtsService, AudioArrivingAfterStopIsAppendedToTheClipButNotPlayed)
{
    make();
    provider.enqueue(audioAnswer("late").withHeaderDelay(milliseconds(200)));
    provider.enqueue(audioAnswer("prefetched").withHeaderDelay(milliseconds(200)));
    auto outcome = std::make_shared<Outcome>();
    service->enqueue(chunk(QStringLiteral("In flight."), outcome, 3));
    ASSERT_TRUE(provider.waitForRequests(1)); // answers go by arrival
    auto prefetch = service->prefetchAudio(QStringLiteral("Next."), audioDir(), 4, 0);
    ASSERT_TRUE(provider.waitForRequests(2));
    service->stop();

    EXPECT_EQ(run(std::move(prefetch)), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return fileBytes(clipOf(3)) == "late"; }));
    settle();
    EXPECT_FALSE(outcome->completed.has_value());
    EXPECT_FALSE(QFileInfo::exists(clipOf(4)));
    EXPECT_FALSE(audio.calls().contains(QStringLiteral("0 setSource")));
}

TEST_F(TtsService, AFailedAttemptIsRetriedOnceOnAFallbackPlayer)
{
    const struct {
        const char *name;
        FakePlayback live;
        bool prefetched;
        int expectedStarts;
    } cases[] = {
        {"never starts", FakePlayback::NeverStart, false, 1},
        {"falls idle, queued", FakePlayback::StartThenIdle, false, 1},
        {"falls idle, prefetched", FakePlayback::StartThenIdle, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        audio = {};
        audio.setScriptForPlayer(0, {.playback = c.live});
        make({.startWatchdog = milliseconds(50)});
        provider.enqueue(audioAnswer("clip"));
        auto outcome = std::make_shared<Outcome>();
        if (c.prefetched) {
            const auto fetched = run(service->prefetchAudio(QStringLiteral("Again."), std::nullopt, std::nullopt, 0));
            ASSERT_TRUE(fetched);
            const bool played = run(service->playPrefetched(
                *fetched, [outcome](bool ok) { outcome->completed = ok; },
                [outcome](std::optional<milliseconds>) { ++outcome->starts; }));
            EXPECT_TRUE(played);
            EXPECT_FALSE(QFileInfo::exists(fetched->file));
        } else {
            service->enqueue(chunk(QStringLiteral("Again."), outcome));
        }
        ASSERT_TRUE(waitUntil([&] { return outcome->completed.has_value(); }));
        EXPECT_EQ(outcome->completed, true);
        EXPECT_EQ(outcome->starts, c.expectedStarts);
        EXPECT_EQ(audio.playerCount(), 3);
        EXPECT_EQ(audio.completedAudio(), QList<QByteArray>{"clip"});
        EXPECT_EQ(audio.player(0)->volume(), 1.0);
        if (c.live == FakePlayback::NeverStart) {
            EXPECT_TRUE(audio.calls().contains(QStringLiteral("0 stop"))); // the watchdog's
        }
    }
}

TEST_F(TtsService, APrefetchedChunkWhoseFileIsGoneCompletesFalseWithoutPlaying)
{
    make();
    provider.enqueue(audioAnswer("clip"));
    const auto fetched = run(service->prefetchAudio(QStringLiteral("Gone."), std::nullopt, std::nullopt, 0));
    ASSERT_TRUE(fetched);
    QFile::remove(fetched->file);
    auto outcome = std::make_shared<Outcome>();
    EXPECT_FALSE(run(service->playPrefetched(*fetched, [outcome](bool ok) { outcome->completed = ok; }, {})));
    EXPECT_EQ(outcome->completed, false);
    EXPECT_TRUE(audio.calls().isEmpty());
}

TEST_F(TtsService, ReplayPublishesItsStateUntilTheClipCompletes)
{
    make();
    QList<TtsPlaybackState> states;
    QObject::connect(service.get(), &corvida::TtsService::playbackStateChanged,
                     [&states](const TtsPlaybackState &state) { states.append(state); });

    // A missing clip: the state is cleared.
    run(service->playSavedAudio(9, clipOf(9)));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.back().messageId, std::nullopt);
    EXPECT_FALSE(states.back().playing);

    QDir().mkpath(audioDir());
    QFile clip(clipOf(9));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("saved");
    clip.close();
    states.clear();
    run(service->playSavedAudio(9, clipOf(9)));
    ASSERT_TRUE(waitUntil([&] { return audio.completedAudio().size() == 1; }));
    ASSERT_GE(states.size(), 3);
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const TtsPlaybackState &s) {
        return s.playing && s.messageId == 9 && s.position > milliseconds(20);
    }));
    const TtsPlaybackState beforeLast = states[states.size() - 2];
    EXPECT_FALSE(beforeLast.playing);
    EXPECT_EQ(beforeLast.messageId, 9);
    EXPECT_EQ(beforeLast.duration, milliseconds(1500));
    EXPECT_EQ(states.back().messageId, std::nullopt);
    EXPECT_EQ(audio.player(1)->volume(), 1.0);
}

TEST_F(TtsService, AReplayThatIsPlayingKeepsItsStatePastTheStartLimit)
{
    audio.setScriptForPlayer(1, {.playback = FakePlayback::Hold});
    make({.replayStartTimeout = milliseconds(30)});
    QDir().mkpath(audioDir());
    QFile clip(clipOf(4));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("long reply");
    clip.close();

    run(service->playSavedAudio(4, clipOf(4)));
    settle(150);
    EXPECT_EQ(service->replayState().messageId, 4);
    EXPECT_TRUE(service->replayState().playing);

    service->pauseReplay();
    EXPECT_TRUE(service->replayState().paused);
    EXPECT_EQ(service->replayState().messageId, 4);
    service->resumeReplay();
    EXPECT_FALSE(service->replayState().paused);
    service->stopReplay();
    EXPECT_EQ(service->replayState().messageId, std::nullopt);
    EXPECT_FALSE(service->replayState().playing);
}

} // namespace corvida::test
