#pragma once

// Builds WAV files byte by byte for the audio tests, including malformed
// ones (chunks out of order, odd-sized chunks, a zero byte rate).

#include <QByteArray>
#include <QString>

#include <vector>

namespace corvida::test {

struct WavLayout {
    int audioFormat = 1; // 1 integer PCM, 3 float
    int channelCount = 1;
    int sampleRate = 44100;
    int bitsPerSample = 16;
    // The byte rate written into the format chunk; -1: computed.
    qint64 byteRate = -1;
};

// One RIFF chunk (id, little-endian size, bytes, a pad byte when odd).
QByteArray wavChunk(const char *id, const QByteArray &bytes);
// The format chunk of a layout.
QByteArray wavFormatChunk(const WavLayout &layout);
// "RIFF" + size + "WAVE" + the chunks as given.
QByteArray riffFile(const QByteArray &chunks);
// A plain file: format chunk, then the data chunk.
QByteArray wavFile(const WavLayout &layout, const QByteArray &samples);

// 16-bit mono samples: `ms` milliseconds at 44.1 kHz of a square wave with
// the given amplitude (0 to 1; 0 is digital silence).
QByteArray pcm16Square(int ms, double amplitude);

// Writes bytes to a file (creating its folder) and returns the path.
QString writeTestFile(const QString &path, const QByteArray &bytes);

} // namespace corvida::test
