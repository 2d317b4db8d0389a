// Melody, articulation and the formant voice; the category's treatment.
#include "singer.h"
#include "voices.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace singer {

namespace {

struct Treatment {
    double vibrato_lo = 0, vibrato_hi = 25;  // cents
    double glide_share = 0.1;                // notes that glide in
    double glide_lo = 0.5, glide_hi = 1.5;   // semitones from below
    double staccato_share = 0.3;
    double detune_max = 8;                   // cents, whole take
    double noise_snr = 0;                    // dB; 0 = none
    double reverb = 0;                       // wet share
    double bleed_db = 0;                     // accompaniment level re voice; 0 = none
    int register_ = -1;                      // -1 = any
    bool fluid = false;
    // The development set's stacked treatments: every take sings touching
    // repeats with shallow dips, short rests between a third of the notes,
    // scoops into most notes and a detune of its own on every note.
    bool stacked = false;
    bool band = false;  // bleed of a rendered General MIDI arrangement
};

const std::vector<std::string> kCategories = {"clean", "vibrato", "glide", "staccato", "detuned", "breathy",
                                              "reverb", "bleed", "bass", "soprano", "choir", "mixed"};

// The development set: formant voices dry, in a room and over a band;
// sampled choir and voice timbres (slow attack, long release, reverb and
// chorus) alone and over a band.
const std::vector<std::string> kDevelopmentCategories = {"sung", "sung-room", "sung-band", "sampled", "sampled-band"};

bool TreatmentFor(const std::string& c, Treatment& t) {
    if (c == "clean") return true;
    if (c.rfind("sung", 0) == 0 || c.rfind("sampled", 0) == 0) {
        t.stacked = true;
        t.vibrato_lo = 30, t.vibrato_hi = 80, t.glide_share = 0.7, t.glide_lo = 0.3, t.glide_hi = 2.5;
        t.staccato_share = 0.15, t.detune_max = 0, t.noise_snr = 26;
        t.fluid = c.rfind("sampled", 0) == 0;
        if (c == "sung" || c == "sampled") return true;
        if (c == "sung-room") return t.reverb = 0.35, true;
        if (c == "sung-band" || c == "sampled-band") return t.band = true, t.bleed_db = -20, true;
        return false;
    }
    if (c == "vibrato") return t.vibrato_lo = 50, t.vibrato_hi = 80, true;
    if (c == "glide") return t.glide_share = 0.8, t.glide_lo = 1, t.glide_hi = 4, true;
    if (c == "staccato") return t.staccato_share = 1.0, true;
    if (c == "detuned") return t.detune_max = 40, true;
    if (c == "breathy") return t.noise_snr = 16, true;
    if (c == "reverb") return t.reverb = 0.45, true;
    if (c == "bleed") return t.bleed_db = -20, true;  // headphone spill: loud for a monitor mix, percussive peaks
    if (c == "bass") return t.register_ = 0, true;
    if (c == "soprano") return t.register_ = 3, true;
    if (c == "choir") return t.fluid = true, true;
    if (c == "mixed") {
        t.vibrato_lo = 20, t.vibrato_hi = 70, t.glide_share = 0.4, t.glide_hi = 3, t.detune_max = 25;
        t.noise_snr = 22, t.reverb = 0.25, t.bleed_db = -26;
        return true;
    }
    return false;
}

struct Register {
    int low, high;
    double formant_scale;
};
constexpr Register kRegisters[] = {{40, 62, 1.0}, {48, 69, 1.05}, {53, 74, 1.15}, {60, 81, 1.22}};

constexpr int kMajor[] = {0, 2, 4, 5, 7, 9, 11};
constexpr int kMinor[] = {0, 2, 3, 5, 7, 8, 10};

}  // namespace

const std::vector<std::string>& Categories() { return kCategories; }
const std::vector<std::string>& DevelopmentCategories() { return kDevelopmentCategories; }

bool MakeTake(const TakeOptions& o, Take& take, std::string* error) {
    Treatment t;
    if (!TreatmentFor(o.category, t)) {
        if (error) *error = "unknown category " + o.category;
        return false;
    }
    std::mt19937 rng(o.seed * 2654435761u + 17);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto chance = [&](double p) { return uni(0, 1) < p; };

    take = Take{};
    take.category = o.category;
    take.tempo = o.tempo > 0 ? o.tempo : 60 + static_cast<int>(rng() % 101);
    take.meter_code = chance(0.25) ? 1 : 0;
    const double beat = 60.0 / take.tempo;
    const int bpb = BeatsPerBar(take.meter_code);
    const double total_beats = static_cast<double>(o.bars) * bpb;
    const Register reg = kRegisters[t.register_ >= 0 ? t.register_ : static_cast<int>(rng() % 4)];

    // Melody: scale steps around the register's middle, durations on the beat grid.
    const int* scale = chance(0.5) ? kMajor : kMinor;
    int root = reg.low + static_cast<int>(rng() % 12);
    auto key_of = [&](int degree) {
        int oct = degree >= 0 ? degree / 7 : -((-degree + 6) / 7);
        return root + 12 * oct + scale[degree - 7 * oct];
    };
    int degree = 3;
    while (key_of(degree) < (reg.low + reg.high) / 2 - 2) ++degree;
    std::vector<SungNote> sung;
    double pos = 1.0;  // beats: a beat of silence before the first note
    const double min_dur = std::max(0.5, 0.22 / beat);
    const double detune = uni(-t.detune_max, t.detune_max);
    while (pos < total_beats - 1) {
        static constexpr double kDur[] = {0.5, 1, 1, 1, 1.5, 2, 2, 3};
        double dur = std::max(min_dur, kDur[rng() % 8]);
        dur = std::min(dur, total_beats - pos);
        if (dur < min_dur) break;
        int step = static_cast<int>(rng() % 9) - 4;
        if (chance(0.5)) step = step > 0 ? 1 : -1;
        if (chance(t.stacked ? 0.2 : 0.1)) step = 0;  // a repeated note
        int next = degree + step;
        if (key_of(next) < reg.low || key_of(next) > reg.high) next = degree - step;
        degree = next;
        SungNote n;
        n.pitch = key_of(degree);
        n.start = pos * beat;
        bool staccato = chance(t.staccato_share);
        double sound = staccato ? dur * uni(0.4, 0.6) : dur;
        n.end = n.start + std::max(0.12, std::min(sound, dur) * beat);
        n.cents = t.stacked ? (chance(0.5) ? 1 : -1) * uni(10, 20) : detune + uni(-8, 8);
        n.vibrato = uni(t.vibrato_lo, t.vibrato_hi);
        n.vibrato_rate = t.stacked ? uni(5, 6) : uni(4.5, 6.5);
        n.glide = chance(t.glide_share) ? uni(t.glide_lo, t.glide_hi) : 0;
        const bool repeat = !sung.empty() && sung.back().pitch == n.pitch && sung.back().end >= n.start - 0.01;
        if (t.stacked && repeat) n.glide = 0, n.dip_db = uni(3, 4);
        n.vowel = static_cast<int>(rng() % 5);
        n.level = uni(0.6, 1.0);
        // A repeated note is re-sung after a breath, a legato one follows at
        // once; the stacked takes re-attack a repeat through a shallow dip.
        if (repeat && !t.stacked) sung.back().end = n.start - uni(0.08, 0.14);
        // A short rest before a third of the different notes.
        if (t.stacked && !repeat && !sung.empty() && sung.back().end >= n.start - 0.01 && chance(1.0 / 3))
            sung.back().end = std::max(sung.back().start + 0.1, n.start - uni(0.04, 0.11));
        sung.push_back(n);
        pos += dur;
        if (chance(0.15) && pos < total_beats - 2) pos += chance(0.5) ? 1 : 2;  // a rest
    }
    for (size_t i = 0; i + 1 < sung.size(); ++i) sung[i].legato_next = sung[i].end >= sung[i + 1].start - 1e-9;

    const double seconds = total_beats * beat + 0.5;
    std::vector<float> voice;
    // The stacked takes use both installed GM soundfonts, by seed.
    std::string font = !o.soundfont.empty() ? o.soundfont
                       : t.stacked && o.seed % 2 ? "/usr/share/sounds/sf2/FluidR3_GM.sf2"
                                                 : "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (t.fluid) {
        if (!FluidVoice(sung, seconds, font, o.seed, voice, &take.voice, error, t.stacked)) return false;
    } else {
        VoiceColour colour;
        if (t.stacked) colour = {3 + static_cast<int>(rng() % 3), uni(0.05, 0.15), uni(0.05, 0.15)};
        FormantVoice(sung, seconds, reg.formant_scale, o.seed, voice, colour);
        take.voice = "formant";
    }
    std::vector<float> band;
    if (t.band && !Accompaniment(root, reg.low, reg.high, take.tempo, bpb, seconds, font, o.seed, band, error)) return false;
    ApplyTreatment(voice, sung, {t.noise_snr, t.reverb, t.bleed_db, root, take.tempo, bpb, t.band ? &band : nullptr}, o.seed);

    // Level varies from take to take by 30 dB: the analyser must not rely on it.
    float peak = 1e-9f;
    for (float v : voice) peak = std::max(peak, std::fabs(v));
    double gain = 0.9 / peak * std::pow(10.0, -uni(0, 30) / 20.0);
    take.pcm.resize(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        take.pcm[i] = static_cast<int16_t>(std::lround(std::clamp(voice[i] * gain, -1.0, 1.0) * 32767.0));
    for (const SungNote& n : sung) take.notes.push_back({n.start, n.end, n.pitch});
    return true;
}

}  // namespace singer
