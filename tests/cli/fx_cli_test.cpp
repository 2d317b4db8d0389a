// kestrune fx and render --fx through the CLI as a user runs them: a burst
// of noise comes out with a reverberant tail, a render with an echo on its
// clip differs from one without, and bad effect options get one-line errors.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Level of both channels together between two times in seconds. Samples are interleaved stereo at
// 44100 Hz, so 0.5 s is frame 22050 and index 44100. The end is cut to the recording's length, and
// an empty window gives 0.
double Rms(const std::vector<int16_t>& s, double from, double to) {
    const size_t a = size_t(from * 44100) * 2, b = std::min(s.size(), size_t(to * 44100) * 2);
    double e = 0;
    for (size_t i = a; i < b; ++i) e += double(s[i]) * s[i];
    return b > a ? std::sqrt(e / double(b - a)) : 0;
}

TEST(FxCli, ReverbGivesTheBurstATail) {
    TempDir dir;
    WriteNoiseBurstWav(dir.path + "burst.wav");
    std::string output;
    ASSERT_EQ(RunCommand(BuildBinDir() + "/kestrune fx " + dir.path + "burst.wav -o " + dir.path + "wet.wav reverb" +
                             " --workdir " + dir.path, &output), 0) << output;
    const std::vector<int16_t> wet = ReadWavSamples16(dir.path + "wet.wav");
    // Two seconds of stereo, enough to fill the last window; on a shorter file `late` could be 0
    // and pass for a tail that died away.
    ASSERT_GE(wet.size(), 88200u * 2);
    const double burst = Rms(wet, 0.1, 0.4), tail = Rms(wet, 0.6, 0.9), late = Rms(wet, 1.7, 2.0);
    EXPECT_GT(tail, burst * 0.03) << "the reverb rings on after the burst";
    EXPECT_LT(late, tail) << "and dies away";
}

TEST(FxCli, RenderHearsTheTrackEffect) {
    TempDir dir;
    WriteNoiseBurstWav(dir.path + "burst.wav");
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    const std::string base = BuildBinDir() + "/kestrune render " + demo + " --font /usr/share/sounds/sf2/TimGM6mb.sf2" +
                             " --track " + dir.path + "burst.wav@1 --workdir " + dir.path;
    std::string output;
    ASSERT_EQ(RunCommand(base + " -o " + dir.path + "dry.wav", &output), 0) << output;
    ASSERT_EQ(RunCommand(base + " -o " + dir.path + "echo.wav --fx 1:echo:50,0,700,700", &output), 0) << output;
    const std::vector<int16_t> dry = ReadWavSamples16(dir.path + "dry.wav"), echo = ReadWavSamples16(dir.path + "echo.wav");
    // The loop below indexes both renders by the dry one's size, so the echo must not change the
    // length.
    ASSERT_EQ(dry.size(), echo.size());
    // the burst's echo lands 0.7 s later, where the dry mix has only the song
    std::vector<int16_t> diff(dry.size());
    // The subtraction is done in int and can leave the 16-bit range: 30000 - (-10000) is 40000,
    // stored as 32767 where a plain cast would wrap to -25536.
    for (size_t i = 0; i < dry.size(); ++i) diff[i] = int16_t(std::clamp(echo[i] - dry[i], -32768, 32767));
    // The song cancels out in the difference. The echo's window must be four times as loud as a
    // later one, and the added 100 keeps near-silence in both from passing.
    EXPECT_GT(Rms(diff, 0.75, 1.05), 4 * Rms(diff, 1.2, 1.5) + 100);
}

TEST(FxCli, BadEffectOptionsGetAOneLineError) {
    TempDir dir;
    WriteNoiseBurstWav(dir.path + "burst.wav");
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    const std::string fx = BuildBinDir() + "/kestrune fx " + dir.path + "burst.wav -o " + dir.path + "x.wav ";
    // Only one --track is given, which is why `--fx 2:echo` below is out of range and the message
    // says 1 to 1.
    const std::string render = BuildBinDir() + "/kestrune render " + demo + " -o " + dir.path + "x.wav --track " +
                               dir.path + "burst.wav@1 ";
    struct Case {
        std::string command, message;
    };
    const Case cases[] = {
        {fx + "wobble", "unknown effect 'wobble'"},
        {fx + "eq:1000,12,6,4", "eq takes 3 value(s)"},
        {fx + "echo:50,x", "'x' is not a number"},
        {fx + "eq:99999", "refused its values"},
        {render + "--fx 2:echo", "N from 1 to 1"},
        {render + "--fx echo", "expected N:KIND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string output;
        EXPECT_EQ(RunCommand(c.command + " --workdir " + dir.path, &output), 1);
        EXPECT_NE(output.find("kestrune: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
