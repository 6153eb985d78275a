#pragma once

// Reads what the short-or-silent checks need from a WAV file: its header
// (walked chunk by chunk) and the level of its first half second. Only the
// header and at most half a second of samples are read, never the whole clip.

#include <QString>

#include <optional>

namespace corvida {

struct WavInfo {
    int audioFormat = 0; // 1 integer PCM, 3 IEEE float
    int channelCount = 0;
    qint64 sampleRate = 0;
    qint64 byteRate = 0;
    int blockAlign = 0;
    int bitsPerSample = 0;
    qint64 dataOffset = 0;
    qint64 dataSize = 0;

    // dataSize / byteRate in milliseconds, rounded; 0 when the byte rate is 0.
    qint64 durationMs() const;
};

// Peak and root-mean-square level on a scale of 0 to 1.
struct AmplitudeStats {
    double peak = 0.0;
    double rms = 0.0;
};

// The header of a RIFF/WAVE file: the format chunk's values and where the
// data chunk lies. None when the file cannot be read, is not RIFF/WAVE, has
// no format chunk before its data chunk, or declares a byte rate of 0.
std::optional<WavInfo> readWavInfo(const QString &path);

// The level of the first half second of samples (every channel counts).
// None when nothing can be read or decoded: formats other than 8/16/24/32-bit
// integer and 32/64-bit float have none.
std::optional<AmplitudeStats> measureAmplitudeStats(const QString &path, const WavInfo &info);

} // namespace corvida
