// Starting an export synth's mixer threads before the song (see player.h).
//
// FluidSynth 2.3 renders a round of blocks on the calling thread plus
// min(threads, voices / 8) of its mixer threads, and it only waits for and
// mixes the buffers of those.  A mixer thread's very first pass, though, takes
// voices off the shared voice counter before it has ever been woken: a thread
// that the scheduler starts late (more threads than free cores, a loaded
// machine) renders voices of some early round into a buffer that round never
// mixes, so those voices go missing for a round (-15 to -40 dB against one
// thread), or renders them ahead of the round so that they play twice.  Once a
// thread has been through one round that waited for it, it only ever takes
// voices after being woken, and the render adds up the same samples in the same
// order as on one thread.
//
// So a fresh export synth first renders one round with eight silent voices per
// mixer thread, which wakes and waits for every thread.  Every export synth
// gets that round whatever its thread count, and it leaves nothing audible: the
// voices play zeros at FluidSynth's least gain (1e-7) with reverb and chorus
// off, so the only trace, the gain a voice slot ramps from at its next note,
// is below -130 dB.
#include <fluidsynth.h>

#include <algorithm>
#include <vector>

#include "player.h"

namespace tessil {

namespace {

constexpr int kVoicesPerThread = 8;   // FluidSynth wakes one mixer thread per 8 voices
constexpr unsigned kSilentFrames = 4096;  // outlives the priming round
constexpr int kBlock = 64;            // FluidSynth's block; a whole one leaves nothing buffered

// How long a note is taken to go on sounding after its key (or the sustain
// pedal) lets go, and how long a drum hit sounds whatever its note-off says.
constexpr double kReleaseSeconds = 0.3;
constexpr double kDrumSeconds = 0.5;

// Below this many notes sounding on average, mixer threads do not pay.
// Waking and waiting for the threads costs CPU time of its own, and with few
// voices there is little to share out.  One-minute songs of
// k notes at once, retriggered every beat (FluidR3_GM, `kestrune render` under
// taskset on four cores, best of three, a loaded 15-core machine): at 0.5
// and 1.6 notes on average four threads took as long as one (0.47-0.60 s
// against 0.41-0.63 s) for 10 to 25% more CPU; from 3.1 notes they were
// ahead (0.70-0.74 s against 0.76-0.80 s; 0.8 s against 1.15 s at 9.4).  The
// samples are the same either way, so the choice is only one of speed.
constexpr double kMeanNotesForThreads = 2.5;

}  // namespace

double MeanSoundingNotes(const Player* p) {
    if (p->live || p->events.empty()) return 0;
    const double rate = double(p->rate);
    auto seconds = [&](uint32_t tick) { return double(PlayerFrameOfTick(p, tick)) / rate; };
    // Per channel and key: when the sounding note began (-1: none), whether
    // its key is up while the pedal holds it.
    double on[16][128];
    bool held[16][128] = {};
    bool pedal[16] = {};
    bool drums[16] = {};
    std::fill(&on[0][0], &on[0][0] + 16 * 128, -1.0);
    drums[9] = true;
    double noteSeconds = 0;
    auto end = [&](int ch, int key, double at) {
        if (on[ch][key] < 0) return;
        noteSeconds += drums[ch] ? kDrumSeconds : at - on[ch][key] + kReleaseSeconds;
        on[ch][key] = -1;
        held[ch][key] = false;
    };
    for (const SmfEvent& ev : p->events) {
        if (ev.status < 0x80 || ev.status > 0xEF) continue;
        const int ch = ev.status & 0x0F, kind = ev.status & 0xF0;
        if (kind == 0x90 && ev.b > 0) {
            const double at = seconds(ev.tick);
            end(ch, ev.a, at);  // the same key again: FluidSynth lets the old note go
            on[ch][ev.a] = at;
        } else if (kind == 0x80 || kind == 0x90) {
            if (pedal[ch] && !drums[ch] && on[ch][ev.a] >= 0) held[ch][ev.a] = true;
            else end(ch, ev.a, seconds(ev.tick));
        } else if (kind == 0xB0 && ev.a == 64) {
            pedal[ch] = ev.b >= 64;
            if (pedal[ch]) continue;
            const double at = seconds(ev.tick);
            for (int key = 0; key < 128; ++key)
                if (held[ch][key]) end(ch, key, at);
        }
    }
    const double last = seconds(p->end_tick);
    for (int ch = 0; ch < 16; ++ch)
        for (int key = 0; key < 128; ++key) end(ch, key, last);
    return noteSeconds / std::max(last + kReleaseSeconds, 1.0);
}

int MixerThreadsWorthRunning(const Player* p, int cores) {
    if (cores <= 1) return cores;
    return MeanSoundingNotes(p) < kMeanNotesForThreads ? 1 : cores;
}

void PrimeMixerThreads(fluid_synth_t* synth, int cores, bool fx) {
    fluid_sample_t* silent = new_fluid_sample();
    if (!silent) return;
    std::vector<short> zeros(kSilentFrames, 0);
    if (fluid_sample_set_sound_data(silent, zeros.data(), nullptr, kSilentFrames, 44100, 1) != FLUID_OK) {
        delete_fluid_sample(silent);
        return;
    }
    fluid_sample_set_pitch(silent, 60, 0);
    const float gain = fluid_synth_get_gain(synth);
    fluid_synth_set_gain(synth, 0.0f);
    fluid_synth_reverb_on(synth, -1, 0);
    fluid_synth_chorus_on(synth, -1, 0);
    const int voices = kVoicesPerThread * (cores > 1 ? cores - 1 : 1);
    for (int i = 0; i < voices; ++i) {
        fluid_voice_t* v = fluid_synth_alloc_voice(synth, silent, 0, 60, 1);
        if (v) fluid_synth_start_voice(synth, v);
    }
    float scratch[2 * kBlock];
    fluid_synth_write_float(synth, kBlock, scratch, 0, 2, scratch, 1, 2);
    fluid_synth_all_sounds_off(synth, -1);
    // A stopped voice is handed back after the round that finishes it; the
    // sample may go once no voice holds it.
    for (int round = 0; round < 16 && fluid_synth_get_active_voice_count(synth) > 0; ++round)
        fluid_synth_write_float(synth, kBlock, scratch, 0, 2, scratch, 1, 2);
    if (fluid_synth_get_active_voice_count(synth) == 0) delete_fluid_sample(silent);
    fluid_synth_set_gain(synth, gain);
    fluid_synth_reverb_on(synth, -1, fx);
    fluid_synth_chorus_on(synth, -1, fx);
}

}  // namespace tessil
