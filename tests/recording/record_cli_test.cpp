// kestrune record on the virtual devices: the take's bars end up in the WAV
// it writes, and bad arguments are refused before anything runs.
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <utility>

namespace {

std::string Kestrune() { return BuildBinDir() + "/kestrune"; }


}  // namespace

// The take's bars are the song's own: 2 s in 4/4 at 120, 1.5 s in 6/8 (three
// quarter notes a bar).
TEST(RecordCommand, WritesThePunchedBarsOfTheCapture) {
    struct Meter {
        int numerator, denominator;
        uint64_t barFrames;
    } meters[] = {{4, 4, kBarFrames}, {6, 8, 66150}};
    for (const Meter& m : meters) {
        const std::string name = std::to_string(m.numerator) + "/" + std::to_string(m.denominator);
        TempDir dir;
        WriteWav(dir.path + "capture.wav", NoiseFrames(0, 60 * 44100), 1);
        const std::vector<uint8_t> song = SilentSong(8, 120, m.numerator, m.denominator);
        std::ofstream(dir.path + "song.mid", std::ios::binary).write(reinterpret_cast<const char*>(song.data()), std::streamsize(song.size()));
        const std::string command = "KESTRUNE_VIRTUAL_SPEED=4 KESTRUNE_CAPTURE_WAV=" + dir.path + "capture.wav " + Kestrune() +
                                    " record " + dir.path + "song.mid --from-bar 2 --punch-in 3 --punch-out 5 --track 2 --input 0 -o " +
                                    dir.path + "take.wav --workdir " + dir.path + "work --font /usr/share/sounds/sf2/TimGM6mb.sf2";
        std::string output;
        ASSERT_EQ(RunCommand(command, &output), 0) << name << ": " << output;
        EXPECT_NE(output.find("latency compensated:"), std::string::npos) << name << ": " << output;
        EXPECT_NE(output.find("input ["), std::string::npos) << name << ": no level meter: " << output;
        int channels = 0;
        const std::vector<int16_t> take = ReadWav(dir.path + "take.wav", &channels);
        ASSERT_EQ(channels, 2) << name;
        ASSERT_EQ(take.size(), 2 * 2 * m.barFrames) << name << ": two bars of stereo";
        std::vector<int16_t> left(take.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) left[i] = take[2 * i];
        // The wall-clock wait of the command may stop the take a little short
        // of the punch-out at 4x speed: the first bar and a half must be there.
        EXPECT_TRUE(Contiguous(left, 64, m.barFrames * 3 / 2)) << name << ": the take is not the captured signal";
    }
}

TEST(RecordCommand, RefusesBadBarsAndTracks) {
    TempDir dir;
    const std::vector<uint8_t> song = SilentSong(4, 120);
    std::ofstream(dir.path + "song.mid", std::ios::binary).write(reinterpret_cast<const char*>(song.data()), std::streamsize(song.size()));
    const std::string base = Kestrune() + " record " + dir.path + "song.mid -o " + dir.path + "take.wav ";
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--from-bar 1 --punch-in 3 --punch-out 2", "--punch-out must lie after --punch-in"},
        {"--from-bar 0 --punch-in 1", "bars count from 1"},
        {"--from-bar 1 --punch-in 1 --track 99", "--track must be 0 to 64"},
        {"--from-bar 1 --punch-in 9", "the punch-in lies after the song's end"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(RunCommand(base + c.args, &output), 1) << c.args;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.args << ": " << output;
    }
}

// kestrune latency on the loopback of each family's virtual devices: the
// click comes back and the round trip it measures is what the devices
// report, within 1 ms; both hold the configured 12 + 7 ms.  They run side
// by side (each waits for its song in real time).
TEST(LatencyCommand, MeasuresTheLoopbackOfEachFamilyWithinAMillisecond) {
    struct Row {
        const char* name;
        const char* env;
        const char* args;
    } rows[] = {{"endpoints (the defaults)", "", ""},
                {"endpoints at 48 kHz: the song resampled in the mix", "KESTRUNE_WASAPI_FORMAT=48000x2 ", ""},
                {"normal", "", "--input 0"},
                {"driver", "", "--input 131072"}};
    std::vector<std::future<std::pair<int, std::string>>> runs;
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (const Row& r : rows) {
        dirs.push_back(std::make_unique<TempDir>());
        const std::string command = std::string(r.env) + "KESTRUNE_VIRTUAL_LOOPBACK=1 KESTRUNE_VIRTUAL_LATENCY_MS=12,7 " +
                                    Kestrune() + " latency " +
                                    r.args + " --workdir " + dirs.back()->path + " --font /usr/share/sounds/sf2/TimGM6mb.sf2";
        runs.push_back(std::async(std::launch::async, [command] {
            std::string output;
            const int code = RunCommand(command, &output);
            return std::make_pair(code, output);
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [code, output] = runs[i].get();
        EXPECT_EQ(code, 0) << rows[i].name << ": " << output;
        const size_t at = output.rfind("round trip: ");
        ASSERT_NE(at, std::string::npos) << rows[i].name << ": " << output;
        double measured = 0, reported = 0;
        ASSERT_EQ(std::sscanf(output.c_str() + at, "round trip: %lf ms measured, %lf ms reported", &measured, &reported), 2)
            << output;
        EXPECT_NEAR(measured, reported, 1.0) << rows[i].name;
        EXPECT_GE(reported, 19.0) << rows[i].name << ": the configured latency is not in the report";
    }
}
