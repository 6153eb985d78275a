/*
 * Reads a WAV file in two separate steps. readWavInfo walks the chunks to find the format values
 * and the position of the samples; measureAmplitudeStats takes that result, opens the file again
 * and computes peak and RMS from the start of the data. decoderFor links the two by choosing, from
 * format and bit depth, the function that turns one stored sample into a double.
 */
#include "platform/wav_analysis.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvida {

namespace {

quint16 readLe16(const char *bytes)
{
    return qFromLittleEndian<quint16>(bytes);
}

quint32 readLe32(const char *bytes)
{
    return qFromLittleEndian<quint32>(bytes);
}

bool isAscii(const char *bytes, int size)
{
    return std::all_of(bytes, bytes + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes one sample to the range -1..1; none for a skipped (NaN) sample.
using SampleDecoder = std::optional<double> (*)(const char *);

// A null result means the combination is not supported, and measureAmplitudeStats then gives up
// before opening the file.
SampleDecoder decoderFor(int format, int bits)
{
    if (format == 1) {
        switch (bits) {
        case 8:
            return [](const char *p) -> std::optional<double> {
                // 8-bit samples are unsigned with silence at 128: byte 0 gives -1.0, 128 gives 0.0
                // and 255 gives about 0.992.
                return (static_cast<unsigned char>(*p) - 128) / 128.0;
            };
        case 16:
            return [](const char *p) -> std::optional<double> { return qFromLittleEndian<qint16>(p) / 32768.0; };
        case 24:
            return [](const char *p) -> std::optional<double> {
                const auto *u = reinterpret_cast<const unsigned char *>(p);
                qint32 value = qint32(u[0]) | (qint32(u[1]) << 8) | (qint32(u[2]) << 16);
                // Bit 23 is the sign of a 24-bit sample, and subtracting 2^24 extends it to 32
                // bits: bytes FF FF FF read as 16777215 and become -1.
                if (value & 0x800000) {
                    value -= 0x1000000;
                }
                return value / 8388608.0;
            };
        case 32:
            return [](const char *p) -> std::optional<double> { return qFromLittleEndian<qint32>(p) / 2147483648.0; };
        default:
            return nullptr;
        }
    }
    if (format == 3) {
        switch (bits) {
        case 32:
            return [](const char *p) -> std::optional<double> {
                const quint32 raw = qFromLittleEndian<quint32>(p);
                float value;
                // Copying the bits keeps the float's pattern as stored, whereas converting the
                // integer would change the value.
                std::memcpy(&value, &raw, sizeof value);
                if (std::isnan(value)) {
                    return std::nullopt;
                }
                // Float samples may lie outside the nominal range, so 1.7 counts as 1.0 and peak
                // and RMS stay within 0 to 1.
                return std::clamp(double(value), -1.0, 1.0);
            };
        case 64:
            return [](const char *p) -> std::optional<double> {
                const quint64 raw = qFromLittleEndian<quint64>(p);
                double value;
                std::memcpy(&value, &raw, sizeof value);
                if (std::isnan(value)) {
                    return std::nullopt;
                }
                return std::clamp(value, -1.0, 1.0);
            };
        default:
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

qint64 WavInfo::durationMs() const
{
    if (byteRate == 0) {
        return 0;
    }
    // For example, 100000 bytes at 88200 bytes per second are 1133.79 ms, which rounds to 1134.
    return std::llround(double(dataSize) / double(byteRate) * 1000.0);
}

std::optional<WavInfo> readWavInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    char riff[12];
    if (file.read(riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    WavInfo info;
    bool haveFormat = false;
    bool haveData = false;
    while (true) {
        char chunk[8];
        if (file.read(chunk, 8) != 8) {
            break;
        }
        // A chunk id outside ASCII means the walk is no longer at a chunk boundary, so the whole
        // file is refused.
        if (!isAscii(chunk, 4)) {
            return std::nullopt;
        }
        const quint32 size = readLe32(chunk + 4);
        const qint64 start = file.pos();
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                return std::nullopt;
            }
            // Only the first 16 bytes matter; an extension is skipped.
            const QByteArray fmt = file.read(16);
            if (fmt.size() == 16) {
                const char *p = fmt.constData();
                info.audioFormat = readLe16(p);
                info.channelCount = readLe16(p + 2);
                info.sampleRate = readLe32(p + 4);
                info.byteRate = readLe32(p + 8);
                info.blockAlign = readLe16(p + 12);
                info.bitsPerSample = readLe16(p + 14);
                haveFormat = true;
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            info.dataOffset = start;
            // This is the declared size and is not compared with the file's length. It is 0 in a
            // file whose header WavFileWriter has not completed yet.
            info.dataSize = size;
            haveData = true;
            // The walk ends at the data chunk, so a format chunk that comes after it is never seen
            // and the file is refused below.
            break;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of 5 bytes
        // starting at 20 is followed by the next one at 26. The step counts from start, so it does
        // not matter how much of the chunk was read.
        const qint64 next = start + qint64(size) + (size % 2);
        if (!file.seek(next)) {
            break;
        }
    }
    if (!haveFormat || !haveData || info.byteRate == 0) {
        return std::nullopt;
    }
    return info;
}

std::optional<AmplitudeStats> measureAmplitudeStats(const QString &path, const WavInfo &info)
{
    const SampleDecoder decode = decoderFor(info.audioFormat, info.bitsPerSample);
    if (!decode) {
        return std::nullopt;
    }
    // Half a second of bytes, or the whole data chunk if that is shorter.
    qint64 count = std::min(info.dataSize, info.byteRate / 2);
    if (info.blockAlign > 0) {
        // Cuts back to whole frames so that every channel is covered equally. 24-bit mono at 11025
        // Hz has 33075 bytes per second; half is 16537, which becomes 16536 with 3-byte frames.
        count -= count % info.blockAlign;
    }
    if (count <= 0) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(info.dataOffset)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.read(count);
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    const int width = info.bitsPerSample / 8;
    double peak = 0.0;
    double sumSquares = 0.0;
    qint64 samples = 0;
    // The file may hold fewer bytes than declared, so the loop runs over what was read and leaves
    // out an incomplete last sample.
    for (qint64 offset = 0; offset + width <= bytes.size(); offset += width) {
        const std::optional<double> sample = decode(bytes.constData() + offset);
        if (!sample) {
            // A NaN sample is left out of the count as well, so it does not lower the RMS.
            continue;
        }
        peak = std::max(peak, std::abs(*sample));
        sumSquares += *sample * *sample;
        ++samples;
    }
    if (samples == 0) {
        return std::nullopt;
    }
    // Samples 1.0 and 0.0 give a peak of 1.0 and an RMS of sqrt(1.0 / 2), about 0.707.
    return AmplitudeStats{peak, std::sqrt(sumSquares / double(samples))};
}

} // namespace corvida
