// Per-frame pitch analysis of one magnitude spectrum (2048 bins of a
// 4096-point FFT of 44.1 kHz audio, |X[k]| * 2 / 4096, no window).
//
// Pitch candidates come from harmonic summation over a quarter-semitone grid
// of fundamentals (MIDI 35..88) on square-root compressed magnitudes; the sum
// is reduced by the energy found half-way between the harmonics, which is the
// sub-harmonic check: a candidate an octave too high finds the true
// fundamental and its odd harmonics at its mid-points, one an octave too low
// finds half its harmonics missing.  The best candidate is refined from the
// interpolated peaks of its first harmonics.  Voicing evidence is a
// harmonicity that needs no level: the share of the band's energy that lies on
// the harmonics, beyond the share that their bins would hold by chance.
#pragma once

#include <cstdint>
#include <vector>

namespace nolvari {

constexpr int kSpectrumBins = 2048;
constexpr int kMaxCandidates = 3;
constexpr int kPartials = 10;
// Semitone bands of the spectrum (peak magnitude per band), MIDI
// kBandLow..kBandLow + kBands - 1: what each pitch's partials do from frame
// to frame, for onsets that belong to one note.
constexpr int kBandLow = 40;
constexpr int kBands = 76;

struct FramePitch {
    int32_t index = 0;
    bool valid = false;             // false: the spectrum held NaN, infinity or a negative magnitude
    float energy = 0;               // band power 54 Hz..5 kHz (arbitrary scale, level-dependent)
    float harmonicity = 0;          // 0..1, level-free
    float flux = 0;                 // positive spectral flux against the previous frame (0 if not adjacent)
    uint8_t candidates = 0;
    float pitch[kMaxCandidates]{};  // MIDI, fractional
    float salience[kMaxCandidates]{};  // relative to the best candidate (1.0)
    // Level (dB) of the first partials of pitch[0]: the vowel's colour, which
    // tells a re-sung syllable on the same pitch from a held one.
    float partial_db[kPartials]{};
    float band[kBands]{};
};

struct PitchTables;  // precomputed harmonic windows, shared by all trackers

struct FrameTracker {
    FrameTracker();
    std::vector<float> prev_log;  // log spectrum of the last frame, for the flux
    int32_t prev_index = -2;
    std::vector<float> root;      // scratch: compressed magnitudes
    std::vector<float> salience;  // scratch: salience over the grid
    std::vector<float> spans;     // scratch: window maxima by width
};

void AnalyseFrame(FrameTracker& t, int32_t index, const float* magnitudes, FramePitch& out);

double MidiToHz(double midi);
double HzToMidi(double hz);

}  // namespace nolvari
