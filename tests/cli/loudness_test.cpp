// The CLI's true-peak limiter and loudness passes on made signals: a quarter-
// rate sine whose peaks fall between its samples (3 dB over them), loud from
// the first frame, is held under the ceiling as libebur128 measures it, and
// the quiet part after it comes back unchanged; normalisation reaches its
// target whether the limiter has to work or not.
#include "loudness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int kRate = 44100;

// `burst` s of a sine at a quarter of the rate, phase 45 degrees (every sample
// at 0.707 of its peak, which lies between them) at `loud`, then a 1 kHz sine
// at `level` to 1.5 s.
std::vector<float> BurstThenTone(double burst, double loud, double level) {
    std::vector<float> s;
    for (int i = 0; i < kRate * 3 / 2; ++i) {
        const double v = i < burst * kRate ? loud * std::sin(M_PI / 2 * i + M_PI / 4)
                                           : level * std::sin(2 * M_PI * 1000.0 * i / kRate);
        s.push_back(float(v));
        s.push_back(float(v));
    }
    return s;
}

TEST(Limiter, HoldsInterSamplePeaksFromTheFirstFrameAndRecovers) {
    std::vector<float> s = BurstThenTone(0.3, 1.0, 0.01);  // samples at -3 dBFS, true peak 0 dBTP
    const std::vector<float> before = s;
    ASSERT_TRUE(LimitTruePeaks(s, 2, kRate, -1.0));
    double lufs = 0, peak = 0;
    ASSERT_TRUE(MeasureLoudness(s, 2, kRate, &lufs, &peak));
    EXPECT_LE(peak, -1.0 + 0.1);
    EXPECT_GT(peak, -1.6) << "limited to the ceiling, not far below it";
    // one second after the loud part the gain is back to unity
    for (size_t i = size_t(kRate) * 2 * 13 / 10; i < s.size(); ++i) ASSERT_NEAR(s[i], before[i], 1e-4) << i;
}

TEST(Limiter, NormalizeReachesTheTargetWithTheCeilingHeld) {
    for (double target : {-20.0, -10.0}) {
        SCOPED_TRACE(target);
        std::vector<float> s = BurstThenTone(0.02, 0.2, 0.05);  // the burst sets the peak, the tone the loudness
        LoudnessChange change;
        ASSERT_EQ(Normalize(s, 2, kRate, target, &change), "");
        double lufs = 0, peak = 0;
        ASSERT_TRUE(MeasureLoudness(s, 2, kRate, &lufs, &peak));
        EXPECT_NEAR(lufs, target, 0.1);
        EXPECT_NEAR(change.loudness, lufs, 1e-6);
        EXPECT_LE(peak, -1.0 + 0.01);
        EXPECT_EQ(change.limited, target > -15);
    }
}

}  // namespace
