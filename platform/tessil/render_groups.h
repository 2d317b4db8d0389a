// Offline renders on several cores.  A stream asked for N jobs splits its 16
// channels into N groups of about equal note load; each group's note-ons go
// to a synth of its own, every other event (controllers, programs, resets,
// sysex) to all of them, so each synth carries the whole channel state and
// only its group's voices.  Inside a read, synth calls are queued per synth
// and replayed at the end of the read (or before a voice count), group 0 on
// the reading thread and the others on worker threads; the outputs are then
// summed.  FluidSynth's voices, reverb and chorus are linear in their input,
// so the sum equals the one-synth render up to float rounding (far below
// -90 dB) as long as no synth runs out of voices.
//
// Playback never uses this: a stream has one synth and no threads until
// BASS_ATTRIB_MIDI_JOBS asks for more, and goes back to one when set to 1.
#pragma once

#include <fluidsynth.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tessil {

struct Player;

// One synth call, kept for the replay.
struct SynthCall {
    enum Op : uint8_t {
        NoteOn, NoteOff, Control, Program, ChannelPressure, KeyPressure, PitchBend, PitchSens,
        ChannelType, BankSelect, SoundsOff, NotesOff, SystemReset, Sysex, Render
    };
    Op op;
    int8_t chan;
    int a, b;  // Render: frames, first frame in the read's output; Sysex: offset, length in the blob
};

struct RenderGroup {
    fluid_settings_t* settings = nullptr;  // null for group 0 (the stream's own synth)
    fluid_synth_t* synth = nullptr;
    std::vector<fluid_sfont_t*> wrappers;  // font wrappers of a helper synth
    std::vector<SynthCall> calls;
    std::vector<float> out;                // stereo frames of the replayed renders
};

struct RenderGroups {
    std::vector<RenderGroup> groups;  // [0] is the stream's own synth
    uint8_t group_of[16] = {};
    std::vector<uint8_t> sysex;       // payloads of queued sysex calls

    // Frames of the read queued so far: [flushed, queued) in its output.
    int flushed = 0, queued = 0;

    // Workers: worker i replays group i + 1 whenever `round` moves on.
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable start, done;
    uint64_t round = 0;
    int busy = 0;
    bool stop = false;
};

// Sets the number of synths rendering the stream (1..8; 1 frees the helpers
// and their threads).  Takes the font registry's lock, then the player's.
// False when a helper synth cannot be made (the stream keeps what it had).
bool SetRenderJobs(Player* p, int jobs);
void DestroyRenderGroups(Player* p);

// The synth calls of the player: straight to the synth without groups, else
// to the group synths (queued inside a read, at once outside).
void CallSynth(Player* p, SynthCall::Op op, int chan, int a = 0, int b = 0);
void CallSysex(Player* p, const uint8_t* data, int length);
// Renders `frames` stereo frames into out (the read's output at `first`).
void RenderSynths(Player* p, float* out, int first, int frames);
// Replays what is queued and sums the groups into the read's output
// (`chans` 1 or 2, frames from the read's start).
void FlushSynths(Player* p, float* out, int chans);
// Voices sounding in every synth of the stream (after a flush).
int ActiveVoices(Player* p);

}  // namespace tessil
