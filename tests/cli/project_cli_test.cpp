// A session kept through the CLI: two takes recorded with --project into one
// file on the virtual capture, listed by `kestrune project`, and mixed with
// the song by `render --project`, each take at its bars.
#include "singer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A steady square wave of the given amplitude (an easy peak to find in a mix).
std::vector<int16_t> Tone(int16_t amplitude, double seconds) {
    std::vector<int16_t> pcm(size_t(seconds * 44100));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i / 50) % 2 ? amplitude : int16_t(-amplitude);
    return pcm;
}

// The largest |sample| of a 16-bit WAV between two song times.
int PeakBetween(const std::vector<uint8_t>& wav, double from, double to) {
    if (wav.size() < 44) return -1;
    const int channels = wav[22] | wav[23] << 8;
    const size_t frameBytes = size_t(channels) * 2, frames = (wav.size() - 44) / frameBytes;
    int peak = 0;
    for (size_t f = size_t(from * 44100); f < std::min(frames, size_t(to * 44100)); ++f)
        for (int c = 0; c < channels; ++c) {
            const size_t at = 44 + f * frameBytes + size_t(c) * 2;
            peak = std::max(peak, std::abs(int(int16_t(wav[at] | wav[at + 1] << 8))));
        }
    return peak;
}

TEST(ProjectCommands, TwoTakesRecordedIntoASessionAreListedAndMixedAtTheirBars) {
    TempDir dir;
    const std::string song = dir.path + "song.mid", session = dir.path + "s.kpj", cli = BuildBinDir() + "/kestrune ";
    WriteBytes(song, singer::SilentSong(8, 120));  // a bar is 2 s
    struct Take {
        const char* bars;
        int16_t amplitude;
    };
    const Take takes[] = {{"--punch-in 2 --punch-out 3", 4000}, {"--punch-in 5 --punch-out 7", 12000}};
    std::string output;
    for (size_t i = 0; i < 2; ++i) {
        const std::string capture = dir.path + "capture" + std::to_string(i) + ".wav";
        ASSERT_TRUE(singer::WriteWav(capture, Tone(takes[i].amplitude, 20)));
        ASSERT_EQ(RunCommand("KESTRUNE_VIRTUAL_SPEED=4 KESTRUNE_CAPTURE_WAV=" + capture + " " + cli + "record " + song +
                                 " --from-bar 1 " + takes[i].bars + " --input 0 -o " + dir.path + "take.wav --project " +
                                 session + " --workdir " + dir.path + "work",
                             &output),
                  0)
            << output;
        EXPECT_NE(output.find("of track " + std::to_string(i + 1)), std::string::npos) << "the next track: " << output;
    }

    ASSERT_EQ(RunCommand(cli + "project " + session + " --song " + song, &output), 0) << output;
    for (const char* line : {"track 1: 1 clip(s)", "bars 2.00 to 3.00 (2.00 s to 4.00 s), mono source 0.00 s to 2.00 s",
                             "track 2: 1 clip(s)", "bars 5.00 to 7.00 (8.00 s to 12.00 s), mono source 2.00 s to 6.00 s",
                             "mono   audio: 6.00 s, packed 529200 bytes"})
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;

    const std::string mix = dir.path + "mix.wav";
    ASSERT_EQ(RunCommand(cli + "render " + song + " --project " + session + " -o " + mix, &output), 0) << output;
    const std::vector<uint8_t> wav = ReadBytes(mix);
    // Each bar's middle, clear of the takes' edges: the song itself is silent.
    const int expected[8] = {0, 4000, 0, 0, 12000, 12000, 0, 0};
    for (int bar = 0; bar < 8; ++bar)
        EXPECT_NEAR(PeakBetween(wav, bar * 2.0 + 0.3, bar * 2.0 + 1.7), expected[bar], expected[bar] / 100 + 2)
            << "bar " << bar + 1;
}

TEST(ProjectCommands, ADamagedSessionIsRefusedAndKept) {
    TempDir dir;
    const std::string song = dir.path + "song.mid", cli = BuildBinDir() + "/kestrune ";
    WriteBytes(song, singer::SilentSong(4, 120));
    // A project header that promises more than the file holds, and a file that is no project.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"short.kpj", {'N', 'V', 'M', 'P', 1, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xB1, 2, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}},
        {"text.kpj", {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path + c.name;
        WriteBytes(path, c.bytes);
        std::string output;
        EXPECT_EQ(RunCommand(cli + "project " + path, &output), 1) << c.name << ": " << output;
        EXPECT_EQ(RunCommand(cli + "render " + song + " --project " + path + " -o " + dir.path + "mix.wav", &output), 1)
            << c.name << ": " << output;
        EXPECT_NE(output.find(c.name), std::string::npos) << output;
        EXPECT_EQ(RunCommand("KESTRUNE_VIRTUAL_SPEED=4 " + cli + "record " + song + " --from-bar 1 --punch-in 2 -o " +
                                 dir.path + "take.wav --project " + path,
                             &output),
                  1)
            << c.name << ": " << output;
        EXPECT_EQ(ReadBytes(path), c.bytes) << c.name << ": a refused session is left as it was";
    }
}

}  // namespace
