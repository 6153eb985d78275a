#include "platform/wav_file_writer.h"
#include "platform/wav_analysis.h"

#include "support/test_env.h"
#include "support/wav_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace corvida {
namespace {

QString clipPath(const QString &name)
{
    return test::testRoot() + QStringLiteral("/clips/") + name;
}

QByteArray le16(qint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

TEST(WavInspection, HeaderWalkFindsFormatAndDataAcrossOtherChunks)
{
    const test::WavLayout layout{1, 2, 22050, 16, -1};
    // "LIST" has an odd size: its pad byte must be skipped too.
    const QByteArray file = test::riffFile(test::wavChunk("LIST", QByteArray(5, 'x')) + test::wavFormatChunk(layout)
                                           + test::wavChunk("junk", QByteArray(3, 'y'))
                                           + test::wavChunk("data", QByteArray(88200, '\0')));
    const auto info = readWavInfo(test::writeTestFile(clipPath("walk.wav"), file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audioFormat, 1);
    EXPECT_EQ(info->channelCount, 2);
    EXPECT_EQ(info->sampleRate, 22050);
    EXPECT_EQ(info->byteRate, 88200);
    EXPECT_EQ(info->blockAlign, 4);
    EXPECT_EQ(info->bitsPerSample, 16);
    EXPECT_EQ(info->dataOffset, 12 + (8 + 6) + (8 + 16) + (8 + 4) + 8);
    EXPECT_EQ(info->dataSize, 88200);
    EXPECT_EQ(info->durationMs(), 1000);
}

TEST(WavInspection, FilesWithoutAUsableHeader)
{
    const test::WavLayout pcm;
    const QByteArray samples(8820, '\0');
    QByteArray notRiff = test::wavFile(pcm, samples);
    std::memcpy(notRiff.data(), "RIFX", 4);
    QByteArray notWave = test::wavFile(pcm, samples);
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    QByteArray shortFormat = test::wavChunk("fmt ", QByteArray(14, '\0'));
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"data before fmt", test::riffFile(test::wavChunk("data", samples) + test::wavFormatChunk(pcm))},
        {"byte rate 0", test::wavFile({1, 1, 44100, 16, 0}, samples)},
        {"no RIFF", notRiff},
        {"no WAVE", notWave},
        {"shorter than 12 bytes", QByteArray("RIFF\0\0\0\0WAV", 11)},
        {"no data chunk", test::riffFile(test::wavFormatChunk(pcm))},
        {"format chunk under 16 bytes", test::riffFile(shortFormat + test::wavChunk("data", samples))},
        {"chunk id not ASCII", test::riffFile(test::wavFormatChunk(pcm) + test::wavChunk("\xff\xfe\xfd\xfc", "ab")
                                              + test::wavChunk("data", samples))},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(readWavInfo(test::writeTestFile(clipPath("bad.wav"), c.bytes))) << c.name;
    }
    EXPECT_FALSE(readWavInfo(clipPath("absent.wav")));
}

TEST(WavInspection, DurationIsRoundedToWholeMilliseconds)
{
    WavInfo info;
    info.byteRate = 88200;
    info.dataSize = 88200 * 3 / 2 + 44; // 1500.4988... ms
    EXPECT_EQ(info.durationMs(), 1500);
    info.dataSize = 88200 + 45; // 1000.51 ms
    EXPECT_EQ(info.durationMs(), 1001);
    info.byteRate = 0;
    EXPECT_EQ(info.durationMs(), 0);
}

// Two samples per format: a quiet one and a loud negative one.
TEST(WavInspection, DecodesEachSampleFormat)
{
    const auto floatBytes = [](float a, float b) {
        QByteArray bytes(8, '\0');
        std::memcpy(bytes.data(), &a, 4);
        std::memcpy(bytes.data() + 4, &b, 4);
        return bytes;
    };
    const auto doubleBytes = [](std::vector<double> values) {
        QByteArray bytes(int(values.size() * 8), '\0');
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    };
    const struct {
        const char *name;
        test::WavLayout layout;
        QByteArray samples;
        double peak;
        double rms;
    } cases[] = {
        {"8-bit", {1, 1, 8000, 8, -1}, QByteArray("\xa0\x40", 2), 0.5, std::sqrt((0.25 * 0.25 + 0.5 * 0.5) / 2)},
        {"16-bit", {1, 1, 8000, 16, -1}, le16(8192) + le16(-16384), 0.5, std::sqrt((0.25 * 0.25 + 0.5 * 0.5) / 2)},
        {"24-bit", {1, 1, 8000, 24, -1}, QByteArray("\x00\x00\x20\x00\x00\xc0", 6), 0.5,
         std::sqrt((0.25 * 0.25 + 0.5 * 0.5) / 2)},
        {"32-bit integer", {1, 1, 8000, 32, -1}, QByteArray("\x00\x00\x00\x20\x00\x00\x00\xc0", 8), 0.5,
         std::sqrt((0.25 * 0.25 + 0.5 * 0.5) / 2)},
        {"32-bit float", {3, 1, 8000, 32, -1}, floatBytes(0.25f, -0.5f), 0.5, std::sqrt((0.25 * 0.25 + 0.5 * 0.5) / 2)},
        {"64-bit float, out of range clamped, NaN skipped", {3, 1, 8000, 64, -1},
         doubleBytes({0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}), 1.0, std::sqrt(1.0 / 2)},
        {"stereo counts both channels", {1, 2, 8000, 16, -1}, le16(0) + le16(-32768), 1.0, std::sqrt(1.0 / 2)},
        {"digital silence", {1, 1, 8000, 16, -1}, le16(0) + le16(0), 0.0, 0.0},
    };
    for (const auto &c : cases) {
        const QString path = test::writeTestFile(clipPath("decode.wav"), test::wavFile(c.layout, c.samples));
        const auto info = readWavInfo(path);
        ASSERT_TRUE(info) << c.name;
        const auto stats = measureAmplitudeStats(path, *info);
        ASSERT_TRUE(stats) << c.name;
        EXPECT_NEAR(stats->peak, c.peak, 1e-9) << c.name;
        EXPECT_NEAR(stats->rms, c.rms, 1e-9) << c.name;
    }
}

TEST(WavInspection, NoStatisticsForUnknownFormatsOrNoSamples)
{
    const struct {
        const char *name;
        test::WavLayout layout;
        QByteArray samples;
    } cases[] = {
        {"12-bit integer", {1, 1, 8000, 12, -1}, QByteArray(30, '\1')},
        {"16-bit float", {3, 1, 8000, 16, -1}, QByteArray(30, '\1')},
        {"A-law", {6, 1, 8000, 8, -1}, QByteArray(30, '\1')},
        {"empty data", {1, 1, 8000, 16, -1}, QByteArray()},
        {"only NaN", {3, 1, 8000, 32, -1}, QByteArray("\x00\x00\xc0\x7f", 4)},
    };
    for (const auto &c : cases) {
        const QString path = test::writeTestFile(clipPath("none.wav"), test::wavFile(c.layout, c.samples));
        const auto info = readWavInfo(path);
        ASSERT_TRUE(info) << c.name;
        EXPECT_FALSE(measureAmplitudeStats(path, *info)) << c.name;
    }
}

TEST(WavInspection, StatisticsCoverOnlyTheFirstHalfSecond)
{
    const QString path = test::writeTestFile(
        clipPath("late.wav"), test::wavFile({}, test::pcm16Square(500, 0) + test::pcm16Square(2000, 0.8)));
    const auto info = readWavInfo(path);
    ASSERT_TRUE(info);
    const auto stats = measureAmplitudeStats(path, *info);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->peak, 0.0);
    EXPECT_EQ(stats->rms, 0.0);
}

TEST(WavFileWriter, HeaderIsCompletedAtFinish)
{
    const QString path = clipPath("written.wav");
    QDir().mkpath(QFileInfo(path).absolutePath());
    WavFileWriter writer;
    writer.open(path, {44100, 1, 16});
    // Before finishing, the file already reads as a WAV with no samples.
    const QByteArray samples = test::pcm16Square(250, 0.5);
    writer.write(samples.constData(), samples.size());
    auto info = readWavInfo(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dataSize, 0);
    writer.write(samples.constData(), samples.size());
    writer.finish();

    info = readWavInfo(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audioFormat, 1);
    EXPECT_EQ(info->sampleRate, 44100);
    EXPECT_EQ(info->channelCount, 1);
    EXPECT_EQ(info->bitsPerSample, 16);
    EXPECT_EQ(info->dataOffset, 44);
    EXPECT_EQ(info->dataSize, 2 * samples.size());
    EXPECT_EQ(info->durationMs(), 500);
    EXPECT_EQ(QFileInfo(path).size(), 44 + 2 * samples.size());
    const QByteArray whole = [&] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    EXPECT_EQ(qFromLittleEndian<quint32>(whole.constData() + 4), quint32(whole.size() - 8));
}

} // namespace
} // namespace corvida
