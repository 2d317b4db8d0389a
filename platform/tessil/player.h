// One MIDI stream's player: the song's events, the tick/frame timeline, the
// per-channel state and the FluidSynth synth that renders it.
//
// Threads: PlayerRead runs on whichever thread pulls the stream, with the
// stream lock held (the core's lock in the library: the core holds it around
// every read, position, attribute and free call, and real-time threads only
// ever try it, never wait on it).  Every other call expects the caller to
// hold that same lock: the exports take it on host threads, and a sync
// callback inside PlayerRead already has it, so a callback may send events,
// seek or read positions on the stream that called it; the render loop
// re-reads its state after every callback.  The player has no lock of its
// own, so its render takes none.  Host-side holds are short (one event, one
// seek's chase, one font change), never file I/O.
#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "smf.h"
#include "tessil.h"

namespace tessil {

struct SharedFont;

// Where syncs go: the core in the library, a recorder in tests.
struct SyncSink {
    BOOL (*has)(void* ctx, DWORD type) = nullptr;
    DWORD (*fire)(void* ctx, DWORD type, QWORD param, DWORD data) = nullptr;
    void* ctx = nullptr;
};

struct ChannelState {
    uint8_t program = 0, bank = 0, bank_lsb = 0;
    uint8_t volume = 100, pan = 64, expression = 127, modulation = 0, sustain = 0;
    uint8_t reverb = 40, chorus = 0, pressure = 0, pitch_range = 2;
    uint8_t rpn_msb = 127, rpn_lsb = 127;
    uint16_t pitch = 8192;
    bool drums = false;
};

// A stretch of the timeline at one tempo: frame = frame0 + (tick - tick0) * frames_per_tick.
struct TempoSegment {
    double tick0 = 0;
    double frame0 = 0;
    double frames_per_tick = 0;
};

struct Player {
    bool live = false;  // a synth stream without a song
    DWORD flags = 0;
    DWORD rate = 44100;
    DWORD chans = 2;
    DWORD midi_channels = 16;

    SmfSong song;
    std::vector<SmfEvent> events;  // merged, playing order
    uint32_t end_tick = 0;         // where the stream ends (see BASS_MIDI_NOCROP)

    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    // The thread that last gave the stream a fresh synth (BASS_ATTRIB_MIDI_JOBS:
    // an export, on its own thread): its reads run OpenMP alone (openmp_team.cpp).
    std::thread::id jobs_thread;
    std::vector<float> scratch;  // stereo render buffer for mono output

    // Timeline.
    std::vector<TempoSegment> map;
    uint32_t imposed_tempo = 0;  // last live MIDI_EVENT_TEMPO, 0 = the file's tempo map
    uint32_t file_tempo = 500000;
    // Frames from the song start.  Written under the stream lock; atomic
    // because the byte position is also read without it (GetPositionOp).
    std::atomic<uint64_t> frame{0};
    size_t next = 0;             // next event to render
    bool fresh = true;           // nothing rendered since the last seek
    double fresh_tick = 0;       // the tick of that seek
    int64_t last_tick_fired = -1;
    uint64_t generation = 0;     // changes on every seek or timeline change
    bool ended = false;
    bool decaying = false;
    bool rendering = false;       // inside PlayerRead (callbacks run then)
    bool moved_by_tempo = false;  // a live tempo moved a fresh seek's frame; the owner tells the core
    uint64_t decay_frames = 0;
    float last_peak = 1;  // of the latest render while ringing out (BASS_MIDI_DECAYEND)

    ChannelState channel[16];
    uint32_t time_signature = 4 << 8 | 2;  // numerator << 8 | log2(denominator)

    SyncSink sink;
    DWORD handle = 0;  // the core's handle, once the stream exists there

    // Fonts (owned by the font registry; see fonts.h).
    std::vector<HSOUNDFONT> font_handles;  // as given to BASS_MIDI_StreamSetFonts
    std::vector<SharedFont*> fonts;        // what the synth holds, first = highest priority
    std::vector<fluid_sfont_t*> font_wrappers;  // the synth's wrappers of those fonts
    bool uses_defaults = true;
};

// Creates a player over a read song (moved in), or a live one (song == nullptr).
// Returns nullptr with a BASS error code in *error.
Player* CreatePlayer(SmfSong* song, DWORD flags, DWORD rate, DWORD midi_channels, int* error);
void DestroyPlayer(Player* player);

// Renders `frames` interleaved float frames; fewer at the stream's end
// (where the core starts a looping stream again by seeking to 0).
DWORD PlayerRead(Player* player, float* out, DWORD frames);

// Seeks; chases program, bank, controllers, pitch and tempo, silences every
// sounding note, fires no syncs.  False (and an error code) past the end.
bool PlayerSeekTick(Player* player, uint64_t tick, int* error);
bool PlayerSeekFrame(Player* player, uint64_t frame, int* error);

uint64_t PlayerFrameOfTick(const Player* player, uint32_t tick);
uint64_t PlayerTickAtFrame(const Player* player, uint64_t frame);
uint64_t PlayerTickPosition(const Player* player);
uint64_t PlayerLengthFrames(const Player* player);

// A live event, applied at once.  fire_sync: also fire its event syncs.
bool PlayerEvent(Player* player, DWORD chan, DWORD event, DWORD param, bool fire_sync, int* error);
// Raw MIDI bytes (running status, sysex); returns the events applied.
DWORD PlayerRawEvents(Player* player, const BYTE* data, DWORD length, bool fire_sync);
// The current value of an event type on a channel; (DWORD)-1 and *error when unknown.
DWORD PlayerGetEvent(Player* player, DWORD chan, DWORD event, int* error);
// A track's events (track -1: all tracks) as records, filter 0 = every type.
// Returns the count, (DWORD)-1 and *error for a track the song lacks.
DWORD PlayerGetEvents(Player* player, int track, DWORD filter, BASS_MIDI_EVENT* out, int* error);

// Selects every channel's bank and program again (after the fonts changed).
void PlayerReselectPrograms(Player* player);
// A synth with the player's settings, rendering its voices on `cores` threads;
// false (nothing made) without memory.
bool NewSynth(const Player* player, int cores, fluid_settings_t** settings, fluid_synth_t** synth);
// Makes a fresh export synth's mixer threads safe to render on before any
// note: one silent round that wakes every thread (mixer_threads.cpp says why).
// The same round for any `cores`, so that renders on 1..8 threads agree.
void PrimeMixerThreads(fluid_synth_t* synth, int cores, bool fx);
// Notes sounding on average over the song, from its note events with an
// allowance for releases (0 for a live stream).
double MeanSoundingNotes(const Player* player);
// The mixer threads an export synth asked for `cores` runs: one when the song
// is too sparse for more to pay (mixer_threads.cpp).
int MixerThreadsWorthRunning(const Player* player, int cores);
// Gives a fresh synth the player's channel state (programs, controllers, pitch).
void ReplayChannelState(const Player* player, fluid_synth_t* synth);

// The record of one file event; false for events that have no record (text, sysex).
bool EventRecord(const SmfEvent& ev, DWORD* event, DWORD* param, DWORD* chan);

}  // namespace tessil
