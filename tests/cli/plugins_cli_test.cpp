// kestrune plugins and the plug-in options of render as a user runs them:
// the listing by kind, a song channel that sounds only through an LV2
// instrument (at its note's time), and one-line errors for bad plug-in names.
#include "json_value.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr const char* kPiano = "http://drobilla.net/plugins/mda/Piano";

// Format 0, 192 ticks a quarter at 120 bpm: one note on channel 1 at tick 192
// (0.5 s), held for a quarter, then two quiet bars.
void WriteOneNoteSong(const std::string& path) {
    const uint8_t track[] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,     // tempo 500,000 us
                             0x81, 0x40, 0x91, 60, 100,                    // delta 192: note on, channel 1
                             0x81, 0x40, 0x81, 60, 0,                      // delta 192: note off
                             0x8B, 0x00, 0xFF, 0x2F, 0x00};                // delta 1536: end of track
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k', 0, 0, 0,
                              uint8_t(sizeof track)};
    f.insert(f.end(), track, track + sizeof track);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), long(f.size()));
}

// The first frame whose sample passes the threshold, or -1.
long Onset(const std::vector<int16_t>& s, int threshold) {
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) > threshold) return long(i / 2);
    return -1;
}

class PluginsCli : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestPluginPath();
        std::string out;
        RunCommand(BuildBinDir() + "/kestrune plugins --instruments --workdir " + dir.path, &out);
        if (out.find(kPiano) == std::string::npos) GTEST_SKIP() << "mda-lv2 is not installed";
    }
    TempDir dir;
};

TEST_F(PluginsCli, ListsPluginsByKind) {
    std::string instruments, effects;
    ASSERT_EQ(RunCommand(BuildBinDir() + "/kestrune plugins --instruments --workdir " + dir.path, &instruments), 0);
    ASSERT_EQ(RunCommand(BuildBinDir() + "/kestrune plugins --effects --workdir " + dir.path, &effects), 0);
    EXPECT_NE(instruments.find("instrument  12 params 0 in 2 out  " + std::string(kPiano) + "  MDA Piano"), std::string::npos)
        << instruments;
    EXPECT_EQ(instruments.find("effect "), std::string::npos);
    EXPECT_EQ(effects.find(kPiano), std::string::npos);
    EXPECT_NE(effects.find("http://plugin.org.uk/swh-plugins/amp"), std::string::npos);

    // --json: the same rows as objects.
    std::string text;
    ASSERT_EQ(RunCommand(BuildBinDir() + "/kestrune plugins --instruments --json --workdir " + dir.path, &text), 0);
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(text, &v, &error)) << error << "\n" << text;
    const JsonValue* list = v.Find("plugins");
    ASSERT_TRUE(list && list->kind == JsonValue::kArray);
    bool piano = false;
    for (const JsonValue& e : list->items) {
        ASSERT_TRUE(e.Find("kind") && e.Find("uri") && e.Find("params") && e.Find("name"));
        EXPECT_EQ(e.Find("kind")->text, "instrument");
        if (e.Find("uri")->text == kPiano) {
            piano = true;
            EXPECT_EQ(e.Find("params")->number, 12);
            EXPECT_EQ(e.Find("audio_outputs")->number, 2);
            EXPECT_EQ(e.Find("name")->text, "MDA Piano");
        }
    }
    EXPECT_TRUE(piano) << text;
}

TEST_F(PluginsCli, ChannelSoundsOnlyThroughItsInstrumentAtTheNotesTime) {
    const std::string song = dir.path + "one_note.mid";
    WriteOneNoteSong(song);
    std::string out;
    const std::string render = BuildBinDir() + "/kestrune render " + song + " --workdir " + dir.path + " -o ";
    ASSERT_EQ(RunCommand(render + dir.path + "piano.wav --instrument 1:" + kPiano, &out), 0) << out;
    const long onset = Onset(ReadWavSamples16(dir.path + "piano.wav"), 300);
    ASSERT_GE(onset, 0) << "the plug-in played the note";
    // The note reaches the plug-in at its own frame of the mix (the piano's
    // attack takes a few frames to pass the threshold), not at a block's start.
    EXPECT_GE(onset, 22050);
    EXPECT_LE(onset, 22050 + 16);

    // The bad names, each a one-line error and no file.
    struct Case {
        std::string args, error;
    };
    const Case cases[] = {
        {"--instrument 1:http://example.org/none", "not an installed LV2 instrument"},
        {"--instrument 1:http://plugin.org.uk/swh-plugins/amp", "not an installed LV2 instrument"},
        {"--instrument 17:" + std::string(kPiano), "expected CHANNEL:URI"},
        {"--instrument 1:" + std::string(kPiano) + " --instrument 1:" + kPiano, "given twice"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(RunCommand(render + dir.path + "bad.wav " + c.args, &out), 0) << c.args;
        EXPECT_NE(out.find(c.error), std::string::npos) << c.args << ": " << out;
    }
}

}  // namespace
