// Writes the demo vocal take: a sung-like voice (harmonics shaped by vowel
// formants, vibrato, glides between notes, a breath at each onset) singing
// the eight bars that the demo song leaves to the voice.  44,100 Hz mono
// 16-bit PCM WAV; its first sample belongs at the start of bar 9.
//   make_demo_take OUT.wav
#include "demo_tune.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

struct Formant {
    double freq, width, gain;
};
struct Vowel {
    Formant f[3];
};
constexpr Vowel kVowels[] = {
    {{{800, 90, 1.0}, {1200, 110, 0.6}, {2500, 160, 0.25}}},  // "ah"
    {{{500, 80, 1.0}, {900, 100, 0.5}, {2400, 160, 0.2}}},    // "oh"
    {{{350, 70, 1.0}, {2000, 120, 0.45}, {2900, 180, 0.3}}},  // "ay"
};

// Each formant adds its full gain at its centre and half of it one width away; the 0.02 floor
// keeps harmonics between formants from vanishing. The first vowel at 800 Hz gives about 0.02 +
// 1.0 + 0.04 = 1.06.
double FormantWeight(const Vowel& v, double hz) {
    double w = 0.02;
    for (const Formant& f : v.f) {
        const double d = (hz - f.freq) / f.width;
        w += f.gain / (1.0 + d * d);
    }
    return w;
}

// Takes fractional keys, which the glide and vibrato need; 69 gives 440 Hz and 60 about 261.6 Hz.
double KeyHz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

// Low byte first, the order WAV fields and samples need; `bytes` may be at most 4, the width of v.
void Put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace demo;
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_take OUT.wav\n");
        return 2;
    }
    const double secondsPerTick = 60.0 / kTempo / kTicksPerQuarter;
    struct Sung {
        double key, start, end;
    };
    std::vector<Sung> notes;
    // The second phrase starts 3072 ticks, or 9.6 s, after the first. Each note stops 50 ms early
    // to leave a gap, so an eighth of 0.3 s sounds for 0.25 s.
    for (int phrase = 0; phrase < 2; ++phrase) {
        const Note* begin = phrase == 0 ? std::begin(kPhraseA) : std::begin(kPhraseB);
        const Note* end = phrase == 0 ? std::end(kPhraseA) : std::end(kPhraseB);
        for (const Note* n = begin; n != end; ++n)
            notes.push_back({double(n->key), (phrase * kPhraseTicks + n->start) * secondsPerTick,
                             (phrase * kPhraseTicks + n->start + n->length) * secondsPerTick - 0.05});
    }
    const double total = kVocalBars * kTicksPerBar * secondsPerTick + 0.5;
    const size_t frames = size_t(total * kRate);
    std::vector<double> voice(frames, 0.0);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);

    for (size_t i = 0; i < notes.size(); ++i) {
        const Sung& n = notes[i];
        const Vowel& vowel = kVowels[i % 3];
        // Glide only from a note that ended less than 0.2 s before this one; the first note starts
        // on its own key.
        const double fromKey = i > 0 && notes[i - 1].end > n.start - 0.2 ? notes[i - 1].key : n.key;
        const size_t a = size_t(n.start * kRate), b = std::min(frames, size_t(n.end * kRate));
        double phase = 0.0;
        double breath = 0.0;
        for (size_t s = a; s < b; ++s) {
            const double t = double(s - a) / kRate;
            const double left = double(b - s) / kRate;
            // A 60 ms glide from the last note, then vibrato that fades in.
            const double glide = t < 0.06 ? fromKey + (n.key - fromKey) * (t / 0.06) : n.key;
            // No vibrato for 0.15 s, then it grows to 0.3 semitones at 0.4 s.
            const double depth = 0.3 * std::min(1.0, std::max(0.0, (t - 0.15) / 0.25));
            const double f0 = KeyHz(glide + depth * std::sin(2 * kPi * 5.5 * t));
            // Phase is summed in cycles rather than computed as f0 * t, so a changing pitch bends
            // the wave without a jump.
            phase += f0 / kRate;
            double sample = 0.0;
            // Stopping at 8 kHz keeps the harmonics well below half the sample rate, so none folds
            // back as a false tone.
            for (int h = 1; h * f0 < 8000.0; ++h)
                sample += FormantWeight(vowel, h * f0) / std::pow(h, 0.9) * std::sin(2 * kPi * h * phase);
            // Ramps of 30 ms in and 40 ms out start and end each note near silence, which avoids
            // clicks.
            const double env = std::min(1.0, t / 0.03) * std::min(1.0, left / 0.04);
            // A short breathy onset, low-passed white noise.
            if (t < 0.04) {
                breath += 0.2 * (noise(random) - breath);
                sample += breath * 2.0 * (1.0 - t / 0.04);
            }
            voice[s] += sample * env;
        }
    }
    double peak = 1e-9;
    for (double v : voice) peak = std::max(peak, std::fabs(v));
    const double gain = 0.3 / peak;  // about -10 dBFS: the voice sits over the accompaniment, not on top of it

    std::vector<uint8_t> wav;
    const uint32_t dataBytes = uint32_t(frames * 2);
    for (char c : {'R', 'I', 'F', 'F'}) wav.push_back(uint8_t(c));
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36.
    Put(wav, dataBytes + 36, 4);
    for (char c : {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}) wav.push_back(uint8_t(c));
    Put(wav, 16, 4);
    Put(wav, 1, 2);
    Put(wav, 1, 2);
    Put(wav, kRate, 4);
    Put(wav, kRate * 2, 4);
    Put(wav, 2, 2);
    Put(wav, 16, 2);
    for (char c : {'d', 'a', 't', 'a'}) wav.push_back(uint8_t(c));
    Put(wav, dataBytes, 4);
    // The casts keep the two's complement bits, so -1 is written as FF FF.
    for (double v : voice) Put(wav, uint32_t(uint16_t(int16_t(std::lrint(v * gain * 32767.0)))), 2);

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_demo_take: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
