// The demo and the prebeat through the exports a host calls, played onto the
// null output (its capture is checked): the demo keeps its own tempo, a
// forced program reaches all 16 channels, a negative position loops it where
// it stands, the instrument it moves to is taken only once it exists, and the
// prebeat replaces the built-in click until the meter changes.
#include "kestrune.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "midi_fixture.h"
#include "null_capture.h"
#include "playback/compose.h"
#include "playback/instruments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kClaves = 75;
constexpr uint32_t kNoDemo = 0x80004005u;

using Demo = NullOutputPlay;

bool Loops(DWORD stream) { return (BASS_ChannelFlags(stream, 0, 0) & BASS_SAMPLE_LOOP) != 0; }

std::vector<uint8_t> Image(const MidiFile& f) { return f.Bytes(); }

TEST_F(Demo, PlaysAtItsOwnTempoAndEveryChannelFollowsTheForcedProgram) {
    // 60 a minute in the file: a claves each second.  The engine runs at 150,
    // which the demo must not take.  The file sets program 0 on every channel
    // at the start and program 40 on channel 3 later, both replaced by 24.
    MidiFile f(2);
    f.Tempo(0, 60);
    for (int c = 0; c < 16; ++c) f.Program(1, c, 0, 0);
    f.Program(1, 3, 96, 40);
    for (uint32_t beat = 0; beat < 3; ++beat) f.Note(1, 9, beat * 192, 48, kClaves, 127);
    f.EndAt(1, 4 * 768);
    const std::vector<uint8_t> demo = Image(f);
    ASSERT_EQ(KE_SetTempo(150), 0u);
    ASSERT_EQ(KE_LoadDemo(demo.data(), int32_t(demo.size())), 0u);

    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_PlayDemo(nullptr, 0.0, -1, 24, -1, nullptr), 0u);
    EXPECT_EQ(g.songPlaying, 1);
    ASSERT_TRUE(WaitFrames(Seconds(2.6)));
    const DWORD stream = demoCompose.stream;
    for (DWORD c = 0; c < 16; ++c)
        EXPECT_EQ(BASS_MIDI_StreamGetEvent(stream, c, MIDI_EVENT_PROGRAM), 24u) << "channel " << c;
    ASSERT_EQ(KE_Stop(), 0u);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(stream), 0u) << "out of the mixer";
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_MIDI_TICK), 0u) << "rewound, still loaded";
    EXPECT_EQ(demoCompose.stream, stream);

    std::vector<long> on = Onsets(CapturedMono(capture), mark, 0.02f);
    ASSERT_GE(on.size(), 3u);
    EXPECT_NEAR(double(on[1] - on[0]) / kRate, 1.0, 0.002) << "the file's tempo, not the engine's 150";
    EXPECT_NEAR(double(on[2] - on[1]) / kRate, 1.0, 0.002);

    // 2.5 bars of 4/4 is tick 1,920.  The file is at the slowest tempo a MIDI
    // file can hold, so that the position read back has barely moved.
    MidiFile slow(2);
    slow.TempoMicros(0, 0xFFFFFF);
    for (int c = 0; c < 16; ++c) slow.Program(1, c, 0, 5);
    slow.Volume(1, 0, 1925, 90);
    slow.EndAt(1, 8 * 768);
    const std::vector<uint8_t> seekDemo = Image(slow);
    ASSERT_EQ(KE_LoadDemo(seekDemo.data(), int32_t(seekDemo.size())), 0u);
    // Channel 0 at half volume; the events go to channel 20, which has no
    // entry: the volume event passes as the file has it.
    ASSERT_EQ(KE_SetMidiTrackParam(-1, 0, 0, 50), 0u);
    ASSERT_EQ(KE_PlayDemo(nullptr, 2.5, 20, 24, -1, nullptr), 0u);
    const QWORD tick = BASS_ChannelGetPosition(demoCompose.stream, BASS_POS_MIDI_TICK);
    EXPECT_GE(tick, 1920u);
    EXPECT_LT(tick, 1920u + 768u);
    for (DWORD c = 0; c < 16; ++c)
        EXPECT_EQ(BASS_MIDI_StreamGetEvent(demoCompose.stream, c, MIDI_EVENT_PROGRAM), 24u)
            << "sent at once on channel " << c << " (the seek chased program 5)";
    ASSERT_TRUE(WaitFrames(Seconds(1.5)));  // past tick 1,925
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(demoCompose.stream, 0, MIDI_EVENT_VOLUME), 90u) << "unscaled";
    // A change acts from the next event; a negative value keeps the old one.
    EXPECT_EQ(KE_ChangeDemoParam(-1, 10), 1u);
    EXPECT_EQ(g.demoProgram.load(), 10);
    EXPECT_EQ(g.demoChannel.load(), 20);
    EXPECT_EQ(KE_ChangeDemoParam(3, -1), 1u);
    EXPECT_EQ(g.demoProgram.load(), 10);
    EXPECT_EQ(g.demoChannel.load(), 3);
    KE_Stop();
}

TEST_F(Demo, ANegativePositionLoopsFromWhereTheDemoStands) {
    // Half a second at 120 a minute: a claves on the first beat.
    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 9, 0, 48, kClaves, 127).EndAt(1, 192);
    const std::vector<uint8_t> demo = Image(f);
    ASSERT_EQ(KE_LoadDemo(demo.data(), int32_t(demo.size())), 0u);
    const DWORD stream = demoCompose.stream;
    EXPECT_FALSE(Loops(stream));
    BASS_ChannelSetPosition(stream, 96, BASS_POS_MIDI_TICK);  // where a host left it

    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_PlayDemo(nullptr, -1.0, -1, -1, -1, nullptr), 0u);
    EXPECT_GE(BASS_ChannelGetPosition(stream, BASS_POS_MIDI_TICK), 96u) << "not moved";
    EXPECT_TRUE(Loops(stream));
    ASSERT_TRUE(WaitFrames(Seconds(1.7)));
    KE_Stop();
    std::vector<long> on = Onsets(CapturedMono(capture), mark, 0.02f, Seconds(0.1));
    ASSERT_GE(on.size(), 3u) << "the half-second demo comes round again";
    EXPECT_NEAR(double(on[1] - on[0]) / kRate, 0.5, 0.002);
    EXPECT_NEAR(double(on[2] - on[1]) / kRate, 0.5, 0.002);
    EXPECT_GT(double(on[0] - long(mark)) / kRate, 0.2) << "the first round started half-way";

    // The loop stays on for the loaded demo, also from a position of 0 or more.
    ASSERT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, -1, nullptr), 0u);
    EXPECT_TRUE(Loops(stream));
    KE_Stop();
}

TEST_F(Demo, MovesToAnotherInstrumentOnlyOnceItExists) {
    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 0, 0, 96, 60).EndAt(1, 768);
    const std::vector<uint8_t> demo = Image(f);
    ASSERT_EQ(KE_LoadDemo(demo.data(), int32_t(demo.size())), 0u);
    const DWORD stream = demoCompose.stream;
    auto holds = [stream](const InstrumentEntry* e) {
        return e && std::count(e->streams.begin(), e->streams.end(), stream) == 1;
    };

    ASSERT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, 3, kCaptureFont), 0u);
    InstrumentEntry* three = demoCompose.instrument;
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->instrumentId, 3);
    EXPECT_TRUE(holds(three));
    ASSERT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, 3, nullptr), 0u);
    EXPECT_EQ(demoCompose.instrument, three) << "the same id keeps its instrument";
    EXPECT_TRUE(holds(three));

    // An id without an entry, without a path or with one that does not load,
    // or with one too long for its slot: the demo stays listed on entry 3,
    // which therefore can never be evicted under it.
    const std::string missing = dir.path + "missing.sf2";
    const std::string tooLong(300, 'x');
    struct Case {
        int id;
        const char* path;
        uint32_t result;
    } cases[] = {{9, nullptr, 0}, {9, missing.c_str(), 0}, {200, missing.c_str(), 0}, {9, tooLong.c_str(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("instrument " + std::to_string(c.id));
        EXPECT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, c.id, c.path), c.result);
        EXPECT_EQ(demoCompose.instrument, three);
        EXPECT_TRUE(holds(three));
    }
    for (int id = 10; id < 20; ++id) {  // enough new entries to evict every idle one
        std::vector<char> slot(256, 0);
        std::strncpy(slot.data(), kCaptureFont, slot.size() - 1);
        FindOrCreateInstrument(id, 1, slot.data());
    }
    EXPECT_NE(std::find(g.instruments.begin(), g.instruments.end(), three), g.instruments.end())
        << "entry 3 is never evicted while the demo sounds through it";

    ASSERT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, -1, nullptr), 0u);
    InstrumentEntry* fallback = demoCompose.instrument;
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->instrumentId, 255) << "a negative id is the default fonts";
    EXPECT_TRUE(holds(fallback));
    EXPECT_FALSE(holds(three)) << "left once the new entry existed";
    KE_Stop();
}

TEST_F(Demo, BadInputIsRefusedWithoutCopying) {
    EXPECT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, -1, nullptr), kNoDemo) << "before any demo";
    EXPECT_EQ(KE_ChangeDemoParam(1, 1), 1u);
    EXPECT_EQ(g.demoProgram.load(), -1) << "nothing stored without a demo";
    const char junk[] = "not a MIDI file at all";
    MidiFile f(2);
    f.Note(1, 0, 0, 96, 60);
    const std::vector<uint8_t> demo = Image(f);
    struct Case {
        const void* data;
        int32_t length;
        bool midiError;  // else 0x80004005
    } cases[] = {{nullptr, 100, false}, {demo.data(), 0, false}, {demo.data(), -7, false}, {junk, int32_t(sizeof junk), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        ASSERT_EQ(KE_LoadDemo(demo.data(), int32_t(demo.size())), 0u);
        const uint32_t r = KE_LoadDemo(c.data, c.length);
        if (c.midiError)
            EXPECT_EQ(r, uint32_t(BASS_ERROR_FILEFORM));
        else
            EXPECT_EQ(r, kNoDemo);
        EXPECT_EQ(demoCompose.stream, 0u) << "a failed load leaves no demo";
        EXPECT_EQ(KE_PlayDemo(nullptr, 0.0, -1, -1, -1, nullptr), kNoDemo);
    }
    // The prebeat: null data or a length of 0 or less only clears it.
    for (int32_t length : {0, -1, INT32_MIN}) {
        ASSERT_EQ(KE_LoadPrebeat(demo.data(), int32_t(demo.size())), 0u);
        ASSERT_EQ(g.prebeatSize, demo.size());
        EXPECT_EQ(KE_LoadPrebeat(demo.data(), length), 0u);
        EXPECT_EQ(g.prebeatData, nullptr);
        EXPECT_EQ(g.prebeatSize, 0u);
    }
    ASSERT_EQ(KE_LoadPrebeat(demo.data(), int32_t(demo.size())), 0u);
    EXPECT_EQ(KE_LoadPrebeat(nullptr, 64), 0u);
    EXPECT_EQ(g.prebeatSize, 0u);
    EXPECT_EQ(KE_LoadCompose(1, demo.data(), -3, 0, kCaptureFont), 1u) << "a negative compose length is 0";
    EXPECT_TRUE(g.composes.empty());
}

TEST_F(Demo, ThePrebeatReplacesTheClickUntilTheMeterChanges) {
    // One bar of 4/4 with a single claves on its first beat, at 120 a minute:
    // one onset every 2 s, where the click template has one every 0.5 s.
    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 9, 0, 48, kClaves, 127).EndAt(1, 768);
    const std::vector<uint8_t> pattern = Image(f);
    ASSERT_EQ(KE_EnableSpeaker(1), 0u);  // the click template otherwise
    ASSERT_EQ(KE_SetTempo(120), 0u);
    ASSERT_EQ(KE_LoadPrebeat(pattern.data(), int32_t(pattern.size())), 0u);

    size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x10), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(4.3)));
    KE_Stop();
    std::vector<long> on = Onsets(CapturedMono(capture), mark, 0.0015f, Seconds(0.15));
    ASSERT_GE(on.size(), 3u);
    EXPECT_LE(on.size(), 4u) << "no clicks between the pattern's beats";
    EXPECT_NEAR(double(on[1] - on[0]) / kRate, 2.0, 0.002) << "the pattern loops bar by bar";

    ASSERT_EQ(KE_SetTimeSignature(1), 0u);
    EXPECT_EQ(g.prebeatData, nullptr) << "made for the old meter";
    mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x10), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(1.7)));
    KE_Stop();
    on = Onsets(CapturedMono(capture), mark, 0.0015f, Seconds(0.15));
    ASSERT_GE(on.size(), 3u);
    EXPECT_NEAR(double(on[1] - on[0]) / kRate, 0.5, 0.002) << "the built-in click again";
}

}  // namespace
