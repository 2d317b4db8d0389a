// kestrune play on the virtual null output, through the CLI as a user runs it:
// the captured sound, the bar display and the errors for bad input.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

struct Capture {
    int rate = 0, channels = 0, bits = 0, format = 0;
    std::vector<float> samples;  // interleaved
};

// Reads the PCM or float WAV that the null output wrote.
bool ReadCapture(const std::string& path, Capture* c) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[pos + 4], 4);
        const char* id = &bytes[pos];
        const size_t body = pos + 8;
        if (std::memcmp(id, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            uint16_t format, channels, bits;
            uint32_t rate;
            std::memcpy(&format, &bytes[body], 2);
            std::memcpy(&channels, &bytes[body + 2], 2);
            std::memcpy(&rate, &bytes[body + 4], 4);
            std::memcpy(&bits, &bytes[body + 14], 2);
            c->format = format, c->channels = channels, c->rate = int(rate), c->bits = bits;
        } else if (std::memcmp(id, "data", 4) == 0) {
            const size_t end = std::min(bytes.size(), body + size_t(size == 0 ? bytes.size() : size));
            for (size_t i = body; i + c->bits / 8 <= end; i += c->bits / 8) {
                if (c->bits == 32) {
                    float f;
                    std::memcpy(&f, &bytes[i], 4);
                    c->samples.push_back(f);
                } else if (c->bits == 16) {
                    int16_t s;
                    std::memcpy(&s, &bytes[i], 2);
                    c->samples.push_back(s / 32768.0f);
                }
            }
            return c->channels > 0 && c->rate > 0;
        }
        pos = body + size + (size & 1);
    }
    return false;
}

double Rms(const Capture& c, double from, double to) {
    const size_t a = size_t(from * c.rate) * c.channels, b = std::min(c.samples.size(), size_t(to * c.rate) * c.channels);
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(c.samples[i]) * c.samples[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

TEST(PlayCli, PlaysTheSongFromABarWithAClipOnTheNullOutput) {
    TempDir dir;
    const std::string demo = BuildBinDir() + "/../demo/";
    const std::string wav = dir.path + "played.wav";
    std::string output;
    // The demo is 26 bars at 100 quarter notes a minute (2.4 s a bar); from
    // bar 17 the rest is 24 s, played on a clock eight times as fast.
    const int rc = RunCommand("KESTRUNE_VIRTUAL_SPEED=8 KESTRUNE_NULL_OUTPUT_WAV=" + wav + " " + BuildBinDir() +
                                  "/kestrune play " + demo + "demo_song.mid --font /usr/share/sounds/sf2/TimGM6mb.sf2" +
                                  " --from-bar 17 --track " + demo + "demo_take.wav@9 --workdir " + dir.path,
                              &output);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("soundfont: /usr/share/sounds/sf2/TimGM6mb.sf2"), std::string::npos) << output;
    EXPECT_NE(output.find("bar 17\n"), std::string::npos) << output;
    EXPECT_NE(output.find("end of song\n"), std::string::npos) << output;
    Capture c;
    ASSERT_TRUE(ReadCapture(wav, &c));
    EXPECT_EQ(c.rate, 44100);
    // The output runs (silent) from the engine's start; the song sounds from
    // KE_Play until the CLI's stop at the song's end.
    size_t first = 0;
    while (first < c.samples.size() && std::fabs(c.samples[first]) < 1e-3f) ++first;
    ASSERT_LT(first, c.samples.size()) << "the song sounds";
    const double start = double(first / c.channels) / c.rate;
    const double sounding = double(c.samples.size()) / c.channels / c.rate - start;
    EXPECT_NEAR(sounding, 24.0, 1.5);
    EXPECT_GT(Rms(c, start + 1.0, start + 8.0), 0.005) << "the song sounds";
}

TEST(PlayCli, BadInputGetsAOneLineError) {
    TempDir dir;
    std::ofstream(dir.path + "not.mid") << "this is not a MIDI file";
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    const std::string cli = BuildBinDir() + "/kestrune play ";
    struct Case {
        std::string args, message;
        int code = 1;  // 3: an input file is missing
    };
    const Case cases[] = {
        {dir.path + "missing.mid", "missing.mid: no such file", 3},
        {dir.path + "not.mid", "not a standard MIDI file"},
        {demo + " --tempo 0", "tempo must lie between"},
        {demo + " --meter 5/4", "meter must be"},
        {demo + " --from-bar 500", "past the end of the song"},
        {demo + " --font " + dir.path + "none.sf2", "none.sf2: no such file", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string output;
        EXPECT_EQ(RunCommand(cli + c.args + " --workdir " + dir.path, &output), c.code);
        EXPECT_NE(output.find("kestrune: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
