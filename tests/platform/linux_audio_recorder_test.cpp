#include "platform/linux_audio_recorder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvida {
namespace {

TEST(LinuxAudioRecorder, LevelsAreFiniteDbfsWithAFloorForSilence)
{
    const struct {
        double peak;
        double db;
    } cases[] = {
        {1.0, 0.0},
        {0.5, 20.0 * std::log10(0.5)},
        {1.0 / 32768.0, 20.0 * std::log10(1.0 / 32768.0)},
        {0.0, LinuxAudioRecorder::kSilenceFloorDb},
        {1e-12, LinuxAudioRecorder::kSilenceFloorDb},
        {std::nan(""), LinuxAudioRecorder::kSilenceFloorDb},
    };
    for (const auto &c : cases) {
        const double db = LinuxAudioRecorder::toDbfs(c.peak);
        EXPECT_TRUE(std::isfinite(db)) << c.peak;
        EXPECT_NEAR(db, c.db, 1e-9) << c.peak;
    }
}

TEST(LinuxAudioRecorder, LinuxAsksNoPermissionAndAlwaysWritesWav)
{
    LinuxAudioRecorder recorder;
    EXPECT_TRUE(recorder.isEncoderSupported(AudioEncoder::wav));
    EXPECT_EQ(recorder.encoderName(AudioEncoder::wav), QStringLiteral("wav"));
}

} // namespace
} // namespace corvida
