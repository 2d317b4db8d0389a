// Sung-take generator: takes that sound like a singer, with the exact note
// truth (onset, offset, intended pitch) that made them.  Used by the
// analyser's tests, the melody benchmark and the `singer` tool.
//
// A take is a random melody in a register (bass to soprano) at a tempo of
// 60..160 BPM, sung by a formant voice (additive glottal source shaped by
// vowel formants) or by a FluidSynth voice preset (choir aahs, voice oohs,
// synth voice), with the category's treatment: legato and staccato, vibrato,
// glides, detuning, breath noise, reverb, accompaniment bleed, rests.  The
// same options and seed give the same take, sample for sample.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace singer {

struct TruthNote {
    double onset;   // seconds
    double offset;  // seconds: where the voice stops or the next note begins
    int pitch;      // intended MIDI key; the sung pitch may be detuned from it
};

struct Take {
    std::vector<int16_t> pcm;  // 44,100 Hz mono
    int tempo = 120;
    int meter_code = 0;  // 0 4/4, 1 3/4
    std::string category;
    std::string voice;  // "formant" or the preset's name
    std::vector<TruthNote> notes;
};

struct TakeOptions {
    std::string category = "clean";
    uint32_t seed = 1;
    int bars = 8;
    int tempo = 0;          // 0 = chosen by the seed (60..160)
    std::string soundfont;  // for "choir"; empty = TimGM6mb, else FluidR3_GM
};

// The categories a take can have; "clean" first.
const std::vector<std::string>& Categories();
// The development set's categories, which stack the treatments as real
// singing does (MakeTake takes them too).
const std::vector<std::string>& DevelopmentCategories();

// False (with a message) for an unknown category or a soundfont that fails to load.
bool MakeTake(const TakeOptions& options, Take& take, std::string* error);

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate = 44100);
// A mono 16-bit sine of `hz` at peak `amplitude`, `seconds` long.
bool WriteToneWav(const std::string& path, double seconds, double hz, int amplitude = 8000, int rate = 44100);
// A format-0 MIDI file at `tempo` in numerator/denominator (a denominator of
// 2, 4 or 8) with no notes, `bars` long: a song that only keeps time (for
// takes and timing measurements).
std::vector<uint8_t> SilentSong(int bars, int tempo, int numerator = 4, int denominator = 4);
// Reads a 16-bit PCM WAV file, mixing its channels to mono.
bool ReadWav(const std::string& path, std::vector<int16_t>& pcm, int* rate);
bool WriteTruthCsv(const std::string& path, const Take& take);

// The analysis grid of the recognition worker for 44.1 kHz 16-bit mono.
int FramesPerBeat(int tempo);
int BeatsPerBar(int meter_code);

// Computes the frames the recognition worker hands to the analyser: frame f
// of beat b of bar n starts at byte n * bar + b * beat + f * step of the
// 16-bit data (bytes per minute 5,292,000; every length truncated), and its
// spectrum is the 2048 magnitudes |X[k]| * 2 / 4096 of a 4096-point FFT of
// the 4096 samples from there, mean removed, no window.  A frame is taken
// while its start + 8,192 bytes is below the data length.  Calls `frame` for
// each in order and returns the number of frames.
size_t ForEachFrame(const int16_t* pcm, size_t samples, int tempo, int meter_code,
                    const std::function<void(const float* spectrum)>& frame);

// Start of frame `index` (in the worker's sequential order) in seconds.
double FrameStartSeconds(size_t index, int tempo, int meter_code);

}  // namespace singer
