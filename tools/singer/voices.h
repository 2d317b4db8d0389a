// Internal parts of the generator: the sung notes as the voices render them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace singer {

struct SungNote {
    int pitch;              // intended MIDI key
    double start, end;      // seconds: the sound's extent
    double cents;           // detuning of the sung pitch
    double vibrato;         // depth in cents (+-)
    double vibrato_rate;    // Hz
    double glide;           // semitones from below into the note, 0 = none
    int vowel;              // 0..4: a e i o u
    double level;           // 0..1
    bool legato_next = false;  // the voice runs on into the next note
    double dip_db = 0;         // a touching repeat: the level dip (dB) that re-attacks it
};

// The voice's timbre beyond the notes.
struct VoiceColour {
    int formants = 4;      // 3..5 vowel formants
    double shimmer = 0;    // period-to-period level jitter (share of the level)
    double aspiration = 0; // noise riding on the voice's own level (share of the level)
};

// Additive glottal source through vowel formants; one continuous voice.
void FormantVoice(const std::vector<SungNote>& notes, double seconds, double formant_scale, uint32_t seed,
                  std::vector<float>& out, const VoiceColour& colour = {});
// A FluidSynth voice preset chosen by the seed; `name` gets the preset's name.
// `slow` stretches the preset's attack and release and turns the synth's own
// reverb and chorus on: a pad-like voice that swells in and rings on.
bool FluidVoice(const std::vector<SungNote>& notes, double seconds, const std::string& soundfont, uint32_t seed,
                std::vector<float>& out, std::string* name, std::string* error, bool slow = false);

// A General MIDI arrangement under the voice, rendered by FluidSynth: a
// sustained chord per bar in the voice's range, a bass on every beat and a
// closed hi-hat on every eighth, in the key of `root`.
bool Accompaniment(int root, int low, int high, int tempo, int beats_per_bar, double seconds, const std::string& soundfont,
                   uint32_t seed, std::vector<float>& out, std::string* error);

// The room of a reverberant take, drawn from its seed.
struct RoomShape {
    static constexpr int kTaps = 12;
    double rt60 = 1.0;        // seconds to fall 60 dB (0.6..1.5)
    double pre_delay = 0.015; // seconds before the first reflection
    double size = 1.0;        // scales the delay lines
    double damping = 0.25;    // low-pass pole in the tail's loops: highs die sooner
    double tap_time[kTaps] = {}, tap_gain[kTaps] = {};  // early reflections after the pre-delay
};
RoomShape RoomFor(uint32_t seed);
// The room's wet sound of `dry` alone (early reflections and a dense late
// tail), at the dry sound's power.
std::vector<float> RoomResponse(const std::vector<float>& dry, const RoomShape& room);

struct Treatment2 {
    double noise_snr;  // dB, 0 = none
    double reverb;     // wet share, 0 = none
    double bleed_db;   // 0 = none
    int root, tempo, beats_per_bar;
    const std::vector<float>* band = nullptr;  // rendered accompaniment for the bleed, else a synthetic one
};
void ApplyTreatment(std::vector<float>& voice, const std::vector<SungNote>& notes, const Treatment2& t, uint32_t seed);

}  // namespace singer
