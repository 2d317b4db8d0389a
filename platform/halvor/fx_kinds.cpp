// The core's effect kinds: echo, distortion, chorus, parametric EQ and
// reverb.  Designs: cookbook biquads (EQ, distortion's filters), a pair of
// feedback delay lines (echo), a modulated fractional delay (chorus) and an
// eight-line feedback delay network after four Schroeder all-pass diffusers,
// with one-pole damping in each loop (reverb, after Jot's design).
#include "core.h"
#include "fx_dsp.h"

#include <cstring>
#include <new>

namespace halvor {
namespace {

using kfx::InRange;
using kfx::Range;


// ---- echo: a delay line per channel; even channels take the left delay,
// odd ones the right; with lPanDelay each line is fed from the other side's
// echo, so the repeats alternate sides.
struct Echo {
    double fs = 44100;
    DWORD chans = 2;
    kfx::DelayLines lines;
    float mix = 0.5f, feedback = 0.5f;
    uint32_t delay[2] = {1, 1};
    bool swap = false;
    void Allocate() { lines.Allocate(static_cast<uint32_t>(2.0 * fs) + 1, chans); }
};
const BASS_DX8_ECHO kEchoDefaults{50, 50, 500, 500, FALSE};
BOOL EchoValid(const void* params) {
    auto* p = static_cast<const BASS_DX8_ECHO*>(params);
    const float v[] = {p->fWetDryMix, p->fFeedback, p->fLeftDelay, p->fRightDelay};
    const Range r[] = {{0, 100}, {0, 100}, {1, 2000}, {1, 2000}};
    return InRange(v, r, 4);
}
void EchoSet(void* state, const void* params) {
    auto* s = static_cast<Echo*>(state);
    auto* p = static_cast<const BASS_DX8_ECHO*>(params);
    s->mix = p->fWetDryMix / 100;
    s->feedback = p->fFeedback / 100;
    s->delay[0] = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p->fLeftDelay * s->fs / 1000)));
    s->delay[1] = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p->fRightDelay * s->fs / 1000)));
    s->swap = p->lPanDelay != FALSE;
}
// Channel n reads from[n]'s echo (its pair partner when the repeats swap
// sides), worked out once a block rather than once a sample.
template <DWORD N>
KFX_INLINE void EchoRun(Echo* s, float* data, DWORD frames, DWORD n) {
    const DWORD chans = N ? N : n;
    DWORD from[kfx::kMaxChans];
    uint32_t delay[kfx::kMaxChans];
    float* line[kfx::kMaxChans];
    for (DWORD ch = 0; ch < chans; ++ch) {
        from[ch] = (s->swap && chans > 1) ? (ch ^ 1) % chans : ch;
        delay[ch] = s->delay[ch & 1];
        line[ch] = s->lines.Line(ch);
    }
    const uint32_t mask = s->lines.mask;
    const float mix = s->mix, feedback = s->feedback;
    uint32_t write = s->lines.write;
    float echo[kfx::kMaxChans];
    for (DWORD f = 0; f < frames; ++f, data += chans, ++write) {
        for (DWORD ch = 0; ch < chans; ++ch) echo[ch] = line[ch][(write - delay[ch]) & mask];
        for (DWORD ch = 0; ch < chans; ++ch) {
            const float x = data[ch];
            line[ch][write & mask] = x + feedback * echo[from[ch]];
            data[ch] = x + mix * (echo[ch] - x);
        }
    }
    s->lines.write = write;
}
KFX_CHANNEL_KERNEL(EchoProcess, Echo, EchoRun)

// ---- distortion: pre-lowpass, a soft clipper driven harder with the edge,
// then a band-pass at the post-EQ centre (bandwidth in hertz) and the output
// gain.
struct Distortion {
    double fs = 44100;
    DWORD chans = 2;
    kfx::Biquad pre, post;
    kfx::BiquadState pre_s[kfx::kMaxChans], post_s[kfx::kMaxChans];
    float drive = 1, norm = 1, gain = 1;
};
const BASS_DX8_DISTORTION kDistortionDefaults{-18, 15, 2400, 2400, 8000};
BOOL DistortionValid(const void* params) {
    auto* p = static_cast<const BASS_DX8_DISTORTION*>(params);
    const float v[] = {p->fGain, p->fEdge, p->fPostEQCenterFrequency, p->fPostEQBandwidth, p->fPreLowpassCutoff};
    const Range r[] = {{-60, 0}, {0, 100}, {100, 8000}, {100, 8000}, {100, 8000}};
    return InRange(v, r, 5);
}
inline float SoftClip(float x) {  // Pade approximant of tanh, exact limit at |x| >= 3
    if (x > 3) return 1;
    if (x < -3) return -1;
    const float x2 = x * x;
    return x * (27 + x2) / (27 + 9 * x2);
}
void DistortionSet(void* state, const void* params) {
    auto* s = static_cast<Distortion*>(state);
    auto* p = static_cast<const BASS_DX8_DISTORTION*>(params);
    s->pre = kfx::LowPass(s->fs, p->fPreLowpassCutoff, 0.7071);
    s->post = kfx::BandPass(s->fs, p->fPostEQCenterFrequency,
                            std::max(0.1, p->fPostEQCenterFrequency / double(p->fPostEQBandwidth)));
    s->drive = 1 + p->fEdge * 0.3f;
    s->norm = 1 / SoftClip(s->drive);
    s->gain = kfx::DbToGain(p->fGain);
}
// The per-channel kinds run with their state in locals and the channel
// count known at compile time for mono and stereo, so that the filters'
// state stays in registers (the block is float too, so the compiler could
// not otherwise keep it out of memory) and stereo runs two chains at once.
template <DWORD N>
KFX_INLINE void DistortionRun(Distortion* s, float* data, DWORD frames, DWORD n) {
    const DWORD chans = N ? N : n;
    const size_t count = size_t(frames) * chans;
    kfx::BiquadRun<N>(s->pre, s->pre_s, data, frames, chans);
    // the clipper has no memory: one pass, eight samples at a time, the
    // clamp standing in for the branches (the curve is flat past +-3)
    const float drive = s->drive, norm = s->norm * s->gain;
    using V8 = float __attribute__((vector_size(32)));
    constexpr V8 hi = {3, 3, 3, 3, 3, 3, 3, 3}, lo = -hi;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        V8 x;
        std::memcpy(&x, data + i, sizeof x);
        x *= drive;
        x = x > hi ? hi : x;
        x = x < lo ? lo : x;
        const V8 x2 = x * x, y = x * (27 + x2) / (27 + 9 * x2) * norm;
        std::memcpy(data + i, &y, sizeof y);
    }
    for (; i < count; ++i) {
        const float x = std::clamp(data[i] * drive, -3.0f, 3.0f), x2 = x * x;
        data[i] = x * (27 + x2) / (27 + 9 * x2) * norm;
    }
    kfx::BiquadRun<N>(s->post, s->post_s, data, frames, chans);
}
KFX_CHANNEL_KERNEL(DistortionProcess, Distortion, DistortionRun)

// ---- chorus: the delay swings around fDelay by fDepth percent of it; odd
// channels run the LFO lPhase quarter turns (-2..2) apart from even ones.
struct Chorus {
    double fs = 44100;
    DWORD chans = 2;
    kfx::DelayLines lines;
    kfx::Lfo lfo;
    float mix = 0.5f, depth = 0.1f, feedback = 0.25f, delay = 1;
    bool triangle = false;
    double phase_offset = 0;
    void Allocate() { lines.Allocate(static_cast<uint32_t>(0.041 * fs) + 2, chans); }
};
const BASS_DX8_CHORUS kChorusDefaults{50, 10, 25, 1.1f, 1, 16, 3};
BOOL ChorusValid(const void* params) {
    auto* p = static_cast<const BASS_DX8_CHORUS*>(params);
    const float v[] = {p->fWetDryMix, p->fDepth, p->fFeedback, p->fFrequency, p->fDelay};
    const Range r[] = {{0, 100}, {0, 100}, {-99, 99}, {0, 10}, {0, 20}};
    return InRange(v, r, 5) && p->lWaveform <= 1 && p->lPhase <= 4;
}
void ChorusSet(void* state, const void* params) {
    auto* s = static_cast<Chorus*>(state);
    auto* p = static_cast<const BASS_DX8_CHORUS*>(params);
    s->mix = p->fWetDryMix / 100;
    s->depth = p->fDepth / 100;
    s->feedback = p->fFeedback / 100;
    s->delay = static_cast<float>(p->fDelay * s->fs / 1000);
    s->triangle = p->lWaveform == 0;
    s->phase_offset = (static_cast<int>(p->lPhase) - 2) * 0.25;
    s->lfo.SetRate(p->fFrequency, s->fs);
}
KFX_KERNEL void ChorusProcess(void* state, float* data, DWORD frames) {
    auto* s = static_cast<Chorus*>(state);
    const DWORD n = s->chans;
    // the LFO moves slowly: delays are worked out every 32 frames and ramped
    for (DWORD done = 0; done < frames;) {
        const DWORD block = std::min<DWORD>(32, frames - done);
        float from[2], to[2];
        for (int side = 0; side < 2; ++side) {
            auto at = [&](double cycles) {
                const double c = cycles + side * s->phase_offset;
                const float l = s->triangle ? kfx::Triangle(c) : kfx::Sine(c);
                return std::max(1.0f, s->delay * (1 + s->depth * l));
            };
            from[side] = at(s->lfo.phase);
            to[side] = at(s->lfo.phase + s->lfo.step * block);
        }
        for (DWORD f = 0; f < block; ++f, data += n) {
            const float t = static_cast<float>(f) / static_cast<float>(block);
            for (DWORD ch = 0; ch < n; ++ch) {
                const int side = ch & 1;
                const float y = s->lines.TapFrac(ch, from[side] + (to[side] - from[side]) * t);
                s->lines.Put(ch, data[ch] + s->feedback * y);
                data[ch] += s->mix * (y - data[ch]);
            }
            s->lines.Step();
        }
        s->lfo.Advance(block);
        done += block;
    }
}

// ---- parametric EQ: one cookbook peaking biquad; bandwidth in semitones.
struct ParamEq {
    double fs = 44100;
    DWORD chans = 2;
    kfx::Biquad q;
    kfx::BiquadState st[kfx::kMaxChans];
};
const BASS_DX8_PARAMEQ kParamEqDefaults{8000, 12, 0};
BOOL ParamEqValid(const void* params) {
    auto* p = static_cast<const BASS_DX8_PARAMEQ*>(params);
    const float v[] = {p->fCenter, p->fBandwidth, p->fGain};
    const Range r[] = {{80, 16000}, {1, 36}, {-15, 15}};
    return InRange(v, r, 3);
}
void ParamEqSet(void* state, const void* params) {
    auto* s = static_cast<ParamEq*>(state);
    auto* p = static_cast<const BASS_DX8_PARAMEQ*>(params);
    s->q = kfx::Peaking(s->fs, p->fCenter, p->fBandwidth / 12.0, p->fGain);
}
template <DWORD N>
KFX_INLINE void ParamEqRun(ParamEq* s, float* data, DWORD frames, DWORD n) {
    kfx::BiquadRun<N>(s->q, s->st, data, frames, N ? N : n);
}
KFX_CHANNEL_KERNEL(ParamEqProcess, ParamEq, ParamEqRun)

// ---- reverb.  The input (mono sum of the channels) is diffused by four
// all-passes and feeds eight delay lines mixed by a Hadamard matrix.  Each
// line's gain makes the energy fall 60 dB in fReverbTime; its one-pole
// low-pass makes the highest frequencies fall 60 dB in fReverbTime x
// fHighFreqRTRatio.  Even channels take one tap sum, odd ones another.
constexpr int kLines = 8;
constexpr double kLineMs[kLines] = {29.7, 37.1, 41.1, 43.7, 53.3, 59.9, 67.3, 73.1};
constexpr double kDiffuserMs[4] = {4.77, 3.59, 12.73, 9.31};
constexpr float kDiffuserGain = 0.6f;
struct Reverb {
    double fs = 44100;
    DWORD chans = 2;
    std::vector<float> line[kLines], diff[4];
    uint32_t len[kLines] = {}, pos[kLines] = {}, dlen[4] = {}, dpos[4] = {};
    float gain[kLines] = {}, damp[kLines] = {}, lp[kLines] = {};
    float in_gain = 1, wet = 1;
    void Allocate() {
        for (int i = 0; i < kLines; ++i) {
            len[i] = std::max<uint32_t>(1, static_cast<uint32_t>(kLineMs[i] * fs / 1000));
            line[i].assign(len[i], 0.0f);
        }
        for (int i = 0; i < 4; ++i) {
            dlen[i] = std::max<uint32_t>(1, static_cast<uint32_t>(kDiffuserMs[i] * fs / 1000));
            diff[i].assign(dlen[i], 0.0f);
        }
    }
};
const BASS_DX8_REVERB kReverbDefaults{0, 0, 1000, 0.001f};
BOOL ReverbValid(const void* params) {
    auto* p = static_cast<const BASS_DX8_REVERB*>(params);
    const float v[] = {p->fInGain, p->fReverbMix, p->fReverbTime, p->fHighFreqRTRatio};
    const Range r[] = {{-96, 0}, {-96, 0}, {0.001f, 3000}, {0.001f, 0.999f}};
    return InRange(v, r, 4);
}
void ReverbSet(void* state, const void* params) {
    auto* s = static_cast<Reverb*>(state);
    auto* p = static_cast<const BASS_DX8_REVERB*>(params);
    const double t = p->fReverbTime / 1000.0, t_high = t * p->fHighFreqRTRatio;
    for (int i = 0; i < kLines; ++i) {
        const double seconds = s->len[i] / s->fs;
        const double g = std::pow(10.0, -3 * seconds / t), g_high = std::pow(10.0, -3 * seconds / t_high);
        const double r = g_high / g;  // wanted Nyquist / DC gain of the loop's low-pass
        s->gain[i] = static_cast<float>(g);
        // a one-pole cannot go darker than this without starving the loop
        // (its corner would fall under a few hertz): smaller ratios sound
        // as dark as 0.05 or so
        s->damp[i] = static_cast<float>(std::min(0.85, (1 - r) / (1 + r)));
    }
    s->in_gain = kfx::DbToGain(p->fInGain);
    s->wet = kfx::DbToGain(p->fReverbMix) * 0.35f;  // the network's taps sum to about 3x the input's level
}
// The eight lines run as one vector of eight lanes: their loop filters
// side by side, the Hadamard matrix as three butterfly stages of a shuffle
// and a multiply-add (its rows 1 and 2 are the left and right tap sums).
// The block is cut where a line or diffuser wraps, so that inside a piece
// every line is read and written at base + k with no wrap test.
using V8 = float __attribute__((vector_size(32)));
using I8 = int __attribute__((vector_size(32)));
KFX_INLINE void Butterflies(V8& v) {  // by reference: no vector in the call ABI
    constexpr V8 s1 = {1, -1, 1, -1, 1, -1, 1, -1}, s2 = {1, 1, -1, -1, 1, 1, -1, -1}, s4 = {1, 1, 1, 1, -1, -1, -1, -1};
#if defined(__clang__)
    // clang spells the lane permutation with constant indices.
    v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6) + v * s1;
    v = __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5) + v * s2;
    v = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3) + v * s4;
#else
    constexpr I8 p1 = {1, 0, 3, 2, 5, 4, 7, 6}, p2 = {2, 3, 0, 1, 6, 7, 4, 5}, p4 = {4, 5, 6, 7, 0, 1, 2, 3};
    v = __builtin_shuffle(v, p1) + v * s1;
    v = __builtin_shuffle(v, p2) + v * s2;
    v = __builtin_shuffle(v, p4) + v * s4;
#endif
}
KFX_KERNEL void ReverbProcess(void* state, float* data, DWORD frames) {
    auto* s = static_cast<Reverb*>(state);
    const DWORD n = s->chans;
    const float in_scale = s->in_gain / static_cast<float>(n), in_gain = s->in_gain, wet = s->wet;
    V8 gain, damp, lp;
    for (int i = 0; i < kLines; ++i) gain[i] = s->gain[i], damp[i] = s->damp[i], lp[i] = s->lp[i];
    constexpr float kNorm = 0.35355339f;  // 1 / sqrt(8): the matrix stays lossless
    for (DWORD done = 0; done < frames;) {
        DWORD piece = frames - done;
        float* line[kLines];
        float* diff[4];
        for (int i = 0; i < kLines; ++i) {
            line[i] = s->line[i].data() + s->pos[i];
            piece = std::min<DWORD>(piece, s->len[i] - s->pos[i]);
        }
        for (int i = 0; i < 4; ++i) {
            diff[i] = s->diff[i].data() + s->dpos[i];
            piece = std::min<DWORD>(piece, s->dlen[i] - s->dpos[i]);
        }
        for (DWORD k = 0; k < piece; ++k, data += n) {
            float x = 0;
            for (DWORD ch = 0; ch < n; ++ch) x += data[ch];
            x *= in_scale;
            for (int i = 0; i < 4; ++i) {  // Schroeder all-pass: y = -g x + d, d' = x + g y
                const float y = diff[i][k] - kDiffuserGain * x;
                diff[i][k] = x + kDiffuserGain * y;
                x = y;
            }
            const V8 out = V8{line[0][k], line[1][k], line[2][k], line[3][k],
                              line[4][k], line[5][k], line[6][k], line[7][k]} * gain;
            lp = out + damp * (lp - out);  // DC gain 1, Nyquist (1-b)/(1+b)
            V8 o = lp;
            Butterflies(o);
            const float left = o[1], right = o[2];
            const V8 w = o * kNorm + x;
            for (int i = 0; i < kLines; ++i) line[i][k] = w[i];
            for (DWORD ch = 0; ch < n; ++ch) data[ch] = in_gain * data[ch] + wet * ((ch & 1) ? right : left);
        }
        for (int i = 0; i < kLines; ++i) s->pos[i] = (s->pos[i] + piece) % s->len[i];
        for (int i = 0; i < 4; ++i) s->dpos[i] = (s->dpos[i] + piece) % s->dlen[i];
        done += piece;
    }
    for (int i = 0; i < kLines; ++i) s->lp[i] = lp[i];
}

#define KIND(type, Name, Record)                                                                        \
    HalvorFxKind{type,        sizeof(Record),     &k##Name##Defaults, Name##Valid, kfx::CreateState<Name>, Name##Set, \
                 Name##Process, kfx::DestroyState<Name>}

const HalvorFxKind kCoreKinds[] = {
    KIND(BASS_FX_DX8_ECHO, Echo, BASS_DX8_ECHO),
    KIND(BASS_FX_DX8_DISTORTION, Distortion, BASS_DX8_DISTORTION),
    KIND(BASS_FX_DX8_CHORUS, Chorus, BASS_DX8_CHORUS),
    KIND(BASS_FX_DX8_PARAMEQ, ParamEq, BASS_DX8_PARAMEQ),
    KIND(BASS_FX_DX8_REVERB, Reverb, BASS_DX8_REVERB),
};

}  // namespace

const HalvorFxKind* CoreFxKinds(size_t* count) {
    *count = sizeof kCoreKinds / sizeof kCoreKinds[0];
    return kCoreKinds;
}

}  // namespace halvor
