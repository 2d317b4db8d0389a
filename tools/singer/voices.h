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
};

// Additive glottal source through vowel formants; one continuous voice.
void FormantVoice(const std::vector<SungNote>& notes, double seconds, double formant_scale, uint32_t seed,
                  std::vector<float>& out);
// A FluidSynth voice preset chosen by the seed; `name` gets the preset's name.
bool FluidVoice(const std::vector<SungNote>& notes, double seconds, const std::string& soundfont, uint32_t seed,
                std::vector<float>& out, std::string* name, std::string* error);

struct Treatment2 {
    double noise_snr;  // dB, 0 = none
    double reverb;     // wet share, 0 = none
    double bleed_db;   // 0 = none
    int root, tempo, beats_per_bar;
};
void ApplyTreatment(std::vector<float>& voice, const std::vector<SungNote>& notes, const Treatment2& t, uint32_t seed);

}  // namespace singer
