// The speech service over the real Qt Multimedia players, heard by a private
// PulseAudio server's null sink.
#include "services/device/secure_storage_service.h"
#include "services/speech/tts_service.h"
#include "speech_fixture.h"
#include "support/fake_llm_provider.h"
#include "support/private_pulse_audio.h"
#include "support/protected_store_doubles.h"

#include <QDir>
#include <QFile>

namespace corvida::test {

namespace {

using std::chrono::milliseconds;

class QtAudioPlayer : public SpeechFixture {
protected:
    FakeLlmProvider provider;
    OpenedSecureStorage storage = makeOpenedSecureStorage();
};

} // namespace

TEST_F(QtAudioPlayer, PlaysASpokenChunkToItsEndAndReplaysItsClipWithPositions)
{
    PrivatePulseAudio pulse;
    if (!pulse.isRunning()) {
        GTEST_SKIP() << pulse.failure().toStdString();
    }
    const QString tone = QDir(testRoot()).filePath(QStringLiteral("tone.mp3"));
    const QString ffmpegFailure = writeToneWithFfmpeg(tone, 1.0);
    ASSERT_TRUE(ffmpegFailure.isEmpty()) << ffmpegFailure.toStdString();
    QFile toneFile(tone);
    ASSERT_TRUE(toneFile.open(QIODevice::ReadOnly));
    const QByteArray mp3 = toneFile.readAll();

    const QString baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    configureSpeech(baseUrl, QStringLiteral("openai"), QStringLiteral("tts-1"));
    storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral("key"));
    provider.enqueue(FakeHttpResponse::text(200, mp3.toStdString(), "audio/mpeg"));
    corvida::TtsService service(storage.service, settings, log);

    const QString audioDir = QDir(testRoot()).filePath(QStringLiteral("replies"));
    std::optional<bool> completed;
    std::optional<std::optional<milliseconds>> startedWith;
    service.enqueue({.text = QStringLiteral("A tone."),
                     .audioDir = audioDir,
                     .messageId = 1,
                     .onComplete = [&completed](bool ok) { completed = ok; },
                     .onPlaybackStart = [&startedWith](std::optional<milliseconds> d) { startedWith = d; },
                     .sessionId = 0});
    ASSERT_TRUE(waitUntil([&] { return completed.has_value(); }, 30000));
    EXPECT_EQ(completed, true);
    ASSERT_TRUE(startedWith.has_value());
    ASSERT_TRUE(startedWith->has_value());
    EXPECT_GT(**startedWith, milliseconds(800));
    EXPECT_LT(**startedWith, milliseconds(1300));

    const QString clip = corvida::TtsService::buildMessageAudioPath(audioDir, 1);
    QList<TtsPlaybackState> states;
    QObject::connect(&service, &corvida::TtsService::playbackStateChanged,
                     [&states](const TtsPlaybackState &state) { states.append(state); });
    run(service.playSavedAudio(1, clip));
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty() && !states.back().messageId && states.back().position > milliseconds(0); },
                          30000));
    const auto playing = std::find_if(states.begin(), states.end(), [](const TtsPlaybackState &s) {
        return s.playing && s.messageId == 1 && s.position > milliseconds(100);
    });
    ASSERT_NE(playing, states.end());
    EXPECT_TRUE(playing->duration.has_value());
    EXPECT_FALSE(states.back().playing);
}

} // namespace corvida::test
