// Building blocks of the effect kinds (core and add-on): biquads from the
// audio EQ cookbook, a topology-preserving state-variable filter, first-order
// all-pass stages, LFOs and power-of-two delay lines.  Header-only so that the
// add-on's kinds share them without a new export.  Coefficients are worked
// out in double when parameters change; the per-sample paths are float and
// allocation-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

// The per-sample kernels of the effects are built twice, for the baseline
// and for processors with AVX2 and FMA (chosen once at load time): their
// filters are chains of multiply-adds, and a fused one halves the latency
// that bounds them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define KFX_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KFX_KERNEL
#endif

// Inlined into the kernels so that they are built for the kernel's target.
#define KFX_INLINE __attribute__((always_inline)) inline
// Runs RUN<N> with the channel count as a compile-time constant for mono and
// stereo (0 for other counts), so that per-channel state can live in
// registers; a macro so that each kernel clone holds its own copies.
#define KFX_BY_CHANNEL_COUNT(chans, RUN, ...) \
    ((chans) == 2 ? RUN<2>(__VA_ARGS__, chans) : (chans) == 1 ? RUN<1>(__VA_ARGS__, chans) : RUN<0>(__VA_ARGS__, chans))

// The Process entry of a kind whose work is RUN<N>(state, data, frames, chans).
#define KFX_CHANNEL_KERNEL(PROCESS, STATE, RUN)                                  \
    KFX_KERNEL void PROCESS(void* state, float* data, uint32_t frames) {         \
        auto* s = static_cast<STATE*>(state);                                    \
        KFX_BY_CHANNEL_COUNT(s->chans, RUN, s, data, frames);                    \
    }

namespace kfx {

constexpr int kMaxChans = 8;
constexpr double kPi = 3.14159265358979323846;
// Filters are refused nothing: a corner above what the rate can carry is
// placed just under Nyquist instead (the record keeps the value as set).
inline double ClampFreq(double f, double fs) { return std::clamp(f, 10.0, 0.45 * fs); }
inline float DbToGain(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }
inline bool Selected(int mask, int ch) { return mask == -1 || (ch < 31 && (mask >> ch) & 1); }
// One-pole smoothing coefficient for a time constant in milliseconds.
inline float TimeCoeff(double ms, double fs) { return static_cast<float>(std::exp(-1000.0 / (std::max(ms, 1e-3) * fs))); }

// One step of a peak follower with its attack and release coefficients; the
// choice as arithmetic, not a branch: on a voice it flips at random and a
// mispredicted jump costs more than the step itself.
KFX_INLINE float Follow(float env, float peak, float attack, float release) {
    const float k = release + (attack - release) * static_cast<float>(peak > env);
    return peak + k * (env - peak);
}

// Parameter checks: every value finite and inside its range.
struct Range {
    float lo, hi;
};
inline bool InRange(const float* values, const Range* ranges, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(values[i]) || values[i] < ranges[i].lo || values[i] > ranges[i].hi) return false;
    return true;
}

struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};
// Direct form I: the feedback loop through y1 is one multiply-add deep
// (the feed-forward terms and -a2 y2 are ready a sample early), half the
// latency of the transposed form II, which bounds a recursive filter; in
// float it is as quiet as the other for the corners used here.
struct BiquadState {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};
KFX_INLINE float Run(const Biquad& q, BiquadState& s, float x) {
    const float y = (q.b0 * x + q.b1 * s.x1 + q.b2 * s.x2 - q.a2 * s.y2) - q.a1 * s.y1;
    s.x2 = s.x1, s.x1 = x, s.y2 = s.y1, s.y1 = y;
    return y;
}
// One biquad over an interleaved block, the state in locals for the run and
// the channel count fixed for mono and stereo (N = 0: any count), so that
// stereo runs its two chains side by side in registers.
template <uint32_t N>
KFX_INLINE void BiquadRun(const Biquad& q, BiquadState* state, float* data, uint32_t frames, uint32_t n) {
    const uint32_t chans = N ? N : n;
    if constexpr (N == 2) {  // the pair as the two lanes of one vector
        using V2 = float __attribute__((vector_size(8)));
        V2 x1 = {state[0].x1, state[1].x1}, x2 = {state[0].x2, state[1].x2};
        V2 y1 = {state[0].y1, state[1].y1}, y2 = {state[0].y2, state[1].y2};
        for (uint32_t f = 0; f < frames; ++f, data += 2) {
            const V2 x = {data[0], data[1]};
            const V2 y = (q.b0 * x + q.b1 * x1 + q.b2 * x2 - q.a2 * y2) - q.a1 * y1;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            data[0] = y[0], data[1] = y[1];
        }
        for (int ch = 0; ch < 2; ++ch) state[ch] = BiquadState{x1[ch], x2[ch], y1[ch], y2[ch]};
        return;
    }
    BiquadState st[kMaxChans];
    for (uint32_t ch = 0; ch < chans; ++ch) st[ch] = state[ch];
    const Biquad c = q;
    for (uint32_t f = 0; f < frames; ++f, data += chans)
        for (uint32_t ch = 0; ch < chans; ++ch) data[ch] = Run(c, st[ch], data[ch]);
    for (uint32_t ch = 0; ch < chans; ++ch) state[ch] = st[ch];
}
inline Biquad Normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return Biquad{static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                  static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}
// Peaking EQ; bandwidth in octaves between the half-gain (in dB) points.
inline Biquad Peaking(double fs, double f0, double octaves, double gain_db) {
    const double A = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2 * kPi * ClampFreq(f0, fs) / fs;
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2 * octaves * w0 / std::sin(w0));
    const double c = std::cos(w0);
    return Normalised(1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
}
inline Biquad LowPass(double fs, double f0, double q) {
    const double w0 = 2 * kPi * ClampFreq(f0, fs) / fs;
    const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
    return Normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}
// Band-pass with a 0 dB peak at f0.
inline Biquad BandPass(double fs, double f0, double q) {
    const double w0 = 2 * kPi * ClampFreq(f0, fs) / fs;
    const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
    return Normalised(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
}

// Sine, triangle or 0..1 ramp LFO over a phase in cycles.
struct Lfo {
    double phase = 0, step = 0;
    void SetRate(double hz, double fs) { step = hz / fs; }
    void Advance(uint32_t frames) {
        phase += step * frames;
        phase -= std::floor(phase);
    }
};
inline float Sine(double cycles) { return static_cast<float>(std::sin(2 * kPi * cycles)); }
inline float Triangle(double cycles) {
    const double p = cycles - std::floor(cycles);
    return static_cast<float>(p < 0.5 ? 4 * p - 1 : 3 - 4 * p);
}

// Delay line of a power-of-two length, one per channel, in one block.
struct DelayLines {
    std::vector<float> data;
    uint32_t mask = 0, chans = 0, write = 0;
    void Allocate(uint32_t max_delay, uint32_t channels) {
        uint32_t len = 1;
        while (len < max_delay + 4) len <<= 1;
        mask = len - 1;
        chans = channels;
        data.assign(static_cast<size_t>(len) * channels, 0.0f);
    }
    float* Line(uint32_t ch) { return data.data() + static_cast<size_t>(ch) * (mask + 1); }
    float Tap(uint32_t ch, uint32_t delay) { return Line(ch)[(write - delay) & mask]; }
    float TapFrac(uint32_t ch, float delay) {  // linear interpolation, delay >= 1
        const auto whole = static_cast<uint32_t>(delay);
        const float frac = delay - static_cast<float>(whole);
        const float* l = Line(ch);
        const float a = l[(write - whole) & mask], b = l[(write - whole - 1) & mask];
        return a + (b - a) * frac;
    }
    void Put(uint32_t ch, float v) { Line(ch)[write & mask] = v; }
    void Step() { ++write; }
};

// Topology-preserving state-variable filter (trapezoidal integrators); the
// band-pass output scaled to a 0 dB peak.
struct SvfCoeffs {
    float a1 = 0, a2 = 0, a3 = 0, k = 1;
};
inline SvfCoeffs Svf(double fs, double f0, double q) {
    const double g = std::tan(kPi * ClampFreq(f0, fs) / fs), k = 1 / q;
    const double a1 = 1 / (1 + g * (g + k));
    return SvfCoeffs{static_cast<float>(a1), static_cast<float>(g * a1), static_cast<float>(g * g * a1),
                     static_cast<float>(k)};
}
// The same in float, for coefficients worked out at the control rate on the
// mixing thread (the float functions cost a fraction of the double ones).
inline SvfCoeffs SvfF(float fs, float f0, float q) {
    const float g = std::tan(static_cast<float>(kPi) * std::clamp(f0, 10.0f, 0.45f * fs) / fs), k = 1 / q;
    const float a1 = 1 / (1 + g * (g + k));
    return SvfCoeffs{a1, g * a1, g * g * a1, k};
}
struct SvfState {
    float ic1 = 0, ic2 = 0;
};
KFX_INLINE float BandPassRun(const SvfCoeffs& c, SvfState& s, float x) {
    const float v3 = x - s.ic2;
    const float v1 = c.a1 * s.ic1 + c.a2 * v3;
    const float v2 = s.ic2 + c.a2 * s.ic1 + c.a3 * v3;
    s.ic1 = 2 * v1 - s.ic1;
    s.ic2 = 2 * v2 - s.ic2;
    return c.k * v1;
}

// First-order all-pass coefficient for a 90-degree point at f0.
inline float AllPassCoeff(double fs, double f0) {
    const double t = std::tan(kPi * ClampFreq(f0, fs) / fs);
    return static_cast<float>((t - 1) / (t + 1));
}

inline float AllPassCoeffF(float fs, float f0) {
    const float t = std::tan(static_cast<float>(kPi) * std::clamp(f0, 10.0f, 0.45f * fs) / fs);
    return (t - 1) / (t + 1);
}
inline float SineF(double cycles) {  // cycles in 0..1, as an Lfo keeps its phase
    return std::sin(static_cast<float>(2 * kPi) * static_cast<float>(cycles));
}

// The state of a kind: fs and chans set, then Allocate() when it has one
// (its delay lines); null when memory runs out.
template <class S>
void* CreateState(uint32_t freq, uint32_t chans) {
    auto* s = new (std::nothrow) S;
    if (!s) return nullptr;
    s->fs = freq;
    s->chans = std::min<uint32_t>(chans, kMaxChans);
    if constexpr (requires { s->Allocate(); }) {
        try {
            s->Allocate();
        } catch (const std::bad_alloc&) {
            delete s;
            return nullptr;
        }
    }
    return s;
}
template <class S>
void DestroyState(void* state) {
    delete static_cast<S*>(state);
}

}  // namespace kfx
