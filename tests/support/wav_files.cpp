/*
 * Assembles WAV bytes from the inside out: little-endian fields form a body, wavChunk() puts id
 * and size before it, and riffFile() wraps finished chunks in the outer header. The parts are not
 * checked against each other, so a test can combine them into a malformed file.
 */
#include "support/wav_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cmath>
#include <stdexcept>

namespace corvida::test {

namespace {

void appendLe16(QByteArray &bytes, quint16 value)
{
    char buffer[2];
    qToLittleEndian(value, buffer);
    bytes.append(buffer, 2);
}

void appendLe32(QByteArray &bytes, quint32 value)
{
    char buffer[4];
    qToLittleEndian(value, buffer);
    bytes.append(buffer, 4);
}

} // namespace

// Reads exactly four bytes of id. The size leaves out the pad byte: 3 content bytes store size 3
// but make a chunk of 8 + 3 + 1 = 12 bytes.
QByteArray wavChunk(const char *id, const QByteArray &bytes)
{
    QByteArray chunk(id, 4);
    appendLe32(chunk, quint32(bytes.size()));
    chunk.append(bytes);
    if (bytes.size() % 2 != 0) {
        chunk.append('\0');
    }
    return chunk;
}

QByteArray wavFormatChunk(const WavLayout &layout)
{
    const int blockAlign = layout.channelCount * layout.bitsPerSample / 8;
    // The default layout gives 2 bytes a frame and 88200 a second; a zero rate is written as
    // given.
    const qint64 byteRate = layout.byteRate >= 0 ? layout.byteRate : qint64(layout.sampleRate) * blockAlign;
    QByteArray fmt;
    appendLe16(fmt, quint16(layout.audioFormat));
    appendLe16(fmt, quint16(layout.channelCount));
    appendLe32(fmt, quint32(layout.sampleRate));
    appendLe32(fmt, quint32(byteRate));
    appendLe16(fmt, quint16(blockAlign));
    appendLe16(fmt, quint16(layout.bitsPerSample));
    return wavChunk("fmt ", fmt);
}

QByteArray riffFile(const QByteArray &chunks)
{
    QByteArray file("RIFF", 4);
    // Counts WAVE and the chunks, not the 8 bytes before them.
    appendLe32(file, quint32(4 + chunks.size()));
    file.append("WAVE", 4);
    file.append(chunks);
    return file;
}

QByteArray wavFile(const WavLayout &layout, const QByteArray &samples)
{
    return riffFile(wavFormatChunk(layout) + wavChunk("data", samples));
}

QByteArray pcm16Square(int ms, double amplitude)
{
    // The product is 64-bit because int would overflow past 48 seconds; 10 ms gives 441 samples.
    const int count = int(qint64(ms) * 44100 / 1000);
    // Capped because 32768 does not fit in qint16: 1.0 gives 32767, 0.5 gives 16384.
    const auto level = qint16(std::lround(std::min(amplitude, 32767.0 / 32768.0) * 32768.0));
    QByteArray samples;
    samples.reserve(count * 2);
    for (int i = 0; i < count; ++i) {
        // A 441 Hz square wave: 50 samples up, 50 down.
        appendLe16(samples, quint16((i / 50) % 2 == 0 ? level : qint16(-level)));
    }
    return samples;
}

QString writeTestFile(const QString &path, const QByteArray &bytes)
{
    // A folder that cannot be made shows up as a failed open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write test file " + path.toStdString());
    }
    return path;
}

} // namespace corvida::test
