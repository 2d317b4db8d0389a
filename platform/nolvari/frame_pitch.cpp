#include "frame_pitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace nolvari {

namespace {

constexpr double kSampleRate = 44100.0;
constexpr double kBinHz = kSampleRate / 4096.0;
constexpr int kLowBin = 5;     // 54 Hz: below any sung fundamental, above hum
constexpr int kHighBin = 465;  // 5 kHz: the voice's harmonics that carry pitch
constexpr double kGridLow = 35.0, kGridHigh = 88.0, kGridStep = 0.25;
constexpr int kGridSize = static_cast<int>((kGridHigh - kGridLow) / kGridStep) + 1;
constexpr int kMaxHarmonics = 16;
constexpr int kMaxSpan = 8;                  // widest harmonic window, in bins minus one
constexpr int kSpanBins = kHighBin + 2;      // window starts the tables cover

struct Window {
    int16_t lo, hi;
    float weight;
};

}  // namespace

struct PitchTables {
    // For candidate c: harmonic windows on[c][h] and mid-point windows mid[c][h].
    std::vector<Window> on, mid;
    std::vector<uint8_t> harmonics;  // per candidate
    int16_t band_lo[kBands], band_hi[kBands];  // bins of each semitone band
    PitchTables() {
        for (int m = 0; m < kBands; ++m) {
            const double lo = MidiToHz(kBandLow + m - 0.5) / kBinHz, hi = MidiToHz(kBandLow + m + 0.5) / kBinHz;
            band_lo[m] = static_cast<int16_t>(std::clamp(std::lround(lo), 1L, long{kSpectrumBins - 1}));
            band_hi[m] = static_cast<int16_t>(std::clamp(std::max(std::lround(hi) - 1, long{band_lo[m]}), 1L, long{kSpectrumBins - 1}));
        }
        on.resize(kGridSize * kMaxHarmonics);
        mid.resize(kGridSize * kMaxHarmonics);
        harmonics.resize(kGridSize);
        for (int c = 0; c < kGridSize; ++c) {
            double f0 = MidiToHz(kGridLow + c * kGridStep);
            int h = 0;
            for (; h < kMaxHarmonics; ++h) {
                double f = (h + 1) * f0;
                if (f / kBinHz > kHighBin) break;
                // Half a grid step of tolerance, so that a fundamental between two
                // grid points still finds its harmonics.
                double tol = std::max(0.6, f * 0.0075 / kBinHz);
                double b = f / kBinHz, m = (h + 0.5) * f0 / kBinHz;
                float w = static_cast<float>(1.0 / std::pow(h + 1.0, 0.6));
                on[c * kMaxHarmonics + h] = {static_cast<int16_t>(std::max(1.0, std::floor(b - tol))),
                                             static_cast<int16_t>(std::ceil(b + tol)), w};
                mid[c * kMaxHarmonics + h] = {static_cast<int16_t>(std::max(1.0, std::floor(m - tol))),
                                              static_cast<int16_t>(std::ceil(m + tol)), w};
            }
            harmonics[c] = static_cast<uint8_t>(h);
            for (int k = 0; k < h; ++k)
                for (const Window* w : {&on[c * kMaxHarmonics + k], &mid[c * kMaxHarmonics + k]})
                    if (w->hi - w->lo > kMaxSpan || w->lo >= kSpanBins) std::abort();  // tables and spans disagree
        }
    }
};

namespace {

const PitchTables& Tables() {
    static const PitchTables tables;
    return tables;
}

// Natural log to about 1e-4, from the float's exponent and a short series on
// its mantissa: the flux needs hundreds a frame, not their last digits.
inline float FastLog(float x) {
    int e;
    float m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
    float t = (m - 0.70710678f) / (m + 0.70710678f);
    float t2 = t * t;
    return (e - 0.5f) * 0.69314718f + 2.f * t * (1.f + t2 * (1.f / 3 + t2 * (1.f / 5 + t2 / 7)));
}

// Harmonic sum with the compressed spectrum read between bins, for a
// fundamental off the grid.
double FineSalience(const float* s, double f0) {
    static const auto weights = [] {
        std::array<double, kMaxHarmonics + 1> w{};
        for (int h = 1; h <= kMaxHarmonics; ++h) w[h] = std::pow(h, -0.6);
        return w;
    }();
    double v = 0;
    for (int h = 1; h <= kMaxHarmonics; ++h) {
        double b = h * f0 / kBinHz;
        if (b + 1 >= kHighBin) break;
        int k = static_cast<int>(b);
        double x = b - k;
        v += weights[h] * (s[k] * (1 - x) + s[k + 1] * x);
    }
    return v;
}

// The grid's best fundamental searched again in 1/32 semitone steps: a
// vibrato smears the harmonics, and the grid alone would leave the estimate
// at one of its points.
double FineHz(const float* s, double f0) {
    double best = f0, best_v = -1;
    double vals[25];
    for (int k = -12; k <= 12; ++k) {
        double f = f0 * std::exp2(k / (12.0 * 32.0));
        vals[k + 12] = FineSalience(s, f);
        if (vals[k + 12] > best_v) best_v = vals[k + 12], best = f;
    }
    int i = static_cast<int>(std::lround(12 * 32 * std::log2(best / f0))) + 12;
    if (i > 0 && i < 24) {
        double a = vals[i - 1], b = vals[i], c = vals[i + 1], d = a - 2 * b + c;
        if (d < 0) best *= std::exp2(std::clamp(0.5 * (a - c) / d, -0.5, 0.5) / (12.0 * 32.0));
    }
    return best;
}

// Fundamental refined from the interpolated peaks of the first harmonics.
double RefineHz(const float* mag, double f0) {
    double num = 0, den = 0;
    for (int h = 1; h <= 10; ++h) {
        double b = h * f0 / kBinHz;
        if (b + 2 >= kHighBin) break;
        double tol = std::max(1.0, b * 0.01);
        int lo = std::max(2, static_cast<int>(std::floor(b - tol))), hi = static_cast<int>(std::ceil(b + tol));
        int k = lo;
        for (int j = lo + 1; j <= hi; ++j)
            if (mag[j] > mag[k]) k = j;
        double a = mag[k - 1], c = mag[k], e = mag[k + 1];
        if (c <= 0 || c < a || c < e) continue;
        double den2 = a - 2 * c + e;
        double delta = den2 < 0 ? 0.5 * (a - e) / den2 : 0.0;
        double fh = (k + delta) * kBinHz / h;
        if (std::fabs(fh / f0 - 1) > 0.012) continue;
        double w = c * h;
        num += w * fh;
        den += w;
    }
    return den > 0 ? num / den : f0;
}

// Share of the band's power on the harmonics of f0, beyond chance (0..1).
float Harmonicity(const float* mag, double f0) {
    int top = std::min(kHighBin, static_cast<int>(10.5 * f0 / kBinHz));
    if (top <= kLowBin + 4) return 0;
    double total = 0;
    for (int k = kLowBin; k <= top; ++k) total += double{mag[k]} * mag[k];
    if (!(total > 0)) return 0;
    double on = 0;
    int covered = 0, last = kLowBin - 1;
    for (int h = 1; h <= 10; ++h) {
        double b = h * f0 / kBinHz;
        int tol = 1 + static_cast<int>(h * f0 * 0.012 / kBinHz);
        int lo = std::max({kLowBin, last + 1, static_cast<int>(std::lround(b)) - tol});
        int hi = std::min(top, static_cast<int>(std::lround(b)) + tol);
        for (int k = lo; k <= hi; ++k) on += double{mag[k]} * mag[k];
        if (hi >= lo) covered += hi - lo + 1, last = hi;
    }
    double chance = static_cast<double>(covered) / (top - kLowBin + 1);
    if (chance >= 0.95) return 0;
    double r = (on / total - chance) / (1 - chance);
    return static_cast<float>(std::clamp(r, 0.0, 1.0));
}

}  // namespace

double MidiToHz(double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); }
double HzToMidi(double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); }

FrameTracker::FrameTracker()
    : prev_log(kHighBin + 1, 0.f), root(kSpectrumBins, 0.f), salience(kGridSize, 0.f), spans((kMaxSpan + 1) * kSpanBins, 0.f) {
    Tables();
}

void AnalyseFrame(FrameTracker& t, int32_t index, const float* mag, FramePitch& out) {
    out = FramePitch{};
    out.index = index;
    for (int k = 0; k < kSpectrumBins; ++k)
        if (!(mag[k] >= 0) || !std::isfinite(mag[k])) {
            t.prev_index = -2;
            return;
        }
    out.valid = true;
    {
        const PitchTables& tab = Tables();
        for (int m = 0; m < kBands; ++m) {
            float a = 0;
            for (int k = tab.band_lo[m]; k <= tab.band_hi[m]; ++k) a = std::max(a, mag[k]);
            out.band[m] = a;
        }
    }
    double energy = 0;
    float peak = 0;
    for (int k = kLowBin; k <= kHighBin; ++k) {
        energy += double{mag[k]} * mag[k];
        peak = std::max(peak, mag[k]);
    }
    out.energy = static_cast<float>(std::min(energy, 1e30));

    // Flux on a log spectrum floored relative to the frame's peak, so that it
    // does not depend on the input level.
    const float floor = peak * 1e-4f + 1e-30f;
    double flux = 0;
    bool adjacent = t.prev_index == index - 1;
    for (int k = kLowBin; k <= kHighBin; ++k) {
        float l = FastLog(mag[k] + floor);
        if (adjacent) flux += std::max(0.f, l - t.prev_log[k]);
        t.prev_log[k] = l;
    }
    out.flux = adjacent ? static_cast<float>(flux / (kHighBin - kLowBin + 1)) : 0.f;
    t.prev_index = index;
    if (!(energy > 0)) return;

    float* s = t.root.data();
    for (int k = 0; k <= kHighBin + 8; ++k) s[k] = std::sqrt(mag[k]);
    // Maxima over every window width at every start, so that each of the
    // salience's few thousand window reads is one load.
    float* span = t.spans.data();
    std::copy(s, s + kSpanBins, span);
    for (int w = 1; w <= kMaxSpan; ++w)
        for (int k = 0; k < kSpanBins; ++k)
            span[w * kSpanBins + k] = std::max(span[(w - 1) * kSpanBins + k], k + w < kHighBin + 9 ? s[k + w] : 0.f);
    auto window_max = [span](const Window& w) { return span[(w.hi - w.lo) * kSpanBins + w.lo]; };
    const PitchTables& tab = Tables();
    float* sal = t.salience.data();
    int best = -1;
    for (int c = 0; c < kGridSize; ++c) {
        const Window* on = &tab.on[c * kMaxHarmonics];
        const Window* mid = &tab.mid[c * kMaxHarmonics];
        float v = 0;
        for (int h = 0; h < tab.harmonics[c]; ++h) v += on[h].weight * (window_max(on[h]) - 0.5f * window_max(mid[h]));
        sal[c] = v;
        if (best < 0 || v > sal[best]) best = c;
    }
    if (best < 0 || !(sal[best] > 0)) return;

    // The best candidate and up to two other local maxima (octave rivals).
    int picks[kMaxCandidates] = {best, -1, -1};
    for (int c = 1; c + 1 < kGridSize; ++c) {
        if (c == best || sal[c] <= 0 || sal[c] < sal[c - 1] || sal[c] < sal[c + 1]) continue;
        if (std::abs(c - best) <= 6) continue;  // its own shoulder, not a rival
        if (picks[1] < 0 || sal[c] > sal[picks[1]]) {
            picks[2] = picks[1];
            picks[1] = c;
        } else if (picks[2] < 0 || sal[c] > sal[picks[2]]) {
            picks[2] = c;
        }
    }
    for (int i = 0; i < kMaxCandidates && picks[i] >= 0; ++i) {
        int c = picks[i];
        double off = 0;
        if (c > 0 && c + 1 < kGridSize) {
            double a = sal[c - 1], b = sal[c], e = sal[c + 1], d = a - 2 * b + e;
            if (d < 0) off = std::clamp(0.5 * (a - e) / d, -0.5, 0.5);
        }
        double midi = kGridLow + (c + off) * kGridStep;
        if (i == 0) midi = HzToMidi(RefineHz(mag, FineHz(s, MidiToHz(midi))));
        out.pitch[i] = static_cast<float>(midi);
        out.salience[i] = sal[c] / sal[best];
        out.candidates = static_cast<uint8_t>(i + 1);
    }
    const double f0 = MidiToHz(out.pitch[0]);
    out.harmonicity = Harmonicity(mag, f0);
    for (int h = 1; h <= kPartials; ++h) {
        const int b = static_cast<int>(std::lround(h * f0 / kBinHz));
        float a = 0;
        for (int k = std::max(1, b - 1); k <= std::min(kSpectrumBins - 1, b + 1); ++k) a = std::max(a, mag[k]);
        out.partial_db[h - 1] = 20.f * std::log10(a + 1e-9f);
    }
}

}  // namespace nolvari
