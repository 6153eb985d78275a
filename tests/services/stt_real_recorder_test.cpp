#include "services/speech/stt_service.h"

#include "platform/linux_audio_recorder.h"
#include "platform/wav_analysis.h"
#include "services/device/secure_storage_service.h"
#include "speech_fixture.h"
#include "support/private_pulse_audio.h"
#include "support/protected_store_doubles.h"

#include <QDir>
#include <QFileInfo>

namespace corvida::test {

namespace {

// The null source of the private sound server delivers silence, and faster
// than real time, so nothing here depends on how long a hold lasts.
class SttRealRecorder : public SpeechFixture {
protected:
    OpenedSecureStorage storage = makeOpenedSecureStorage();
};

TEST_F(SttRealRecorder, TheMicrophoneGivesA44kMonoWavAndAShortSilentHoldIsDiscarded)
{
    PrivatePulseAudio pulse;
    if (!pulse.isRunning()) {
        GTEST_SKIP() << pulse.failure().toStdString();
    }
    signIn(7, QStringLiteral("student"));

    // The recorder alone: a file that grows while recording and whose
    // header is complete once stopped.
    const QString direct = QDir(testRoot()).filePath(QStringLiteral("direct.wav"));
    {
        LinuxAudioRecorder recorder;
        double lastLevel = 0.0;
        recorder.addLevelListener([&](double current, double) { lastLevel = current; });
        run(recorder.start(direct));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(direct).size() > 44 + 4410 && lastLevel != 0.0; }, 20000));
        EXPECT_EQ(lastLevel, LinuxAudioRecorder::kSilenceFloorDb);
        EXPECT_EQ(run(recorder.stop()), direct);
    }
    const auto info = readWavInfo(direct);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audioFormat, 1);
    EXPECT_EQ(info->sampleRate, 44100);
    EXPECT_EQ(info->channelCount, 1);
    EXPECT_EQ(info->bitsPerSample, 16);
    EXPECT_EQ(info->dataOffset, 44);
    EXPECT_EQ(info->dataSize, QFileInfo(direct).size() - 44);

    // Through the service, with the real recorder.
    SttServiceOptions options;
    // A hold of one second, whatever the wall clock says.
    auto reads = std::make_shared<int>(0);
    options.clock = [reads] { return std::chrono::steady_clock::time_point{std::chrono::seconds((*reads)++ == 0 ? 0 : 1)}; };
    corvida::SttService service(storage.service, settings, log, std::move(options));
    const SttStartResult started = run(service.startRecording(2));
    ASSERT_TRUE(started.ok) << started.errorMessage.value_or(QString()).toStdString();
    const QDir folder(corvida::SttService::recordingDirectory());
    ASSERT_TRUE(waitUntil([&] {
        const QFileInfoList files = folder.entryInfoList(QDir::Files);
        return files.size() == 1 && files.at(0).size() > 44;
    }));
    const SttTranscriptionResult result = run(service.stopAndTranscribe(2));
    EXPECT_EQ(result.errorMessage, QStringLiteral("Recording too short or silent."));
    ASSERT_TRUE(result.audioPath);
    EXPECT_FALSE(QFileInfo::exists(*result.audioPath));
    const QList<TtsLogEntry> entries = run(log->loadEntries());
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first().event, QStringLiteral("stt_discard_short_silent"));
    // Silent by its level reports, or, when none came in time, short by its header.
    EXPECT_TRUE(entries.first().message.startsWith(QStringLiteral("Discarded short/silent audio: ") + *result.audioPath)
                || entries.first().message.startsWith(QStringLiteral("Discarded short/silent WAV: ") + *result.audioPath))
        << entries.first().message.toStdString();
}

} // namespace

} // namespace corvida::test
