// The CLI's MIDI commands as a user runs them: kestrune demo on the virtual
// null output, kestrune render --count-in, and kestrune export-midi through
// KE_SaveMidi; and their one-line errors for bad input.
#include "export_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Runs kestrune command lines and checks their exit codes, their printed text and the files they
// write. The helpers build input in a temporary directory: a two-bar chord song and a percussion
// pattern for the count-in. Each test first asserts that its good commands exit with 0, since
// later checks read the files those commands wrote, then runs bad arguments that must exit with 1
// and print a given message. Sound is judged by RMS level, with offsets that assume a 44-byte
// header and 44,100 Hz 16-bit stereo.
const std::string kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::string DemoSong() { return BuildBinDir() + "/../demo/demo_song.mid"; }

// Two bars of 4/4 at 120 a minute (a bar is 2 s) with a chord on the first beat.
std::string WriteShortSong(const std::string& dir) {
    const std::vector<uint8_t> song = ChordSong(2);
    const std::string path = dir + "short.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(song.data()), std::streamsize(song.size()));
    return path;
}
// The trailing space lets a test append the command name directly.
std::string Cli() { return BuildBinDir() + "/kestrune "; }

// One bar of 4/4 at 192 a quarter with a claves on each beat, then a wood
// block in the second bar that a count-in must leave out.
void WritePattern(const std::string& path) {
    std::vector<uint8_t> body;
    uint32_t last = 0;
    // Takes ticks counted from the start of the track and writes the distance from the previous
    // event, as MIDI stores it. Calls must come in rising tick order: tick - last is unsigned, so
    // a step back would wrap to a huge delta.
    auto at = [&](uint32_t tick, std::initializer_list<uint8_t> bytes) {
        AppendVarLen(&body, tick - last);
        body.insert(body.end(), bytes);
        last = tick;
    };
    // With no tempo event the MIDI default of 120 a minute holds, so 192 ticks last 0.5 s. The
    // beats fall at 0, 0.5, 1 and 1.5 s, and each note ends 48 ticks (0.125 s) after it starts.
    for (uint32_t beat = 0; beat < 4; ++beat) {
        at(beat * 192, {0x99, 75, 127});
        at(beat * 192 + 48, {0x89, 75, 0});
    }
    // The second bar starts at tick 768, so this is 32 ticks into it. If it were played, it would
    // sound about 2.083 s into the counted render, inside the stretch that is compared with the
    // plain song.
    at(800, {0x99, 76, 127});
    at(850, {0x89, 76, 0});
    // Ending the track at 2 x 768 ticks makes the pattern two full bars long, so a count-in of one
    // bar cannot come from the pattern's length alone.
    at(1536, {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    // The track length goes in most significant byte first. The events above take 49 bytes, so
    // this appends 0, 0, 0, 49.
    for (int s = 24; s >= 0; s -= 8) file.push_back(uint8_t(body.size() >> s));
    file.insert(file.end(), body.begin(), body.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// RMS of a 16-bit stereo WAV's samples from second a to second b.
double Rms(const std::vector<uint8_t>& wav, double a, double b) {
    // Seconds become whole frames before they become bytes, so the range starts on a left sample:
    // 0.5 s gives 44 + 22,050 * 4 = 88,244. An end past the file is cut to its size, and an empty
    // range yields 0.
    const size_t from = 44 + size_t(a * 44100) * 4, to = std::min(wav.size(), 44 + size_t(b * 44100) * 4);
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i + 2 <= to; i += 2, ++n) sum += std::pow(double(int16_t(U16(wav, i))), 2);
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

TEST(MidiCli, RenderWithACountInPutsOnePatternBarBeforeTheSong) {
    TempDir dir;
    const std::string pattern = dir.path + "pattern.mid", song = WriteShortSong(dir.path);
    WritePattern(pattern);
    const std::string plain = dir.path + "plain.wav", counted = dir.path + "counted.wav";
    std::string output;
    const std::string common = " --font " + kFont + " --workdir " + dir.path;
    ASSERT_EQ(RunCommand(Cli() + "render " + song + " -o " + plain + common, &output), 0) << output;
    ASSERT_EQ(RunCommand(Cli() + "render " + song + " -o " + counted + " --count-in " + pattern + common, &output), 0)
        << output;
    const std::vector<uint8_t> a = ReadAll(plain), b = ReadAll(counted);
    constexpr double kBar = 2.0, kBeat = 0.5;
    // The headers cancel out in the subtraction, which leaves 2 s * 44,100 = 88,200 frames of 4
    // bytes.
    EXPECT_EQ((b.size() - a.size()) / 4, size_t(kBar * 44100)) << "one bar longer";
    // Each beat is compared with its own silence, so the font's loudness does not matter. The
    // quiet window opens 0.175 s after the note-off and closes 0.05 s before the next beat.
    for (int beat = 0; beat < 4; ++beat) {
        SCOPED_TRACE("beat " + std::to_string(beat));
        EXPECT_GT(Rms(b, beat * kBeat, beat * kBeat + 0.04), 8.0 * Rms(b, beat * kBeat + 0.3, beat * kBeat + 0.45))
            << "a claves on the beat, quiet between";
    }
    // After the bar, the song as it was.
    EXPECT_NEAR(Rms(b, kBar + 0.05, kBar + 1.0), Rms(a, 0.05, 1.0), 0.02 * Rms(a, 0.05, 1.0));

    // This is the short song written above, not the file DemoSong() names.
    const std::string& demoSong = song;
    const std::string notMidi = dir.path + "not.mid";
    std::ofstream(notMidi) << "no MIDI here";
    EXPECT_EQ(RunCommand(Cli() + "render " + demoSong + " -o " + counted + " --count-in " + notMidi + common, &output), 1);
    EXPECT_NE(output.find("count-in pattern is not a standard MIDI file"), std::string::npos) << output;
}

TEST(MidiCli, ExportMidiStoresTheFileOrRendersItThroughAnInstrument) {
    TempDir dir;
    std::string output;
    const std::string mid = dir.path + "copy.mid", wav = dir.path + "song.wav";
    ASSERT_EQ(RunCommand(Cli() + "export-midi " + DemoSong() + " -o " + mid + " --workdir " + dir.path, &output), 0)
        << output;
    EXPECT_EQ(ReadAll(mid), ReadAll(DemoSong()));
    EXPECT_NE(output.find("100%"), std::string::npos) << output;
    // The .wav name selects rendering, where .mid above stored the bytes. WriteShortSong writes
    // its file while the command line is being built, so the song exists before the command runs.
    ASSERT_EQ(RunCommand(Cli() + "export-midi " + WriteShortSong(dir.path) + " -o " + wav + " --instrument 3 --font " +
                             kFont + " --workdir " + dir.path, &output), 0)
        << output;
    const std::vector<uint8_t> rendered = ReadAll(wav);
    // Two bars of 2 s make at least 176,400 frames. This is a lower bound because a tail may
    // follow the last bar.
    EXPECT_GE((rendered.size() - 44) / 4, size_t(4.0 * 44100)) << "the whole song";
    EXPECT_GT(Rms(rendered, 0.0, 0.5), 300.0) << "the chord of the first beat";

    std::ofstream(dir.path + "not.mid") << "no MIDI here";
    struct Case {
        std::string args, message;
    } cases[] = {
        {dir.path + "not.mid -o " + dir.path + "x.mid", "not a MIDI file"},
        {dir.path + "not.mid -o " + dir.path + "x.wav", "not a MIDI file"},
        {DemoSong() + " -o " + dir.path + "x.ogg", "must end in .wav, .mp3 or .mid"},
        {DemoSong() + " -o " + dir.path + "no/dir/x.mid", "No such file or directory"},
        {DemoSong() + " -o " + dir.path + "x.wav --instrument 300", "--instrument is 0 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(RunCommand(Cli() + "export-midi " + c.args + " --workdir " + dir.path, &output), 1);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
    // The refused commands above named these two outputs, so neither may have been created.
    EXPECT_FALSE(fs::exists(dir.path + "x.mid"));
    EXPECT_FALSE(fs::exists(dir.path + "x.wav"));
}

TEST(MidiCli, DemoAuditionsTheFileOnTheNullOutput) {
    TempDir dir;
    const std::string capture = dir.path + "played.wav";
    std::string output;
    // From bar 24 of 26 at 100 a minute: 7.2 s, on a clock 16 times as fast.
    const int rc = RunCommand("KESTRUNE_VIRTUAL_SPEED=16 KESTRUNE_NULL_OUTPUT_WAV=" + capture + " " + Cli() + "demo " +
                                  DemoSong() + " --program 24 --from-bar 24 --instrument 5 --font " + kFont +
                                  " --workdir " + dir.path,
                              &output);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("end of demo"), std::string::npos) << output;
    const std::vector<uint8_t> played = ReadAll(capture);
    // Asks for more than one second of sound (176,400 bytes), well under the 7.2 s played: three
    // bars of four beats at 0.6 s. It must stop the test on failure, because the next line
    // subtracts the header from an unsigned size.
    ASSERT_GT(played.size(), 44u + 4 * 44100);
    EXPECT_GT(Rms(played, 0.0, double(played.size() - 44) / 4 / 44100), 50.0) << "the demo sounded";

    // The channel, program and low bar cases each use the first value outside the allowed range;
    // bar 40 lies beyond the song's 26.
    struct Case {
        std::string args, message;
    } cases[] = {
        {dir.path + "missing.mid", "missing.mid"},
        {DemoSong() + " --channel 16", "--channel is 0 to 15"},
        {DemoSong() + " --program 128", "--program is 0 to 127"},
        {DemoSong() + " --from-bar 0", "--from-bar counts from 1"},
        {DemoSong() + " --from-bar 40", "past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(RunCommand(Cli() + "demo " + c.args + " --workdir " + dir.path, &output), 1);
        EXPECT_NE(output.find("kestrune: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
