// Composes over the real synthesis run-time and soundfont: the order of the
// compose list, refused images, the channel map, and what the streams sound
// like once the event sync imposes the engine's tempo and volume ranges.
#include "midi_fixture.h"
#include "model_fixture.h"
#include "playback/compose.h"
#include "playback/track_controls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kFont = kTestFont;
constexpr int kFlute = 73;

// Renders a decoding stream: interleaved stereo floats.
std::vector<float> Render(DWORD stream, double seconds) {
    const size_t frames = size_t(seconds * 44100);
    std::vector<int16_t> pcm(frames * 2);
    size_t got = 0;
    while (got < pcm.size()) {
        DWORD n = BASS_ChannelGetData(stream, pcm.data() + got, DWORD((pcm.size() - got) * 2));
        if (n == 0 || n == 0xFFFFFFFFu) break;
        got += n / 2;
    }
    std::vector<float> out(got);
    for (size_t i = 0; i < got; ++i) out[i] = pcm[i] / 32768.0f;
    return out;
}

std::vector<int32_t> ComposeIds() {
    std::vector<int32_t> ids;
    for (Compose* c : g.composes) ids.push_back(c->composeId);
    return ids;
}

// One flute note of `bars` bars at the start, in a file that lasts `bars` bars.
std::vector<uint8_t> Song(uint32_t bars, double bpm = 120) {
    MidiFile f(2);
    f.Tempo(0, bpm).Meter(0, 4, 2).Program(1, 0, 0, kFlute).Note(1, 0, 0, 192, 69).EndAt(1, bars * 768);
    return f.Bytes();
}

class Composes : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        if (!FontAvailable()) GTEST_SKIP() << "the synthesis run-time opens no soundfonts yet";
    }
};

TEST_F(Composes, TheLongestComposeComesFirst) {
    const std::vector<uint8_t> two = Song(2), four = Song(4), four2 = Song(4), one = Song(1);
    ASSERT_EQ(LoadCompose(1, two.data(), int32_t(two.size()), 0, kFont), 0u);
    ASSERT_EQ(LoadCompose(2, four.data(), int32_t(four.size()), 0, nullptr), 0u) << "instrument 0 is found";
    ASSERT_EQ(LoadCompose(3, four2.data(), int32_t(four2.size()), 0, "/other/font.sf2"), 0u)
        << "the existing instrument is used, whatever the path";
    ASSERT_EQ(LoadCompose(4, one.data(), int32_t(one.size()), 0, nullptr), 0u);
    EXPECT_EQ(ComposeIds(), (std::vector<int32_t>{2, 1, 3, 4}));
    ASSERT_EQ(g.instruments.size(), 1u);
    EXPECT_EQ(g.instruments[0]->streams.size(), 4u) << "all four share one instrument";
    FreeComposes();
    EXPECT_TRUE(g.composes.empty());
    EXPECT_TRUE(g.instruments[0]->streams.empty());
    FreeComposes();  // an empty list: nothing happens
}

TEST_F(Composes, RefusedLoadsLeaveTheListAsItWas) {
    const std::vector<uint8_t> song = Song(2);
    ASSERT_EQ(LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    LogCapture log;
    const std::vector<uint8_t> garbage = {'M', 'T', 'h', 'x', 1, 2, 3};
    std::string longPath(300, 'a');
    struct Case {
        const char* name;
        const void* data;
        int32_t length;
        int32_t instrument;
        const char* font;
    } cases[] = {
        {"null image", nullptr, 10, 0, nullptr},
        {"empty image", song.data(), 0, 0, nullptr},
        {"negative length", song.data(), -5, 0, nullptr},
        {"not a MIDI file", garbage.data(), int32_t(garbage.size()), 0, nullptr},
        {"unknown instrument, no path", song.data(), int32_t(song.size()), 9, nullptr},
        {"font that does not load", song.data(), int32_t(song.size()), 9, "/nonexistent.sf2"},
        {"path longer than its slot", song.data(), int32_t(song.size()), 9, longPath.c_str()},
        {"plug-in that cannot be made", song.data(), int32_t(song.size()), 130, "/nonexistent.lv2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadCompose(5, c.data, c.length, c.instrument, c.font), 1u) << c.name;
        EXPECT_EQ(ComposeIds(), std::vector<int32_t>{1}) << c.name;
        EXPECT_EQ(g.instruments.size(), 1u) << c.name;
    }
    EXPECT_EQ(log.CountStartingWith("MIDI_StreamCreateFile error = "), 1);
}

TEST_F(Composes, EachChannelBelongsToTheFirstTrackThatSetsItsVolume) {
    MidiFile f(5);
    f.Tempo(0, 120).Volume(1, 0, 0, 100).Volume(2, 0, 0, 90).Volume(2, 3, 10, 80).Volume(3, 5, 0, 70);
    f.Note(4, 9, 0, 96, 36).EndAt(4, 768);  // track 4 sets no volume
    const std::vector<uint8_t> mapped = f.Bytes();
    ASSERT_EQ(LoadCompose(1, mapped.data(), int32_t(mapped.size()), 0, kFont), 0u);
    std::vector<int> expected(16, -1);
    expected[0] = 1;  // track 2's first volume event is on channel 0 too: the lower track wins
    expected[5] = 3;
    const Compose* c = g.composes[0];
    EXPECT_EQ(std::vector<int>(c->channelTrack, c->channelTrack + 16), expected);

    const std::vector<uint8_t> plain = Song(1);
    ASSERT_EQ(LoadCompose(2, plain.data(), int32_t(plain.size()), 0, nullptr), 0u);
    const Compose* p = FindComposeById(2);
    EXPECT_EQ(std::vector<int>(p->channelTrack, p->channelTrack + 16), std::vector<int>(16, -1));
}

TEST_F(Composes, AComposeSoundsAtItsPitchAndAtTheEngineTempo) {
    // Written at 120 bpm: the note at bar 1 would start at 2.0 s; the engine's
    // 75 bpm puts it at 3.2 s.
    MidiFile f(2);
    f.Tempo(0, 120).Meter(0, 4, 2).Program(1, 0, 0, kFlute).Note(1, 0, 768, 384, 69).EndAt(1, 4 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    std::vector<float> mono = MonoOf(Render(g.composes[0]->stream, 4.5));
    ASSERT_GE(mono.size(), size_t(4.5 * 44100) - 1);
    EXPECT_LT(Rms(mono, 0, 44100 * 3), 1e-4) << "silent before the note";
    long onset = Onset(mono, 0, 0.002);  // the flute speaks softly at first
    ASSERT_GT(onset, 0);
    EXPECT_NEAR(onset / 44100.0, 3.2, 0.03);
    EXPECT_GT(Rms(mono, size_t(onset) + 2205, 22050), 0.01);
    EXPECT_NEAR(PeakFrequency(mono, size_t(onset) + 4410, 16384, 200, 1000), 440.0, 4.0);
}

TEST_F(Composes, AVolumeRangeReplacesTheFileVolumeAtItsTick) {
    // The file sets volume 100 at bars 0 and 3 and 80 at bar 5; the range sets
    // 80 from bar 2 to bar 6 at 50 % channel volume.
    MidiFile f(2);
    f.Tempo(0, 120).Volume(1, 0, 0, 100).Volume(1, 0, 3 * 768, 100).Volume(1, 0, 5 * 768, 80);
    f.Note(1, 0, 0, 7 * 768, 69).EndAt(1, 8 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    Compose* c = g.composes[0];
    c->channelVolume[0] = 50;
    ASSERT_EQ(SetTrackEvent(MIDI_EVENT_VOLUME, 2, 6, 0, 80, 1), 0u);
    LogCapture log;
    const double bar = g.secondsPerBar;
    Render(c->stream, 1.0 * bar);  // bar 0's own event: no range, scaled to 50
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(c->stream, 0, MIDI_EVENT_VOLUME), 50u);
    Render(c->stream, 3.0 * bar);  // past bar 3: the range's 80, at 50 %
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(c->stream, 0, MIDI_EVENT_VOLUME), 40u);
    EXPECT_EQ(log.CountStartingWith("\xCA\xC2\xBC\xFE\xCD\xAC\xB2\xBD(\xD2\xF4\xC1\xBF)\xA3\xBA"), 1);
    ASSERT_NE(c->volumeOverrides, nullptr);
    Render(c->stream, 2.0 * bar);  // past bar 5: the file reaches 80, the range is used up
    EXPECT_EQ(c->volumeOverrides, nullptr);
    EXPECT_EQ(log.CountStartingWith("\xCA\xC2\xBC\xFE\xCD\xAC\xB2\xBD(\xD2\xF4\xC1\xBF)\xA3\xBA"), 2);
    bool deleted = false;
    for (const std::string& line : log.Lines()) deleted = deleted || line.find(" Delete 1536 bar - 0 chan - 80\n") != std::string::npos;
    EXPECT_TRUE(deleted);
}

}  // namespace
