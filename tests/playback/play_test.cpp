// The song played through the engine's exports onto the null output, whose
// capture file (KESTRUNE_NULL_OUTPUT_WAV) is checked: where notes, clips and
// beats land, what KE_Stop silences and rewinds, and live tempo changes.  The
// virtual clock runs fast (KESTRUNE_VIRTUAL_SPEED), so seconds of song take
// a fraction of a second.
#include "kestrune.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "midi_fixture.h"
#include "null_capture.h"
#include "playback/compose.h"
#include "tracks/track_model.h"
#include "test_support.h"
#include "singer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kClaves = 75;
constexpr int kWoodBlock = 76;

void WriteToneWav(const std::string& path, double seconds, double hz) { singer::WriteToneWav(path, seconds, hz, 16000); }

using Play = NullOutputPlay;

// Minutes of song: a faster clock (the mix is mostly silence and cheap).
class LongPlay : public Play {
protected:
    LongPlay() { speed = "80"; }
};

TEST_F(Play, FromBarTwoTheSongAndItsClipsStartInStep) {
    // Bar 1 has a wood block that must not be heard; bar 2 a claves hit.
    // Track 2 holds a 600 Hz tone at bar 2.5, track 1 a 1 kHz tone at bar 3.
    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 9, 768, 96, kWoodBlock, 127).Note(1, 9, 1536, 96, kClaves, 127).EndAt(1, 6 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    const std::string high = dir.path + "high.wav", low = dir.path + "low.wav";
    WriteToneWav(high, 0.5, 1000);
    WriteToneWav(low, 0.3, 600);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_GT(KE_AudioLoad(1, 3.0, 0.0, high.c_str()), 0.0);
    ASSERT_GT(KE_AudioLoad(2, 2.5, 0.0, low.c_str()), 0.0);
    const double bar = g.secondsPerBar * kRate;  // 75 bpm: 3.2 s

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first play" : "played again after KE_Stop");
        const size_t mark = CapturedFrames(capture);
        ASSERT_EQ(KE_Play(nullptr, 2.0, 0x02 | 0x08), 0u);
        const size_t started = CapturedFrames(capture);  // "at once" counts from the call's return
        ASSERT_TRUE(WaitFrames(Seconds(4.5)));
        ASSERT_EQ(KE_Stop(), 0u);
        EXPECT_EQ(BASS_ChannelGetPosition(g.composes[0]->stream, BASS_POS_MIDI_TICK), 0u) << "rewound";
        EXPECT_EQ(audioTracks[1]->playChannel, 0u);
        ASSERT_TRUE(WaitFrames(Seconds(1.0)));
        std::vector<float> x = CapturedMono(capture);
        std::vector<long> on = Onsets(x, mark, 0.02f);
        ASSERT_EQ(on.size(), 3u) << "claves, low tone, high tone: no wood block from bar 1";
        EXPECT_LT(on[0] - long(started), long(Seconds(0.3))) << "the song starts at once";
        // The synthesis starts notes on 64-frame blocks: the compose is in
        // step within 1.5 ms; the two clips to the millisecond.
        EXPECT_NEAR(double(on[1] - on[0]), bar / 2, 1.5 * kRate / 1000.0);
        EXPECT_NEAR(double(on[2] - on[1]), bar / 2, kRate / 1000.0);
        EXPECT_NEAR(PeakFrequency(x, size_t(on[1]) + 441, 8192, 300, 1500), 600.0, 6.0);
        EXPECT_NEAR(PeakFrequency(x, size_t(on[2]) + 441, 8192, 300, 1500), 1000.0, 6.0);
        // The high tone lasts 0.5 s, then its track leaves the mix; after the stop, silence.
        EXPECT_GT(Rms(x, size_t(on[2]) + Seconds(0.1), Seconds(0.3)), 0.1);
        EXPECT_LT(Rms(x, size_t(on[2]) + Seconds(0.6), Seconds(0.3)), 0.002);
        EXPECT_LT(Rms(x, x.size() - Seconds(0.5), Seconds(0.5)), 1e-4) << "KE_Stop silences";
    }
}

TEST_F(Play, FromBarFiveAtAnImposedTempoTheSongAndAClipAcrossTheStartKeepTheEngineTimeline) {
    // A 100-bpm song: a wood block opens bar 4 (not to be heard), claves open
    // bars 5 and 6.  Track 1 holds a clip from bar 4.5 across the start: a
    // bar of silence, then a 1 kHz tone (at bar 5.5 on the engine's time line).
    MidiFile f(2);
    f.Tempo(0, 100).Note(1, 9, 3 * 768, 96, kWoodBlock, 127);
    f.Note(1, 9, 4 * 768, 96, kClaves, 127).Note(1, 9, 5 * 768, 96, kClaves, 127).EndAt(1, 8 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    for (int tempo : {75, 120}) {  // slower and faster than the file's
        SCOPED_TRACE("engine tempo " + std::to_string(tempo));
        ASSERT_EQ(KE_SetTempo(tempo), 0u);
        // Loaded afresh: the first play of the song is the one that was off.
        KE_FreeComposes();
        ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
        const double bar = g.secondsPerBar * kRate;
        std::vector<int16_t> clip(size_t(bar), 0);
        for (size_t i = 0; i < size_t(0.3 * kRate); ++i)
            clip.push_back(int16_t(16000 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate)));
        const std::string path = dir.path + "late.wav";
        ASSERT_TRUE(singer::WriteWav(path, clip));
        ASSERT_GT(KE_AudioLoad(1, 3.5, 0.0, path.c_str()), 0.0);

        const size_t mark = CapturedFrames(capture);
        ASSERT_EQ(KE_Play(nullptr, 4.0, 0x02 | 0x08), 0u);
        // The device's clock runs on at 25 times real time: "at once" counts
        // from when the call returned, which a busy machine can delay.
        const size_t started = CapturedFrames(capture);
        const DWORD stream = g.composes[0]->stream;
        // Bar 5's time at the engine's tempo, plus what the device may have
        // pulled since the call (its clock does not wait for this thread).
        const double at = BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetPosition(stream, BASS_POS_BYTE));
        const double pulled = double(CapturedFrames(capture) - mark + 8192) / kRate;
        EXPECT_GE(at, 4 * g.secondsPerBar - 1.0 / kRate) << "the start's bytes are bar 5's time at the engine's tempo";
        EXPECT_LE(at, 4 * g.secondsPerBar + pulled) << "the start's bytes are bar 5's time at the engine's tempo";
        ASSERT_TRUE(WaitFrames(size_t(1.4 * bar)));
        ASSERT_EQ(KE_Stop(), 0u);
        std::vector<float> x = CapturedMono(capture);
        std::vector<long> on = Onsets(x, mark, 0.02f);
        ASSERT_EQ(on.size(), 3u) << "claves, the clip's tone, claves: no wood block";
        EXPECT_LT(on[0] - long(started), long(Seconds(0.3))) << "the song starts at once";
        EXPECT_NEAR(double(on[1] - on[0]), bar / 2, 1.5 * kRate / 1000.0) << "the clip is in step with the song";
        EXPECT_NEAR(double(on[2] - on[0]), bar, 1.5 * kRate / 1000.0) << "a bar at the engine's tempo";
        EXPECT_NEAR(PeakFrequency(x, size_t(on[1]) + 441, 8192, 300, 1500), 1000.0, 6.0);
    }
}

TEST_F(LongPlay, TwoTracksStayInStepWithTheComposeOverThreeMinutes) {
    // 56 bars at 75 bpm (179 s).  Claves open bars 8, 24, 40 and 54; half a
    // bar after each, a clip of track 1 or 2 (tracks alternate, two clips each).
    const int bars[] = {8, 24, 40, 54};
    MidiFile f(2);
    f.Tempo(0, 120).EndAt(1, 56 * 768);
    for (int b : bars) f.Note(1, 9, uint32_t(b) * 768, 96, kClaves, 127);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    const std::string high = dir.path + "high.wav", low = dir.path + "low.wav";
    WriteToneWav(high, 0.4, 1000);
    WriteToneWav(low, 0.4, 600);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    for (int i = 0; i < 4; ++i)
        ASSERT_GT(KE_AudioLoad(1 + i % 2, bars[i] + 0.5, 0.0, (i % 2 ? low : high).c_str()), 0.0);
    const double bar = g.secondsPerBar * kRate;
    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x02 | 0x08), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(55 * g.secondsPerBar)));
    KE_Stop();
    std::vector<float> x = CapturedMono(capture);
    std::vector<long> on = Onsets(x, mark, 0.02f);
    ASSERT_EQ(on.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("bar " + std::to_string(bars[i]));
        EXPECT_NEAR(double(on[size_t(2 * i + 1)] - on[size_t(2 * i)]), bar / 2, 1.5 * kRate / 1000.0);
        EXPECT_NEAR(double(on[size_t(2 * i + 1)] - on[1]), (bars[i] - bars[0]) * bar, kRate / 1000.0)
            << "the clips keep to the song's timeline";
        EXPECT_NEAR(PeakFrequency(x, size_t(on[size_t(2 * i + 1)]) + 441, 8192, 300, 1500), i % 2 ? 600.0 : 1000.0, 6.0);
    }
}

TEST_F(Play, ASingleTrackPlaysAloneTimedByTheMutedCompose) {
    const std::string low = dir.path + "low.wav", high = dir.path + "high.wav";
    WriteToneWav(low, 0.3, 600);
    WriteToneWav(high, 0.3, 1000);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_GT(KE_AudioLoad(1, 0.5, 0.0, high.c_str()), 0.0);
    ASSERT_GT(KE_AudioLoad(2, 0.5, 0.0, low.c_str()), 0.0);
    EXPECT_EQ(KE_Play(nullptr, 0.0, 0x800 | 2), 1u) << "no compose to time it";
    EXPECT_EQ(KE_Play(nullptr, 0.0, 0x800 | 7), 1u) << "no track 7";

    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 9, 0, 96, kClaves, 127).EndAt(1, 4 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    // A single track is played as it is built: KE_AudioGetLength builds it.
    ASSERT_GT(KE_AudioGetLength(2), 0u);
    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x800 | 2), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(2.5)));
    KE_Stop();
    std::vector<float> x = CapturedMono(capture);
    std::vector<long> on = Onsets(x, mark, 0.02f);
    ASSERT_EQ(on.size(), 1u) << "only track 2: no claves, no track 1";
    EXPECT_NEAR(PeakFrequency(x, size_t(on[0]) + 441, 8192, 300, 1500), 600.0, 6.0);
}

TEST_F(Play, ANewBeatPatternTakesOverAtTheRunningTick) {
    ASSERT_EQ(KE_EnableSpeaker(1), 0u);  // clicks
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x10), 0u);
    EXPECT_EQ(g.songPlaying, 0) << "beat only";
    ASSERT_TRUE(WaitFrames(Seconds(1.0)));
    const DWORD clicks = g.beatStream;
    BASS_ChannelSetAttribute(clicks, BASS_ATTRIB_VOL, 0.5f);
    LogCapture log;
    ASSERT_EQ(KE_EnableSpeaker(0), 0u);  // drums, from the same tick
    const DWORD drums = g.beatStream;
    ASSERT_NE(drums, clicks);
    EXPECT_EQ(log.CountStartingWith("Set beat pos: "), 1);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(drums), gDevices.outputMixer);
    EXPECT_GT(BASS_ChannelGetPosition(drums, BASS_POS_MIDI_TICK), 0u);
    float volume = 0;
    BASS_ChannelGetAttribute(drums, BASS_ATTRIB_VOL, &volume);
    EXPECT_FLOAT_EQ(volume, 0.5f) << "the volume carries over";
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_EQ(g.beatStream, 0u);
}

TEST_F(Play, TheBeatClicksOnEveryBeatOfEachMeter) {
    ASSERT_EQ(KE_EnableSpeaker(1), 0u);
    ASSERT_EQ(KE_SetTempo(120), 0u);
    struct MeterCase {
        int32_t code;
        int clicksPerBar;
        double spacing;  // seconds
    } cases[] = {{0, 4, 0.5}, {1, 3, 0.5}, {2, 2, 0.5}, {3, 6, 0.25}};
    for (const MeterCase& c : cases) {
        SCOPED_TRACE("meter code " + std::to_string(c.code));
        KE_SetTimeSignature(c.code);
        const double bar = c.clicksPerBar * c.spacing;
        const size_t mark = CapturedFrames(capture);
        ASSERT_EQ(KE_Play(nullptr, 0.0, 0x10), 0u);
        ASSERT_TRUE(WaitFrames(Seconds(2 * bar + 0.1)));
        KE_Stop();
        std::vector<float> x = CapturedMono(capture);
        std::vector<long> on = Onsets(x, mark, 0.0015f, Seconds(c.spacing / 3));
        ASSERT_GE(on.size(), size_t(2 * c.clicksPerBar)) << "every beat of two bars";
        for (int i = 1; i < 2 * c.clicksPerBar; ++i)
            EXPECT_NEAR(double(on[size_t(i)] - on[size_t(i) - 1]) / kRate, c.spacing, 0.002) << "beat " << i;
    }
}

TEST_F(Play, ALiveTempoChangeMovesTheFollowingNotes) {
    MidiFile f(2);
    f.Tempo(0, 120);
    for (uint32_t beat = 0; beat < 64; ++beat) f.Note(1, 9, beat * 192, 48, kClaves, 120);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x02), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(4.0)));  // 75 bpm: a beat each 0.8 s
    ASSERT_EQ(KE_SetTempo(150), 0u);         // from here a beat each 0.4 s
    ASSERT_TRUE(WaitFrames(Seconds(3.0)));
    KE_Stop();
    std::vector<float> x = CapturedMono(capture);
    std::vector<long> on = Onsets(x, mark, 0.02f, Seconds(0.15));
    ASSERT_GE(on.size(), 10u);
    for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(double(on[i] - on[i - 1]) / kRate, 0.8, 0.002) << "before, beat " << i;
    for (size_t i = on.size() - 4; i < on.size(); ++i)
        EXPECT_NEAR(double(on[i] - on[i - 1]) / kRate, 0.4, 0.002) << "after, beat " << i;
}

struct SongEnd {
    std::atomic<int> fired{0};
    std::atomic<QWORD> position{0};
};

void WINAPI OnSongEnd(HSYNC, DWORD channel, DWORD, void* user) {
    auto* end = static_cast<SongEnd*>(user);
    end->position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    ++end->fired;
}

TEST_F(Play, ATempoChangeWhilePlayingKeepsTheSongsFiguresOnWhatItPlays) {
    // Eight claves a beat apart in a 100-bpm file; the song ends half a beat
    // after the last one.  Played at 75, then at 150 from the second beat on.
    MidiFile f(2);
    f.Tempo(0, 100).EndAt(1, 8 * 192);
    for (uint32_t beat = 0; beat < 8; ++beat) f.Note(1, 9, beat * 192, 96, kClaves, 120);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_Play(nullptr, 0.0, 0x02), 0u);
    const DWORD stream = g.composes[0]->stream;
    SongEnd end;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0, OnSongEnd, &end), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(1.2)));  // a beat and a half at 75
    ASSERT_EQ(KE_SetTempo(150), 0u);
    // The tick the change took effect at (the stream renders ahead of what was heard).
    const QWORD changedAt = BASS_ChannelGetPosition(stream, BASS_POS_MIDI_TICK);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_MIDI_TICK), 8u * 192);
    std::vector<BASS_MIDI_EVENT> notes(16);
    ASSERT_EQ(BASS_MIDI_StreamGetEvents(stream, 1, MIDI_EVENT_NOTE, notes.data()), 16u);
    for (int i = 0; i < 400 && !end.fired; ++i) ASSERT_TRUE(WaitFrames(Seconds(0.05)));
    KE_Stop();
    ASSERT_EQ(end.fired, 1) << "the song's end came";
    EXPECT_EQ(end.position, length) << "where the length read after the change said";
    // The last note-off, half a beat before the end (at 150, unless a loaded
    // machine let the song run past it before the change).
    EXPECT_NEAR(BASS_ChannelBytes2Seconds(stream, length - notes[15].pos), changedAt <= notes[15].tick ? 0.2 : 0.4,
                1.0 / kRate);
    // The notes sound where their records, read after the change, put them.
    std::vector<float> x = CapturedMono(capture);
    std::vector<long> on = Onsets(x, mark, 0.02f, Seconds(0.15));
    ASSERT_EQ(on.size(), 8u);
    for (size_t i = 1; i < 8; ++i)
        EXPECT_NEAR(double(on[i] - on[0]) / kRate, BASS_ChannelBytes2Seconds(stream, notes[2 * i].pos - notes[0].pos),
                    1.5 / 1000.0)
            << "note " << i;
}

TEST_F(Play, OverridesAndChannelSettingsActWhenPlayStartsInTheMiddle) {
    MidiFile f(2);
    f.Tempo(0, 120).Volume(1, 0, 0, 100).Pan(1, 0, 0, 64).Program(1, 0, 0, 0).Note(1, 0, 0, 8 * 768, 60);
    f.EndAt(1, 8 * 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(KE_LoadCompose(4, song.data(), int32_t(song.size()), 0, kFont), 0u);
    ASSERT_EQ(KE_SetTrackEvent(MIDI_EVENT_PROGRAM, 1, 4, 0, 40, 4), 0u);
    ASSERT_EQ(KE_SetMidiTrackParam(4, 0, 0, 50), 0u);
    ASSERT_EQ(KE_SetMidiTrackParam(4, 0, 1, 10), 0u);
    ASSERT_EQ(KE_Play(nullptr, 2.0, 0x02), 0u);
    const DWORD stream = g.composes[0]->stream;
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(stream, 0, MIDI_EVENT_PROGRAM), 40u) << "the program range holds bar 2";
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(stream, 0, MIDI_EVENT_VOLUME), 50u) << "half the file's 100";
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(stream, 0, MIDI_EVENT_PAN), 74u) << "centred in the file: 64 + 10";
    ASSERT_TRUE(WaitFrames(Seconds(0.5)));
    // Live: a quarter of the file's volume now.
    ASSERT_EQ(KE_SetMidiTrackParam(4, 0, 0, 25), 0u);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(stream, 0, MIDI_EVENT_VOLUME), 25u);
    KE_Stop();
}

}  // namespace
