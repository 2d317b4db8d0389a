#include "voices.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace singer {

namespace {

constexpr double kRate = 44100.0;

struct Vowel {
    double f[4], a[4], b[4];
};
constexpr Vowel kVowels[5] = {
    {{730, 1090, 2440, 3400}, {1, 0.5, 0.25, 0.1}, {90, 110, 140, 180}},   // a
    {{530, 1840, 2480, 3500}, {1, 0.45, 0.3, 0.1}, {70, 110, 140, 180}},   // e
    {{300, 2290, 3010, 3600}, {1, 0.3, 0.25, 0.1}, {60, 120, 150, 190}},   // i
    {{570, 840, 2410, 3400}, {1, 0.7, 0.15, 0.08}, {80, 90, 140, 180}},    // o
    {{320, 870, 2240, 3300}, {1, 0.4, 0.1, 0.05}, {60, 90, 140, 180}},     // u
};

// The singer's formant: a fifth resonance that only trained voices show.
constexpr double kFifthF = 4200, kFifthA = 0.06, kFifthB = 240;

double Envelope(const Vowel& v, double scale, double f, int formants) {
    double e = 0.01;
    for (int i = 0; i < std::min(formants, 4); ++i) {
        double x = (f - v.f[i] * scale) / (v.b[i] * scale * 0.5);
        e += v.a[i] / (1 + x * x);
    }
    if (formants >= 5) {
        double x = (f - kFifthF * scale) / (kFifthB * scale * 0.5);
        e += kFifthA / (1 + x * x);
    }
    return e;
}

// Sung pitch (MIDI, fractional) of note i at time t; `wobble` is the slow jitter.
double SungPitch(const std::vector<SungNote>& notes, size_t i, double t, double wobble) {
    const SungNote& n = notes[i];
    double dt = std::max(0.0, t - n.start);
    double p = n.pitch + n.cents / 100.0 + wobble;
    if (n.glide > 0) p -= n.glide * std::exp(-dt / 0.05);
    if (i > 0 && notes[i - 1].legato_next) p += (notes[i - 1].pitch - n.pitch) * std::exp(-dt / 0.015);
    double fade = std::clamp((dt - 0.12) / 0.18, 0.0, 1.0);
    p += n.vibrato / 100.0 * fade * std::sin(2 * M_PI * n.vibrato_rate * dt);
    return p;
}

// Pitch of a note's release at t (after its end): the vibrato's swing dies
// within 60 ms and leaves the note's own detuned pitch.
double ReleasePitch(const SungNote& n, double t) {
    double dt = t - n.start, since = std::max(0.0, t - n.end);
    double fade = std::clamp((dt - 0.12) / 0.18, 0.0, 1.0) * std::max(0.0, 1 - since / 0.06);
    return n.pitch + n.cents / 100.0 + n.vibrato / 100.0 * fade * std::sin(2 * M_PI * n.vibrato_rate * dt);
}

// Index of the note sounding at t (its release included), or -1.
int NoteAt(const std::vector<SungNote>& notes, size_t& cursor, double t) {
    while (cursor < notes.size() && t >= notes[cursor].end + (notes[cursor].legato_next ? 0.0 : 0.03)) ++cursor;
    if (cursor < notes.size() && t >= notes[cursor].start) return static_cast<int>(cursor);
    return -1;
}

double Amplitude(const std::vector<SungNote>& notes, size_t i, double t) {
    const SungNote& n = notes[i];
    double a = n.level;
    bool from_legato = i > 0 && notes[i - 1].legato_next;
    double dt = t - n.start;
    if (!from_legato && dt < 0.03) a *= 0.5 - 0.5 * std::cos(M_PI * dt / 0.03);
    if (from_legato && dt < 0.03) a *= 0.8 + 0.2 * dt / 0.03;
    if (!n.legato_next && t > n.end) a *= std::max(0.0, 1 - (t - n.end) / 0.03);
    // A touching repeat: the level sinks by the dip into the new note's start and recovers.
    constexpr double kDipRamp = 0.04;
    if (n.legato_next && i + 1 < notes.size() && notes[i + 1].dip_db > 0 && t > n.end - kDipRamp)
        a *= std::pow(10.0, -notes[i + 1].dip_db / 20.0 * std::min(1.0, (t - (n.end - kDipRamp)) / kDipRamp));
    if (from_legato && n.dip_db > 0 && dt < kDipRamp) a *= std::pow(10.0, -n.dip_db / 20.0 * (1 - std::max(0.0, dt) / kDipRamp));
    return a;
}

// A one-thread synth at 44.1 kHz with `soundfont` loaded; null (with the
// message) when it does not load.
fluid_synth_t* NewSynth(const std::string& soundfont, bool reverb, bool chorus, double gain, fluid_settings_t*& settings,
                        std::string* error) {
    settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.reverb.active", reverb ? 1 : 0);
    fluid_settings_setint(settings, "synth.chorus.active", chorus ? 1 : 0);
    fluid_settings_setnum(settings, "synth.gain", gain);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth || fluid_synth_sfload(synth, soundfont.c_str(), 1) == FLUID_FAILED) {
        if (synth) delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        settings = nullptr;
        if (error) *error = "cannot load soundfont " + soundfont;
        return nullptr;
    }
    return synth;
}

// The synth's next block (up to 64 frames) into out[b0...], mixed to mono.
void RenderBlock(fluid_synth_t* synth, std::vector<float>& out, size_t b0, std::vector<float>& left, std::vector<float>& right) {
    int n = static_cast<int>(std::min<size_t>(64, out.size() - b0));
    fluid_synth_write_float(synth, n, left.data(), 0, 1, right.data(), 0, 1);
    for (int k = 0; k < n; ++k) out[b0 + k] = 0.5f * (left[k] + right[k]);
}

}  // namespace

void FormantVoice(const std::vector<SungNote>& notes, double seconds, double scale, uint32_t seed,
                  std::vector<float>& out, const VoiceColour& colour) {
    const size_t total = static_cast<size_t>(seconds * kRate);
    out.assign(total, 0.f);
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    std::normal_distribution<double> gauss(0, 1);
    constexpr int kBlock = 64, kMaxH = 64;
    double amp_prev[kMaxH + 1] = {}, amp_next[kMaxH + 1] = {};
    double phase = 0, wobble = 0, level_prev = 0, hiss_prev = 0;
    size_t cursor = 0;
    for (size_t b0 = 0; b0 < total; b0 += kBlock) {
        double t = b0 / kRate;
        int ni = NoteAt(notes, cursor, t);
        wobble = 0.995 * wobble + 0.004 * gauss(rng);  // a few cents of slow drift
        std::copy(amp_next, amp_next + kMaxH + 1, amp_prev);
        double f0 = 0, level = 0;
        if (ni >= 0) {
            f0 = 440.0 * std::exp2((SungPitch(notes, ni, t, wobble) - 69) / 12.0);
            level = Amplitude(notes, ni, t);
            if (colour.shimmer > 0) level *= std::max(0.0, 1 + colour.shimmer * gauss(rng));
        }
        int harmonics = f0 > 0 ? std::min(kMaxH, static_cast<int>(7500 / f0)) : 0;
        for (int h = 1; h <= kMaxH; ++h)
            amp_next[h] = h <= harmonics ? level * std::pow(h, -1.0) * Envelope(kVowels[notes[ni].vowel], scale, h * f0, colour.formants) : 0.0;
        double step = 2 * M_PI * f0 / kRate;
        size_t end = std::min(total, b0 + kBlock);
        for (size_t k = b0; k < end; ++k) {
            if (f0 <= 0 && level <= 0 && amp_prev[1] == 0) {
                out[k] = 0;
                continue;
            }
            double frac = static_cast<double>(k - b0) / kBlock;
            double hiss = 0;
            if (colour.aspiration > 0) {
                // Air through the glottis: bright noise that follows the voice's level.
                double w = gauss(rng);
                hiss = (w - hiss_prev) * colour.aspiration * (level_prev + (level - level_prev) * frac);
                hiss_prev = w;
            }
            phase += step;
            if (phase > 2 * M_PI) phase -= 2 * M_PI;
            double s1 = std::sin(phase), c = std::cos(phase), s_prev = 0, s = s1, sum = 0;
            for (int h = 1; h <= kMaxH; ++h) {
                double a = amp_prev[h] + (amp_next[h] - amp_prev[h]) * frac;
                if (a == 0 && h > harmonics) break;
                sum += a * s;
                double s_next = 2 * c * s - s_prev;
                s_prev = s;
                s = s_next;
            }
            out[k] = static_cast<float>((sum + hiss) * 0.1);
        }
        level_prev = level;
    }
}

bool FluidVoice(const std::vector<SungNote>& notes, double seconds, const std::string& soundfont, uint32_t seed,
                std::vector<float>& out, std::string* name, std::string* error, bool slow) {
    struct Preset {
        int program;
        const char* name;
    };
    static constexpr Preset kPresets[] = {{52, "choir aahs"}, {53, "voice oohs"}, {54, "synth voice"}};
    const Preset& preset = kPresets[seed % 3];
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = NewSynth(soundfont, slow, slow, 0.5, settings, error);
    if (!synth) return false;
    if (name) *name = preset.name;
    fluid_synth_program_change(synth, 0, preset.program);
    fluid_synth_pitch_wheel_sens(synth, 0, 12);
    if (slow) {
        // Offsets in timecents: an attack and a release twice the preset's.
        fluid_synth_set_gen(synth, 0, GEN_VOLENVATTACK, 1200.f);
        fluid_synth_set_gen(synth, 0, GEN_VOLENVRELEASE, 1200.f);
        fluid_synth_cc(synth, 0, 91, 90);  // reverb send
        fluid_synth_cc(synth, 0, 93, 60);  // chorus send
    }
    const size_t total = static_cast<size_t>(seconds * kRate);
    out.assign(total, 0.f);
    std::vector<float> left(64), right(64);
    size_t next = 0;
    int sounding = -1;
    for (size_t b0 = 0; b0 < total; b0 += 64) {
        double t = b0 / kRate;
        if (sounding >= 0 && t >= notes[sounding].end) {
            fluid_synth_noteoff(synth, 0, notes[sounding].pitch);
            sounding = -1;
        }
        if (next < notes.size() && t >= notes[next].start) {
            if (sounding >= 0) fluid_synth_noteoff(synth, 0, notes[sounding].pitch);
            sounding = static_cast<int>(next++);
            fluid_synth_noteon(synth, 0, notes[sounding].pitch, static_cast<int>(60 + 50 * notes[sounding].level));
        }
        // The bend is the channel's: a released voice goes on following it,
        // as in any MIDI synth.  So after a note the bend comes back to the
        // note's own detune, where a singer's fading voice stays, rather
        // than holding the vibrato's last swing through the whole release.
        if (next > 0) {
            const size_t last = next - 1;  // the note sounding or the one whose release is
            const SungNote& n = notes[last];
            double sung = t < n.end || n.legato_next ? SungPitch(notes, last, t, 0) : ReleasePitch(n, t);
            double bend = sung - n.pitch;  // semitones
            int value = std::clamp(8192 + static_cast<int>(std::lround(bend * 8192.0 / 12.0)), 0, 16383);
            fluid_synth_pitch_bend(synth, 0, value);
        }
        RenderBlock(synth, out, b0, left, right);
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return true;
}

bool Accompaniment(int root, int low, int high, int tempo, int bpb, double seconds, const std::string& soundfont, uint32_t seed,
                   std::vector<float>& out, std::string* error) {
    std::mt19937 rng(seed * 104729u + 11);
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = NewSynth(soundfont, true, false, 0.4, settings, error);
    if (!synth) return false;
    // Chords: piano, strings or organ, all of which hold through the bar.
    static constexpr int kChordPrograms[] = {0, 48, 19, 4};
    static constexpr int kBassPrograms[] = {32, 33, 38};
    fluid_synth_program_change(synth, 0, kChordPrograms[rng() % 4]);
    fluid_synth_program_change(synth, 1, kBassPrograms[rng() % 3]);
    static constexpr int kProgression[4][3] = {{0, 4, 7}, {5, 9, 12}, {7, 11, 14}, {9, 12, 16}};
    struct Event {
        double t;
        int channel, key, velocity;  // velocity 0 = off
    };
    std::vector<Event> events;
    const double beat = 60.0 / tempo;
    // The chord's keys in the middle of the voice's range, where it competes.
    int centre = (low + high) / 2, base = root;
    while (base + 7 < centre) base += 12;
    while (base > centre) base -= 12;
    int bass_root = root % 12 + 36;
    for (int bar = 0; bar * bpb * beat < seconds; ++bar) {
        const int* chord = kProgression[bar % 4];
        double t0 = bar * bpb * beat, t1 = t0 + bpb * beat;
        for (int i = 0; i < 3; ++i) events.push_back({t0, 0, base + chord[i], 70}), events.push_back({t1 - 0.01, 0, base + chord[i], 0});
        for (int b = 0; b < bpb; ++b) {
            int key = bass_root + chord[b % 2 == 0 ? 0 : 2];
            events.push_back({t0 + b * beat, 1, key, 90}), events.push_back({t0 + (b + 0.9) * beat, 1, key, 0});
            for (int e = 0; e < 2; ++e) {
                double th = t0 + (b + 0.5 * e) * beat;
                events.push_back({th, 9, 42, e ? 60 : 85}), events.push_back({th + 0.05, 9, 42, 0});
            }
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    const size_t total = static_cast<size_t>(seconds * kRate);
    out.assign(total, 0.f);
    std::vector<float> left(64), right(64);
    size_t next = 0;
    for (size_t b0 = 0; b0 < total; b0 += 64) {
        double t = b0 / kRate;
        for (; next < events.size() && events[next].t <= t; ++next) {
            const Event& e = events[next];
            if (e.velocity) fluid_synth_noteon(synth, e.channel, e.key, e.velocity);
            else fluid_synth_noteoff(synth, e.channel, e.key);
        }
        RenderBlock(synth, out, b0, left, right);
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return true;
}

void ApplyTreatment(std::vector<float>& v, const std::vector<SungNote>& notes, const Treatment2& t, uint32_t seed) {
    std::mt19937 rng(seed * 7919u + 3);
    std::normal_distribution<double> gauss(0, 1);
    double sum = 0;
    size_t count = 0;
    for (const SungNote& n : notes)
        for (size_t k = static_cast<size_t>(n.start * kRate); k < std::min(v.size(), static_cast<size_t>(n.end * kRate)); ++k)
            sum += double{v[k]} * v[k], ++count;
    const double rms = count ? std::sqrt(sum / count) : 0.1;

    if (t.bleed_db < 0 && t.band) {
        const std::vector<float>& acc = *t.band;
        double asum = 0;
        for (float a : acc) asum += double{a} * a;
        double arms = std::sqrt(asum / std::max<size_t>(1, acc.size()));
        double g = arms > 0 ? rms * std::pow(10.0, t.bleed_db / 20.0) / arms : 0;
        for (size_t k = 0; k < v.size() && k < acc.size(); ++k) v[k] += static_cast<float>(acc[k] * g);
    } else if (t.bleed_db < 0) {
        // The accompaniment from the headphones: a decaying chord and a bass note on every beat.
        const double beat = 60.0 / t.tempo;
        const int progression[4][3] = {{0, 4, 7}, {5, 9, 12}, {7, 11, 14}, {9, 12, 16}};
        std::vector<float> acc(v.size(), 0.f);
        for (size_t b = 0; b * beat * kRate < v.size(); ++b) {
            const int* chord = progression[(b / t.beats_per_bar) % 4];
            int base = 48 + (t.root % 12);
            size_t s0 = static_cast<size_t>(b * beat * kRate);
            for (int i = -1; i < 3; ++i) {
                int key = i < 0 ? base - 12 + chord[0] : base + chord[i];
                double f = 440.0 * std::exp2((key - 69) / 12.0);
                for (size_t k = 0; k < static_cast<size_t>(beat * kRate) && s0 + k < acc.size(); ++k) {
                    double tt = k / kRate, x = 0;
                    for (int h = 1; h <= 6; ++h) x += std::sin(2 * M_PI * f * h * tt) / (h * h);
                    acc[s0 + k] += static_cast<float>(x * std::exp(-4 * tt));
                }
            }
        }
        double asum = 0;
        for (float a : acc) asum += double{a} * a;
        double arms = std::sqrt(asum / std::max<size_t>(1, acc.size()));
        double g = arms > 0 ? rms * std::pow(10.0, t.bleed_db / 20.0) / arms : 0;
        for (size_t k = 0; k < v.size(); ++k) v[k] += static_cast<float>(acc[k] * g);
    }

    if (t.noise_snr > 0) {
        // Breath and room noise throughout, louder inhalations in the longer gaps.
        double level = rms * std::pow(10.0, -t.noise_snr / 20.0);
        double lp = 0, prev = 0;
        std::vector<double> breath(v.size(), 1.0);
        for (size_t i = 0; i + 1 < notes.size(); ++i) {
            double gap = notes[i + 1].start - notes[i].end;
            if (gap < 0.25) continue;
            double b1 = notes[i + 1].start - 0.05, b0 = b1 - std::min(0.3, gap - 0.1);
            for (size_t k = static_cast<size_t>(b0 * kRate); k < static_cast<size_t>(b1 * kRate) && k < v.size(); ++k) {
                double x = (k / kRate - b0) / (b1 - b0);
                breath[k] = 1.0 + 2.0 * std::sin(M_PI * x);
            }
        }
        for (size_t k = 0; k < v.size(); ++k) {
            double w = gauss(rng);
            lp += 0.35 * (w - lp);  // soft top end
            double hp = lp - prev;
            prev = lp;
            v[k] += static_cast<float>((lp * 0.5 + hp) * level * breath[k]);
        }
    }

    if (t.reverb > 0) {
        // The room's sound comes at the voice's own power, so the wet share
        // alone sets the direct-to-reverberant ratio: +5 dB at 0.35, about
        // what a microphone a metre or two from a singer in a room hears.
        // (The comb reverberator that was here rang 10 dB over the voice at
        // its resonances, a reverberant field no take keeps a pitch in.)
        const std::vector<float> wet = RoomResponse(v, RoomFor(seed));
        for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(v[k] * (1 - t.reverb) + wet[k] * t.reverb);
    }
}

}  // namespace singer
