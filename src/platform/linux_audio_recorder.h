#pragma once

#include "platform/audio_engine.h"
#include "platform/audio_recorder.h"
#include "platform/wav_file_writer.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QTimer;

namespace corvida {

class WavCaptureDevice;

// Records the default input device through Qt Multimedia (QAudioSource,
// 44,100 Hz, mono, 16-bit integer samples, in the audio module loaded at the
// first recording) into a WAV file of our own writing. Linux asks no microphone permission, and WAV is always available.
class LinuxAudioRecorder final : public QObject, public AudioRecorder {
public:
    // The level reported for a stretch with no sound at all (digital silence
    // has no finite dBFS value).
    static constexpr double kSilenceFloorDb = -160.0;

    LinuxAudioRecorder();
    ~LinuxAudioRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    bool isEncoderSupported(AudioEncoder encoder) override;
    QString encoderName(AudioEncoder encoder) const override;
    QCoro::Task<void> start(QString path) override;
    QCoro::Task<std::optional<QString>> stop() override;
    void addLevelListener(LevelListener listener) override;

    // dBFS of a peak amplitude on a 0-to-1 scale, never below the floor.
    static double toDbfs(double peak);

private:
    void startNow(const QString &path);
    std::optional<QString> stopNow();
    void reportLevel();
    void release();

    std::unique_ptr<AudioCaptureEngine> m_capture;
    WavCaptureDevice *m_device = nullptr;
    QTimer *m_levelTimer = nullptr;
    std::vector<LevelListener> m_listeners;
    double m_maximumPeak = 0.0;
};

} // namespace corvida
