// The sequencer and renderer under the real TimGM6mb soundfont: pitch,
// positions across tempo changes, seeking, event syncs at their sample,
// event records, live events and shared fonts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fonts.h"
#include "test_support.h"
#include "player.h"
#include "smf_fixture.h"

using namespace tessil;
using namespace fixture;

namespace {

const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Syncs fired during a render, with the frame each fired at.
struct Fired {
    // For a MIDI event sync, `param` is the event type and `data` holds the value with the channel
    // from bit 16 up: volume 90 on channel 1 is 90 | 1 << 16. For a tick sync, `param` is the
    // tick.
    DWORD type;
    QWORD param;
    DWORD data;
    uint64_t frame;
};

// The context behind a player's sink. `player` must be set before rendering, because RecFire reads
// the frame from it.
struct Recorder {
    Player* player = nullptr;
    std::vector<Fired> fired;
    bool tick_syncs = false;
    std::function<void(const Fired&)> on_fire;
};

// Answers which sync types are wanted: event syncs always, tick syncs only when a test sets
// `tick_syncs`, so the other tests see event records alone.
BOOL RecHas(void* ctx, DWORD type) {
    auto* r = static_cast<Recorder*>(ctx);
    return type == BASS_SYNC_MIDI_EVENT || (type == BASS_SYNC_MIDI_TICK && r->tick_syncs);
}

DWORD RecFire(void* ctx, DWORD type, QWORD param, DWORD data) {
    auto* r = static_cast<Recorder*>(ctx);
    // The frame is the player's own at the moment of the call, so the tests also check that the
    // clock stands at the event when its sync fires.
    r->fired.push_back({type, param, data, r->player->frame});
    // The reference points into `fired` and holds only until the vector grows, so a handler must
    // not use it after causing another record.
    if (r->on_fire) r->on_fire(r->fired.back());
    return 1;
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kFont, R_OK), 0) << "TimGM6mb soundfont missing";
        int error = 0;
        font_ = FontInit(kFont, &error);
        ASSERT_NE(font_, 0u);
    }
    void TearDown() override {
        // Players go before the font handle that their font sets name.
        for (Player* p : players_) DestroyPlayer(p);
        int error = 0;
        if (font_) FontFree(font_, &error);
    }

    // Parses `image` and builds a 16-channel player at 44100 Hz that plays through font_. The
    // fixture owns the player and destroys it in TearDown. The checks are EXPECT because gtest's
    // ASSERT macros need a function returning void.
    Player* Make(const std::vector<uint8_t>& image, DWORD flags = BASS_MIDI_NOCROP) {
        SmfSong song;
        EXPECT_EQ(ReadSmf(image.data(), image.size(), &song), SmfError::None);
        int error = 0;
        Player* p = CreatePlayer(&song, flags, 44100, 16, &error);
        EXPECT_NE(p, nullptr);
        players_.push_back(p);
        // One recorder serves every player, and it takes frames from the player made last; a test
        // that checks sync frames should render that one.
        recorder_.player = p;
        p->sink = {RecHas, RecFire, &recorder_};
        AttachPlayerFonts(p);
        // Preset -1 with bank 0 maps all the font's presets at their own numbers.
        BASS_MIDI_FONT f = {font_, -1, 0};
        EXPECT_TRUE(SetFonts(p, &f, 1, &error));
        return p;
    }

    // Returns interleaved samples, fewer than asked when the player delivers fewer frames, so the
    // size of the result tells how far it got.
    std::vector<float> Render(Player* p, DWORD frames) {
        std::vector<float> out(size_t(frames) * p->chans);
        DWORD got = PlayerRead(p, out.data(), frames);
        out.resize(size_t(got) * p->chans);
        return out;
    }

    HSOUNDFONT font_ = 0;
    Recorder recorder_;
    std::vector<Player*> players_;
};

// Frequency of the strongest component between 50 Hz and 2 kHz (Goertzel scan, 1 Hz steps).
double PeakFrequency(const std::vector<float>& stereo, size_t start, size_t count) {
    double best = 0, best_f = 0;
    for (double f = 50; f <= 2000; f += 1) {
        // The recurrence needs one cosine per frequency; s1 and s2 carry the last two states and
        // restart at zero for each candidate.
        double w = 2 * M_PI * f / 44100, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (size_t i = 0; i < count; ++i) {
            // Reads the left channel only; the caller must supply at least start + count frames.
            double x = stereo[2 * (start + i)];
            // The Hann window fades both ends of the stretch, so that cutting the tone at an
            // arbitrary point does not smear its energy over other frequencies.
            double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(count));
            double s = x * hann + coeff * s1 - s2;
            s2 = s1, s1 = s;
        }
        // The squared magnitude follows from the last two states alone; the phase is not needed.
        double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best) best = power, best_f = f;
    }
    return best_f;
}

// One key held for 960 ticks, two quarters: with no tempo event the MIDI default of 120 applies,
// so it lasts one second, or 44100 frames.
std::vector<uint8_t> OneNote(uint8_t program, uint8_t key) {
    Track t;
    Ev(t, 0, {0xC0, program});
    Ev(t, 0, {0x90, key, 100});
    Ev(t, 960, {0x80, key, 0});
    End(t, 0);
    return Smf(0, 480, {t});
}

TEST_F(PlayerTest, RenderedNoteHasThePitchOfItsKey) {
    for (uint8_t key : {69, 76, 81}) {
        SCOPED_TRACE(int(key));
        Player* p = Make(OneNote(73 /* flute */, key));
        std::vector<float> out = Render(p, 44100);
        ASSERT_EQ(out.size(), 2u * 44100);
        // Equal temperament from A4: key 69 gives 440 Hz, 76 about 659.3 Hz and 81 gives 880 Hz.
        double want = 440.0 * std::pow(2.0, (key - 69) / 12.0);
        // Skips the first 0.2 s, where the attack is, and ends at frame 25204, well before the
        // note is released at 44100.
        double got = PeakFrequency(out, 8820, 16384);
        // Two percent is under half a semitone (about 6 percent), so a note one key off fails.
        EXPECT_NEAR(got, want, want * 0.02);
    }
}

// Three tempos: 500000 us (0..960), 250000 us (960..1920), 1000000 us (1920..).
std::vector<uint8_t> TempoChanges() {
    // Times are deltas: the tempo events fall at ticks 0, 960 and 1920, and the track ends at
    // 2880.
    Track conductor;
    Tempo(conductor, 0, 500000);
    Tempo(conductor, 960, 250000);
    Tempo(conductor, 960, 1000000);
    End(conductor, 960);
    Track music;
    Ev(music, 0, {0xC0, 0});
    // Note i starts at tick 480 * i and stops 240 later, so on and off alternate every 240 ticks
    // up to 2640. The conductor track, ending at 2880, sets the song's length.
    for (int i = 0; i < 6; ++i) {
        Ev(music, i ? 240 : 0, {0x90, 60, 90});
        Ev(music, 240, {0x80, 60, 0});
    }
    End(music, 0);
    return Smf(1, 480, {conductor, music});
}

TEST_F(PlayerTest, TicksAndFramesConvertExactlyAcrossTempoChanges) {
    Player* p = Make(TempoChanges());
    // 480 ticks per quarter at 44100 Hz: 45.9375, 22.96875 and 91.875 frames per tick.
    EXPECT_EQ(PlayerFrameOfTick(p, 960), 44100u);
    // Each stretch adds to the one before: 44100 + 960 * 22.96875 = 66150, then 66150 + 960 *
    // 91.875 = 154350.
    EXPECT_EQ(PlayerFrameOfTick(p, 1920), 66150u);
    EXPECT_EQ(PlayerFrameOfTick(p, 2880), 154350u);
    EXPECT_EQ(PlayerLengthFrames(p), 154350u);
    // Takes ticks on both sides of each tempo change, where a conversion using the wrong stretch
    // or rounding would show.
    for (uint32_t tick : {0u, 1u, 479u, 959u, 960u, 961u, 1500u, 1919u, 1920u, 2001u, 2879u}) {
        SCOPED_TRACE(tick);
        uint64_t frame = PlayerFrameOfTick(p, tick);
        EXPECT_EQ(PlayerTickAtFrame(p, frame), tick);
        // A tick's frame is the first one at or past it. Tick 1 lies at 45.9375, so its frame is
        // 46 and frame 45 still belongs to tick 0. Tick 0 has no frame before it.
        EXPECT_EQ(PlayerTickAtFrame(p, frame - (tick ? 1 : 0)), tick ? tick - 1 : 0);
        int error = 0;
        ASSERT_TRUE(PlayerSeekTick(p, tick, &error));
        EXPECT_EQ(p->frame, frame);
        EXPECT_EQ(PlayerTickPosition(p), tick);
        ASSERT_TRUE(PlayerSeekFrame(p, frame, &error));
        EXPECT_EQ(PlayerTickPosition(p), tick);
    }
    // Rendering moves both clocks together.
    int error = 0;
    ASSERT_TRUE(PlayerSeekTick(p, 900, &error));
    // Tick 900 is at frame 41344, so this renders 2756 frames up to the tempo change and 11025
    // beyond it, which is 11025 / 22.96875 = 480 ticks.
    Render(p, DWORD(44100 - PlayerFrameOfTick(p, 900) + 11025));  // 480 ticks into the 250000 us stretch
    EXPECT_EQ(PlayerTickPosition(p), 1440u);
    EXPECT_EQ(p->frame, 55125u);
    int err = 0;
    // One tick past the song's end at 2880.
    EXPECT_FALSE(PlayerSeekTick(p, 2881, &err));
    EXPECT_EQ(err, BASS_ERROR_POSITION);
}

TEST_F(PlayerTest, ImposedTempoGovernsTheWholeTimelineAndKeepsSeekAndTempoInStep) {
    // The file plays at 120 (500000 us); the owner imposes 75 (800000 us) after a
    // seek, as a song transport does: the seek's byte position is then the one
    // of the imposed tempo, and ticks keep that rate through the file's own tempo changes.
    Player* p = Make(TempoChanges());
    int error = 0;
    ASSERT_TRUE(PlayerSeekTick(p, 768, &error));
    EXPECT_EQ(p->frame, PlayerFrameOfTick(p, 768));
    EXPECT_EQ(p->frame, 35280u);  // at the file's 120
    ASSERT_TRUE(PlayerEvent(p, 0, MIDI_EVENT_TEMPO, 800000, false, &error));
    const double fpt = 800000.0 * 44100 / (480 * 1e6);  // 73.5
    // The tick is kept and the frame moves, from 35280 to 768 * 73.5 = 56448. Here the tempo
    // follows a seek with nothing rendered; in the next test, after rendering, the frame stays
    // instead.
    EXPECT_EQ(p->frame, uint64_t(768 * fpt));
    EXPECT_EQ(PlayerTickPosition(p), 768u);
    EXPECT_EQ(PlayerLengthFrames(p), uint64_t(2880 * fpt));
    EXPECT_EQ(PlayerGetEvent(p, 0, MIDI_EVENT_TEMPO, &error), 800000u);

    // A tick sync at 2000 (past both file tempo changes) fires at the imposed tempo's frame.
    recorder_.tick_syncs = true;
    // Renders up to frame 147073, just past tick 2000, which lies at 2000 * 73.5 = 147000.
    Render(p, DWORD(2001 * fpt) - DWORD(p->frame));
    bool found = false;
    for (const Fired& f : recorder_.fired) {
        if (f.type == BASS_SYNC_MIDI_TICK && f.param == 2000) {
            found = true;
            EXPECT_EQ(f.frame, uint64_t(std::ceil(2000 * fpt)));
        }
    }
    EXPECT_TRUE(found);
    // Stop and play again from the start of bar 2: the imposed tempo still holds.
    ASSERT_TRUE(PlayerSeekFrame(p, 0, &error));
    ASSERT_TRUE(PlayerSeekTick(p, 1920, &error));
    // 141120; under the file's own tempos tick 1920 would be at 66150.
    EXPECT_EQ(p->frame, uint64_t(1920 * fpt));
}

TEST_F(PlayerTest, LiveTempoDuringPlaybackKeepsThePositionContinuous) {
    Player* p = Make(TempoChanges());
    // 480 ticks at 45.9375 frames each make exactly 22050 frames.
    Render(p, 22050);  // tick 480 at 120
    EXPECT_EQ(PlayerTickPosition(p), 480u);
    int error = 0;
    ASSERT_TRUE(PlayerEvent(p, 0, MIDI_EVENT_TEMPO, 1000000, false, &error));
    EXPECT_EQ(p->frame, 22050u);
    EXPECT_EQ(PlayerTickPosition(p), 480u);
    // The new rate counts from the current position on: 22050 + 44100 = 66150, where the file
    // alone would give 44100.
    EXPECT_EQ(PlayerFrameOfTick(p, 960), 22050u + 480 * 91.875);
    EXPECT_EQ(PlayerFrameOfTick(p, 240), 11025u);  // the past keeps its tempo
}

// Everything but the tempo is on channel 1, so channel 0 keeps its defaults. States are set at
// tick 0, changed at 480 (program 20, volume 50, 250000 us) and at 960 (volume 70, note-off); the
// track ends at 1440.
std::vector<uint8_t> ControllerSong() {
    Track t;
    Ev(t, 0, {0xC1, 10});
    Ev(t, 0, {0xB1, 7, 90});
    Ev(t, 0, {0xB1, 10, 30});
    Ev(t, 0, {0xB1, 0, 1});
    // Pitch bend sends its low seven bits first: 0x00, 0x30 is 0x30 << 7 = 6144, below the centre
    // of 8192.
    Ev(t, 0, {0xE1, 0x00, 0x30});
    Ev(t, 0, {0x91, 64, 100});
    Ev(t, 480, {0xC1, 20});
    Ev(t, 0, {0xB1, 7, 50});
    Ev(t, 0, {0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90});  // 250000 us
    Ev(t, 480, {0xB1, 7, 70});
    Ev(t, 0, {0x81, 64, 0});
    End(t, 480);
    return Smf(0, 480, {t});
}

TEST_F(PlayerTest, SeekChasesProgramControllersPitchAndTempoAndSilences) {
    Player* p = Make(ControllerSong());
    int error = 0;
    // The state expected after a seek to `tick`: events before the tick count, events on it do
    // not. Seeking to 960 thus still gives volume 50 from tick 480, and only 1200 shows the 70 set
    // at 960. The row for tick 0 holds the defaults.
    struct Case {
        uint32_t tick;
        DWORD program, volume, pan, bank, pitch, tempo;
    } cases[] = {
        {0, 0, 100, 64, 0, 8192, 500000},  // events at the target tick are still to come
        {1, 10, 90, 30, 1, 0x30 << 7, 500000},
        {700, 20, 50, 30, 1, 0x30 << 7, 250000},
        {960, 20, 50, 30, 1, 0x30 << 7, 250000},
        {1200, 20, 70, 30, 1, 0x30 << 7, 250000},
        {300, 10, 90, 30, 1, 0x30 << 7, 500000},  // backwards
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        // Emptied before the seek, so whatever is recorded afterwards comes from the seek itself.
        recorder_.fired.clear();
        ASSERT_TRUE(PlayerSeekTick(p, c.tick, &error));
        EXPECT_TRUE(recorder_.fired.empty()) << "a seek fires no syncs";
        EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_PROGRAM, &error), c.program);
        EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_VOLUME, &error), c.volume);
        EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_PAN, &error), c.pan);
        EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_BANK, &error), c.bank);
        EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_PITCH, &error), c.pitch);
        EXPECT_EQ(PlayerGetEvent(p, 0, MIDI_EVENT_TEMPO, &error), c.tempo);
        // The song never touches channel 0, so chasing must leave its default volume alone.
        EXPECT_EQ(PlayerGetEvent(p, 0, MIDI_EVENT_VOLUME, &error), 100u);
        EXPECT_EQ(fluid_synth_get_active_voice_count(p->synth), 0) << "sounding notes are silenced";
    }
    // The note at tick 0 sounds after a seek to 0 and not after a seek past it.
    ASSERT_TRUE(PlayerSeekTick(p, 0, &error));
    // 256 frames are about 5.6 ticks, enough to reach the note-on at tick 0 and nothing later.
    Render(p, 256);
    EXPECT_GT(fluid_synth_get_active_voice_count(p->synth), 0);
    // Jumps away while the note sounds. Its note-on lies before tick 10 and a seek does not replay
    // notes, so no voice may remain.
    ASSERT_TRUE(PlayerSeekTick(p, 10, &error));
    Render(p, 256);
    EXPECT_EQ(fluid_synth_get_active_voice_count(p->synth), 0);
}

TEST_F(PlayerTest, EventSyncsFireAtTheFrameOfTheirEventWithParamAndChannel) {
    Player* p = Make(ControllerSong());
    // Exactly the whole song: 22050 frames to tick 480, then 960 ticks at 22.96875 frames.
    Render(p, 44100);
    std::vector<Fired> volume;
    for (const Fired& f : recorder_.fired) {
        if (f.type == BASS_SYNC_MIDI_EVENT && f.param == MIDI_EVENT_VOLUME) volume.push_back(f);
    }
    ASSERT_EQ(volume.size(), 3u);
    EXPECT_EQ(volume[0].frame, 0u);
    EXPECT_EQ(volume[0].data, 90u | 1u << 16);
    EXPECT_EQ(volume[1].frame, 22050u);  // tick 480 at 120
    EXPECT_EQ(volume[1].data, 50u | 1u << 16);
    EXPECT_EQ(volume[2].frame, 22050u + 11025u);  // 480 ticks at 240
    EXPECT_EQ(volume[2].data, 70u | 1u << 16);
    bool note_on = false;
    for (const Fired& f : recorder_.fired) {
        // A note's value packs the key in the low byte and the velocity above it, with the channel
        // from bit 16 up.
        if (f.param == MIDI_EVENT_NOTE && f.frame == 0) note_on = f.data == (64u | 100u << 8 | 1u << 16);
    }
    EXPECT_TRUE(note_on);
}

TEST_F(PlayerTest, SyncCallbackMayChangeTempoVolumeAndPositionOfItsOwnStream) {
    Player* p = Make(ControllerSong());
    int error = 0;
    // As the engine does: replace every volume by 40 and every tempo by 1000000 us.
    recorder_.on_fire = [&](const Fired& f) {
        // The handler changes the stream that is calling it. It relies on PlayerEvent firing no
        // sync of its own; otherwise it would call itself without end.
        if (f.param == MIDI_EVENT_VOLUME) PlayerEvent(p, f.data >> 16, MIDI_EVENT_VOLUME, 40, false, &error);
        if (f.param == MIDI_EVENT_TEMPO) PlayerEvent(p, 0, MIDI_EVENT_TEMPO, 1000000, false, &error);
    };
    // Goes 100 frames past tick 480, so the file's volume 50 and tempo 250000 have both been met
    // and replaced.
    Render(p, 22050 + 100);
    EXPECT_EQ(PlayerGetEvent(p, 1, MIDI_EVENT_VOLUME, &error), 40u);
    EXPECT_EQ(PlayerGetEvent(p, 0, MIDI_EVENT_TEMPO, &error), 1000000u);
    // From tick 480 (frame 22050) the imposed 1000000 us rules: tick 960 at 22050 + 480 * 91.875.
    EXPECT_EQ(PlayerFrameOfTick(p, 960), 22050u + 44100u);
    recorder_.fired.clear();
    // Goes on from frame 22150 to 66250, just past tick 960 at its new place; with the file's
    // tempo the event would have come at 33075.
    Render(p, 44100);
    ASSERT_FALSE(recorder_.fired.empty());
    EXPECT_EQ(recorder_.fired.front().frame, 66150u);

    // A callback that seeks back: rendering goes on from the new position.
    bool seeked = false;
    recorder_.on_fire = [&](const Fired& f) {
        // Seeks only once: the volume event at tick 0 fires again after the jump and would
        // otherwise send the player back each time.
        if (!seeked && f.param == MIDI_EVENT_VOLUME) {
            seeked = true;
            PlayerSeekTick(p, 0, &error);
        }
    };
    ASSERT_TRUE(PlayerSeekTick(p, 900, &error));
    // The next volume event is 60 ticks ahead, at most 5513 frames even at 1000000 us, so this
    // render reaches it and has frames left to play after the jump.
    Render(p, 10000);
    EXPECT_TRUE(seeked);
    EXPECT_LT(PlayerTickPosition(p), 900u);
}

TEST_F(PlayerTest, TrackEventsAsRecordsInTickOrder) {
    std::vector<uint8_t> image = TempoChanges();
    // With float samples in stereo a frame takes 8 bytes, the factor in the byte positions
    // expected below.
    Player* p = Make(image, BASS_MIDI_NOCROP | BASS_SAMPLE_FLOAT);
    int error = 0;
    // A null buffer asks for the count only, here three tempos and the end of track; the caller
    // sizes its buffer from it and calls again.
    ASSERT_EQ(PlayerGetEvents(p, 0, 0, nullptr, &error), 4u);
    std::vector<BASS_MIDI_EVENT> ev(4);
    ASSERT_EQ(PlayerGetEvents(p, 0, 0, ev.data(), &error), 4u);
    // Callers read these records as plain memory: five DWORDs without padding.
    static_assert(sizeof(BASS_MIDI_EVENT) == 20);
    struct Want {
        DWORD event, param, chan, tick, pos;
    } conductor[] = {{MIDI_EVENT_TEMPO, 500000, 0, 0, 0},
                     {MIDI_EVENT_TEMPO, 250000, 0, 960, 44100 * 8},
                     {MIDI_EVENT_TEMPO, 1000000, 0, 1920, 66150 * 8},
                     {MIDI_EVENT_END_TRACK, 0, 0, 2880, 154350 * 8}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].event, conductor[i].event);
        EXPECT_EQ(ev[i].param, conductor[i].param);
        EXPECT_EQ(ev[i].chan, conductor[i].chan);
        EXPECT_EQ(ev[i].tick, conductor[i].tick);
        EXPECT_EQ(ev[i].pos, conductor[i].pos);
    }
    // Filtered: the notes of track 1, on and off in turn.
    DWORD n = PlayerGetEvents(p, 1, MIDI_EVENT_NOTE, nullptr, &error);
    ASSERT_EQ(n, 12u);
    ev.resize(n);
    PlayerGetEvents(p, 1, MIDI_EVENT_NOTE, ev.data(), &error);
    for (DWORD i = 0; i < n; ++i) {
        EXPECT_EQ(ev[i].tick, 240 * i);
        // Even records are note-ons with velocity 90; odd ones are note-offs, whose velocity part
        // is zero.
        EXPECT_EQ(ev[i].param, i % 2 ? 60u : 60u | 90u << 8);
    }
    // A track that does not exist gives -1 and an error, while an existing track without matching
    // events gives a plain 0.
    EXPECT_EQ(PlayerGetEvents(p, 2, 0, nullptr, &error), DWORD(-1));
    EXPECT_EQ(error, BASS_ERROR_ILLPARAM);
    EXPECT_EQ(PlayerGetEvents(p, 1, MIDI_EVENT_VOLUME, nullptr, &error), 0u);
}

TEST_F(PlayerTest, LiveSynthPlaysDrumsAndRawEvents) {
    int error = 0;
    // Without a song the player is a live synth fed by PlayerEvent alone; this one has a single
    // MIDI channel.
    Player* live = CreatePlayer(nullptr, BASS_SAMPLE_MONO | BASS_MIDI_NOFX, 44100, 1, &error);
    ASSERT_NE(live, nullptr);
    // Handed to the fixture before any check can end the test, so TearDown destroys it.
    players_.push_back(live);
    AttachPlayerFonts(live);
    BASS_MIDI_FONT f = {font_, -1, 0};
    ASSERT_TRUE(SetFonts(live, &f, 1, &error));
    ASSERT_TRUE(PlayerEvent(live, 0, MIDI_EVENT_DRUMS, 1, false, &error));
    EXPECT_EQ(PlayerGetEvent(live, 0, MIDI_EVENT_DRUMS, &error), 1u);
    ASSERT_TRUE(PlayerEvent(live, 0, MIDI_EVENT_NOTE, 38 | 110 << 8, false, &error));
    // A tenth of a second; in mono one float per frame is enough.
    std::vector<float> out(4410);
    ASSERT_EQ(PlayerRead(live, out.data(), 4410), 4410u);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
    EXPECT_FALSE(PlayerEvent(live, 1, MIDI_EVENT_NOTE, 60 | 100 << 8, false, &error)) << "one MIDI channel only";

    // The same key on channel 10 of a 16-channel synth plays the same drum;
    // on a melodic channel it is another sound.
    auto render_key = [&](int chan, bool drums) {
        // Each call builds a new synth, so no voice or controller state of one rendering reaches
        // the next and the outputs can be compared sample by sample.
        Player* p = CreatePlayer(nullptr, BASS_SAMPLE_MONO | BASS_MIDI_NOFX, 44100, 16, &error);
        players_.push_back(p);
        AttachPlayerFonts(p);
        SetFonts(p, &f, 1, &error);
        if (drums) PlayerEvent(p, DWORD(chan), MIDI_EVENT_DRUMS, 1, false, &error);
        PlayerEvent(p, DWORD(chan), MIDI_EVENT_NOTE, 38 | 110 << 8, false, &error);
        std::vector<float> v(4410);
        PlayerRead(p, v.data(), 4410);
        return v;
    };
    std::vector<float> drum0 = render_key(0, true), drum9 = render_key(9, false), piano = render_key(0, false);
    double same = 0, differ = 0;
    for (size_t i = 0; i < drum0.size(); ++i) {
        same += std::fabs(drum0[i] - drum9[i]);
        differ += std::fabs(drum0[i] - piano[i]);
    }
    // Sums over 4410 samples: the two drum renderings must agree almost exactly, while drum and
    // piano must clearly differ.
    EXPECT_LT(same, 1e-3);
    EXPECT_GT(differ, 1.0);

    // Raw bytes with running status, a real-time byte in between, and an all-notes-off.
    const BYTE raw[] = {0x90, 60, 100, 0xF8, 62, 100, 0xB0, 123, 0};
    // Three events: the note-on for 60, the one for 62 that reuses status 0x90, and controller
    // 123. The 0xF8 byte neither counts nor ends the running status.
    EXPECT_EQ(PlayerRawEvents(live, raw, sizeof raw, false), 3u);
}

TEST_F(PlayerTest, FontIsLoadedOnceForEightStreams) {
    // Read after SetUp has loaded the font, so any load during the test shows as a difference.
    int before = FontLoadCount();
    int error = 0;
    HSOUNDFONT again = FontInit(kFont, &error);  // a second handle on the same file
    ASSERT_NE(again, 0u);
    ASSERT_NE(again, font_);
    for (int i = 0; i < 8; ++i) {
        Player* p = Make(OneNote(0, 60));
        BASS_MIDI_FONT f = {again, -1, 0};
        // Replaces the set that Make gave the player, so each stream now names `again` and not
        // font_.
        ASSERT_TRUE(SetFonts(p, &f, 1, &error));
        ASSERT_EQ(p->fonts.size(), 1u);
        // The two handles must lead to one shared font object; the first pass compares the first
        // player with itself.
        EXPECT_EQ(p->fonts[0], players_[0]->fonts[0]);
        // Both synths play the presets of one fluid_sfont.
        fluid_preset_t* mine = fluid_sfont_get_preset(fluid_synth_get_sfont(p->synth, 0), 0, 0);
        fluid_preset_t* first = fluid_sfont_get_preset(fluid_synth_get_sfont(players_[0]->synth, 0), 0, 0);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(mine, first);
        Render(p, 512);
    }
    EXPECT_EQ(FontLoadCount(), before);
    // Freeing one handle leaves the font with the streams that still name the other.
    ASSERT_TRUE(FontFree(again, &error));
    // Freeing a handle takes it out of every player's set at once, though font_ still holds the
    // same file.
    for (Player* p : players_) EXPECT_EQ(p->fonts.size(), 0u) << "their own set named the freed handle";
    EXPECT_FALSE(FontFree(again, &error));
    EXPECT_EQ(error, BASS_ERROR_HANDLE);
}

TEST_F(PlayerTest, DefaultFontsReachStreamsWithoutFontsOfTheirOwn) {
    int error = 0;
    SmfSong song;
    std::vector<uint8_t> image = OneNote(0, 60);
    ASSERT_EQ(ReadSmf(image.data(), image.size(), &song), SmfError::None);
    // Built by hand because Make would give the player a font set of its own.
    Player* p = CreatePlayer(&song, 0, 44100, 16, &error);
    players_.push_back(p);
    AttachPlayerFonts(p);
    EXPECT_TRUE(p->fonts.empty());
    BASS_MIDI_FONT f = {font_, -1, 0};
    // A null player means the default set, which reaches the existing player at once.
    ASSERT_TRUE(SetFonts(nullptr, &f, 1, &error));
    EXPECT_EQ(p->fonts.size(), 1u);
    // An empty set of its own differs from never having had one: the default font no longer
    // reaches this player.
    ASSERT_TRUE(SetFonts(p, nullptr, 0, &error));  // an explicit empty set: silent
    EXPECT_TRUE(p->fonts.empty());
    // Clears the default set, which belongs to no player and so would outlive this test's font
    // handle.
    ASSERT_TRUE(SetFonts(nullptr, nullptr, 0, &error));

    BASS_MIDI_FONTINFO info{};
    ASSERT_TRUE(FontGetInfo(font_, &info, &error));
    EXPECT_GT(info.presets, 100u);
    EXPECT_GT(info.samsize, 0u);
    // FontGetPresets takes no buffer size, so the count must come from FontGetInfo first.
    std::vector<DWORD> presets(info.presets);
    ASSERT_TRUE(FontGetPresets(font_, presets.data(), &error));
    bool piano = false, drums = false;
    // Each entry holds the program in the low word and the bank in the high word; bank 128 is the
    // drum bank.
    for (DWORD v : presets) piano |= v == 0, drums |= (v >> 16) == 128;
    EXPECT_TRUE(piano && drums);
    const char* name = FontGetPreset(font_, 0, 0, &error);
    ASSERT_NE(name, nullptr);
    EXPECT_GT(std::string(name).size(), 0u);
    EXPECT_EQ(FontGetPreset(font_, 0, 77, &error), nullptr);
    EXPECT_EQ(FontInit("/nonexistent.sf2", &error), 0u);
    EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
    TempDir fifoDir;
    const std::string fifo = fifoDir.path + "fifo.sf2";
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(FontInit(fifo.c_str(), &error), 0u) << "a FIFO is refused, never waited on";
    EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
    // The file can be opened but is no soundfont, which gives a different error from a file that
    // cannot be opened.
    EXPECT_EQ(FontInit("/etc/hostname", &error), 0u);
    EXPECT_EQ(error, BASS_ERROR_FILEFORM);
}

}  // namespace
