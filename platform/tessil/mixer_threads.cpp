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

#include <vector>

#include "player.h"

namespace tessil {

namespace {

constexpr int kVoicesPerThread = 8;   // FluidSynth wakes one mixer thread per 8 voices
constexpr unsigned kSilentFrames = 4096;  // outlives the priming round
constexpr int kBlock = 64;            // FluidSynth's block; a whole one leaves nothing buffered

}  // namespace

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
