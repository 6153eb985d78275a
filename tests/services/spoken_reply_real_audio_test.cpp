// Speech end to end: the real speech services against a local speech server
// answering with real audio, played into a private PulseAudio null sink. A
// student's recording is transcribed, and a streamed reply is spoken,
// revealed and committed.

#include "services/device/secure_storage_service.h"
#include "services/logs/llm_log_repository.h"
#include "services/speech/hold_to_talk_controller.h"
#include "services/speech/live_speech.h"
#include "services/speech/speech_input.h"
#include "services/speech/spoken_reply_controller.h"
#include "speech_fixture.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_llm_provider.h"
#include "support/private_pulse_audio.h"
#include "support/protected_store_doubles.h"
#include "support/wav_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvida::test {

namespace {

using std::chrono::milliseconds;

class SpokenReplyRealAudio : public SpeechFixture {
protected:
    FakeLlmProvider provider;
    OpenedSecureStorage storage = makeOpenedSecureStorage();
};

TEST_F(SpokenReplyRealAudio, ARecordingIsTranscribedAndAStreamedReplyIsSpokenRevealedAndCommitted)
{
    // Created first, so it is destroyed after the controllers and services declared below it.
    PrivatePulseAudio pulse;
    if (!pulse.isRunning()) {
        GTEST_SKIP() << pulse.failure().toStdString();
    }
    // The ids recur below: student 5 owns the session, and 9 is the teacher passed to the reply
    // controller.
    signIn(5, QStringLiteral("student"));
    const PlacedSession placed = addSession(5, 9);
    // The reply starts with empty content, so any text found in this row at the end was put there
    // by the commit.
    const qint64 reply = db->chatMessages().insert(
        {.sessionId = placed.sessionId, .role = QStringLiteral("assistant"), .content = QString()});

    const QString tone = QDir(testRoot()).filePath(QStringLiteral("tone.mp3"));
    const QString ffmpegFailure = writeToneWithFfmpeg(tone, 0.6);
    ASSERT_TRUE(ffmpegFailure.isEmpty()) << ffmpegFailure.toStdString();
    QFile toneFile(tone);
    ASSERT_TRUE(toneFile.open(QIODevice::ReadOnly));
    const std::string mp3 = toneFile.readAll().toStdString();
    // The MP3 answers every request that has no queued answer, so it does not matter how many
    // speech requests the reply is split into. The transcription is queued once for its own path.
    provider.setDefault(FakeHttpResponse::text(200, mp3, "audio/mpeg"));
    provider.enqueueFor("/v1/audio/transcriptions", FakeHttpResponse::json(200, Json{{"text", " What is a half? "}}));

    const QString baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    const QString audioDir = QDir(testRoot()).filePath(QStringLiteral("replies"));
    const AppSetting row = settings->load();
    // With the default ttsInitialDelayMs of 60000, the 20-second wait for playback below could run
    // out.
    db->appSettings().update({.baseUrl = baseUrl,
                              .providerId = std::optional<QString>(QStringLiteral("openai")),
                              .model = QStringLiteral("gpt-test"),
                              .ttsModel = std::optional<QString>(QStringLiteral("tts-1")),
                              .sttModel = std::optional<QString>(QStringLiteral("whisper-1")),
                              .ttsInitialDelayMs = 0,
                              .ttsTextLeadMs = 0,
                              .ttsAudioPath = std::optional<QString>(audioDir)},
                             db->appSettings().col.id == row.id);
    // The key is filed under the base URL, so this must be the same string that was stored in the
    // settings.
    storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral("key"));

    // Hold-to-talk: a second of a loud square wave through the real service.
    SttServiceOptions sttOptions;
    auto recorder = std::make_unique<FakeAudioRecorder>();
    // Filled before the move below, after which this pointer is empty.
    recorder->recordedBytes = wavFile({}, pcm16Square(1000, 0.5));
    sttOptions.recorder = std::move(recorder);
    auto reads = std::make_shared<int>(0);
    // The first read gives 0 s and every later one 1 s, so a recording timed by two reads lasts
    // one second without any waiting. The counter is shared so that copies of the lambda keep
    // counting together.
    sttOptions.clock = [reads] {
        return std::chrono::steady_clock::time_point{std::chrono::seconds((*reads)++ == 0 ? 0 : 1)};
    };
    auto stt = std::make_shared<corvida::SttService>(storage.service, settings, log, std::move(sttOptions));
    HoldToTalkController talk(speechInputOf(stt), placed.sessionId);
    QString heard;
    QObject::connect(&talk, &HoldToTalkController::transcribed, [&heard](const QString &text) { heard = text; });
    talk.press();
    // Recording need not have begun when press returns, so the release waits for it.
    ASSERT_TRUE(waitUntil([&] { return talk.isRecording(); }, 10000));
    talk.release(false);
    // The wait also ends when the controller goes idle without a text, so a failed transcription
    // shows in the next check and does not use up the 20 seconds.
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty() || !talk.isBusy(); }, 20000));
    EXPECT_EQ(heard, QStringLiteral("What is a half?"));
    EXPECT_TRUE(talk.pendingClip().has_value());

    // The spoken reply, streamed in three pieces.
    auto tts = std::make_shared<corvida::TtsService>(storage.service, settings, log);
    auto llmLog = std::make_shared<LlmLogRepository>(settings);
    // The fixture's unique_ptr keeps owning the database, so the shared_ptr gets a deleter that
    // does nothing; otherwise it would be deleted twice. The settings are passed as a callback,
    // which loads the current row at each call.
    SpokenReplyController spoken(
        {.sessionId = placed.sessionId, .courseVersionId = placed.courseVersionId, .kpKey = QStringLiteral("1"), .teacherId = 9},
        {.speech = liveSpeechOf(tts),
         .database = std::shared_ptr<AppDatabase>(db.get(), [](AppDatabase *) {}),
         .llmLog = llmLog,
         .settings = [this] { return std::optional<AppSetting>(settings->load()); },
         .timers = std::make_shared<SpeechTimers>(SpeechTimers::real())});
    spoken.setEnabled(true);
    spoken.prepare(QStringLiteral("learn"));
    // The chunks carry no message id, so the controller has to learn which row the reply belongs
    // to before the first one arrives.
    spoken.handleAssistantMessageCreated(reply);
    const QString text = QStringLiteral("A half is one of two equal parts. Two halves make a whole.");
    // The cuts ignore words and sentences: the second piece is " equal parts. Two ha", which ends
    // the first sentence midway and breaks off inside "halves". The pieces must still join to the
    // exact text.
    spoken.handleChunk(text.left(20));
    spoken.handleChunk(text.mid(20, 20));
    spoken.handleChunk(text.mid(40));
    // No more chunks follow, so whatever text is still held back must be spoken now.
    spoken.flushTts();
    // Playback has to be seen first, so a reply committed without any sound fails here.
    ASSERT_TRUE(waitUntil([&] { return spoken.isPlaying(); }, 20000));
    // The null sink takes the clip faster than real time, so the word steps
    // are the unit tests' business; here every word has been revealed.
    ASSERT_TRUE(waitUntil([&] { return spoken.isCommitted(); }, 30000));
    EXPECT_EQ(spoken.displayText(), text);
    EXPECT_EQ(db->chatMessages().selectFirst(db->chatMessages().col.id == reply)->content, text);
    EXPECT_TRUE(QFileInfo(corvida::TtsService::buildMessageAudioPath(audioDir, reply)).size() > 0)
        << "the reply's clip is kept for replay";

    // Waiting for the marker ensures that the commit entry, logged before it, is already in the
    // file when the entries are loaded.
    run(llmLog->appendEntry(markerEntry()));
    int commits = 0;
    for (const LlmLogEntry &entry : run(llmLog->loadEntries())) {
        // The && binds tighter than the conditional, so 1 is added only when both fields match.
        commits += entry.status == u"ui_commit" && entry.promptName == u"stream_display" ? 1 : 0;
    }
    // One commit for the whole reply, not one for each chunk.
    EXPECT_EQ(commits, 1);
    QStringList events;
    // Both speech services write to this one log. Only the presence of the three events is
    // checked, so their order and any further events do not matter.
    for (const TtsLogEntry &entry : run(log->loadEntries())) {
        events.append(entry.event);
    }
    EXPECT_TRUE(events.contains(QStringLiteral("stt_record_start"))) << events.join(u',').toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("stt_response"))) << events.join(u',').toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("response"))) << events.join(u',').toStdString();
}

} // namespace

} // namespace corvida::test
