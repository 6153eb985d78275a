#include "platform/linux_audio_recorder.h"

#include "platform/shared_module.h"

#include <QFile>
#include <QIODevice>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvida {

// The sink the capture pushes its samples into: writes them to the WAV file
// and keeps the loudest sample since the last level report.
class WavCaptureDevice final : public QIODevice {
public:
    explicit WavCaptureDevice(QObject *parent) : QIODevice(parent) {}

    WavFileWriter writer;
    double intervalPeak = 0.0;
    QString writeError;

    double takeIntervalPeak()
    {
        const double peak = intervalPeak;
        intervalPeak = 0.0;
        return peak;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 size) override
    {
        int loudest = 0;
        for (qint64 offset = 0; offset + 1 < size; offset += 2) {
            const int sample = qFromLittleEndian<qint16>(data + offset);
            loudest = std::max(loudest, std::abs(sample));
        }
        intervalPeak = std::max(intervalPeak, std::min(1.0, loudest / 32768.0));
        try {
            writer.write(data, size);
        } catch (const std::exception &error) {
            // The source cannot take a failure back; the stop reports it.
            if (writeError.isEmpty()) {
                writeError = errorText(error);
            }
        }
        return size;
    }
};

std::unique_ptr<AudioRecorder> createPlatformAudioRecorder()
{
    return std::make_unique<LinuxAudioRecorder>();
}

LinuxAudioRecorder::LinuxAudioRecorder()
{
    m_levelTimer = new QTimer(this);
    m_levelTimer->setInterval(kLevelInterval);
    connect(m_levelTimer, &QTimer::timeout, this, [this] { reportLevel(); });
}

LinuxAudioRecorder::~LinuxAudioRecorder()
{
    release();
}

double LinuxAudioRecorder::toDbfs(double peak)
{
    if (!(peak > 0.0)) {
        return kSilenceFloorDb;
    }
    return std::max(kSilenceFloorDb, 20.0 * std::log10(std::min(peak, 1.0)));
}

QCoro::Task<bool> LinuxAudioRecorder::hasPermission()
{
    co_return true;
}

bool LinuxAudioRecorder::isEncoderSupported(AudioEncoder encoder)
{
    return encoder == AudioEncoder::wav;
}

QString LinuxAudioRecorder::encoderName(AudioEncoder) const
{
    return QStringLiteral("wav");
}

QCoro::Task<void> LinuxAudioRecorder::start(QString path)
{
    startNow(path);
    co_return;
}

QCoro::Task<std::optional<QString>> LinuxAudioRecorder::stop()
{
    co_return stopNow();
}

void LinuxAudioRecorder::addLevelListener(LevelListener listener)
{
    m_listeners.push_back(std::move(listener));
}

void LinuxAudioRecorder::startNow(const QString &path)
{
    // A start while recording replaces the running recording, whose file is
    // completed first.
    if (m_capture) {
        stopNow();
    }
    AudioModule *module = nullptr;
    try {
        module = &audioModule();
    } catch (const SharedModuleUnavailable &error) {
        throw AudioRecorderError(error.message());
    }
    if (!module->hasDefaultInput()) {
        throw AudioRecorderError(QStringLiteral("No audio input device."));
    }
    m_device = new WavCaptureDevice(this);
    try {
        m_device->writer.open(path, {kSampleRate, kChannelCount, 16});
    } catch (...) {
        release();
        throw;
    }
    m_device->open(QIODevice::WriteOnly);
    AudioCaptureStart started = module->startCapture(*m_device, kSampleRate, kChannelCount);
    if (!started.capture) {
        release();
        QFile::remove(path);
        throw AudioRecorderError(started.error);
    }
    m_capture = std::move(started.capture);
    m_maximumPeak = 0.0;
    m_levelTimer->start();
}

std::optional<QString> LinuxAudioRecorder::stopNow()
{
    if (!m_capture) {
        return std::nullopt;
    }
    m_levelTimer->stop();
    m_capture->stop();
    const QString path = m_device->writer.path();
    QString failure = m_device->writeError;
    try {
        m_device->writer.finish();
    } catch (const std::exception &error) {
        if (failure.isEmpty()) {
            failure = errorText(error);
        }
    }
    release();
    if (!failure.isEmpty()) {
        throw AudioRecorderError(failure);
    }
    return path;
}

void LinuxAudioRecorder::reportLevel()
{
    if (!m_device) {
        return;
    }
    const double peak = m_device->takeIntervalPeak();
    m_maximumPeak = std::max(m_maximumPeak, peak);
    const double current = toDbfs(peak);
    const double maximum = toDbfs(m_maximumPeak);
    const auto listeners = m_listeners;
    for (const auto &listener : listeners) {
        listener(current, maximum);
    }
}

void LinuxAudioRecorder::release()
{
    m_levelTimer->stop();
    m_capture.reset();
    if (m_device) {
        try {
            m_device->writer.finish();
        } catch (...) {
        }
        delete m_device;
        m_device = nullptr;
    }
}

} // namespace corvida
