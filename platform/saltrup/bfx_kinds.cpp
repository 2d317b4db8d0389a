// The add-on's effect kinds, registered with the core when saltrup.bin is
// loaded: rotate (auto-pan), compressor, auto-wah and phaser.  lChannel picks
// the channels each acts on (bit n = channel n, BASS_BFX_CHANALL = all).
#include "saltrup.h"
#include "halvor_internal.h"
#include "fx_dsp.h"

#include <new>

namespace {

using kfx::InRange;
using kfx::Range;

struct Common {
    double fs = 44100;
    DWORD chans = 2;
    int mask = BASS_BFX_CHANALL;
};
// ---- rotate: channel pairs (0,1), (2,3), ... pan around at fRate, with
// gains sqrt(1 + cos) and sqrt(1 - cos): the pair's power stays constant and
// each side passes at unity when the pan is centred.  A pair turns when
// either of its channels is selected; a lone last channel is left alone.
struct Rotate : Common {
    kfx::Lfo lfo;
};
const BASS_BFX_ROTATE kRotateDefaults{0.2f, BASS_BFX_CHANALL};
BOOL RotateValid(const void* params) {
    auto* p = static_cast<const BASS_BFX_ROTATE*>(params);
    const Range r[] = {{-100, 100}};
    return InRange(&p->fRate, r, 1);
}
void RotateSet(void* state, const void* params) {
    auto* s = static_cast<Rotate*>(state);
    auto* p = static_cast<const BASS_BFX_ROTATE*>(params);
    s->lfo.SetRate(p->fRate, s->fs);
    s->mask = p->lChannel;
}
KFX_KERNEL void RotateProcess(void* state, float* data, DWORD frames) {
    auto* s = static_cast<Rotate*>(state);
    const DWORD n = s->chans;
    // the cosine comes from a phasor turned once a frame, exact at each block start
    double c = std::cos(2 * kfx::kPi * s->lfo.phase), sn = std::sin(2 * kfx::kPi * s->lfo.phase);
    const double dc = std::cos(2 * kfx::kPi * s->lfo.step), ds = std::sin(2 * kfx::kPi * s->lfo.step);
    for (DWORD f = 0; f < frames; ++f, data += n) {
        const auto cf = static_cast<float>(c);
        const float gl = std::sqrt(std::max(0.0f, 1 + cf)), gr = std::sqrt(std::max(0.0f, 1 - cf));
        for (DWORD ch = 0; ch + 1 < n; ch += 2) {
            if (!kfx::Selected(s->mask, static_cast<int>(ch)) && !kfx::Selected(s->mask, static_cast<int>(ch + 1)))
                continue;
            data[ch] *= gl;
            data[ch + 1] *= gr;
        }
        const double nc = c * dc - sn * ds;
        sn = sn * dc + c * ds;
        c = nc;
    }
    s->lfo.Advance(frames);
}

// ---- compressor: a peak envelope (attack and release times) of the
// selected channels together, a static curve with a 6 dB soft knee around
// the threshold (above it the level rises 1/ratio dB per dB), and the
// make-up gain on top.
constexpr float kKneeDb = 6;
constexpr float kDbPerOctave = 6.0205999f;  // 20 log10(2)
struct Compressor : Common {
    float env = 0, attack = 0, release = 0, threshold = -15, slope = 0, makeup = 1;
    float knee_start = 0;  // the envelope (linear) where the curve leaves unity
};
const BASS_BFX_COMPRESSOR2 kCompressorDefaults{5, -15, 3, 20, 200, BASS_BFX_CHANALL};
BOOL CompressorValid(const void* params) {
    auto* p = static_cast<const BASS_BFX_COMPRESSOR2*>(params);
    const float v[] = {p->fGain, p->fThreshold, p->fRatio, p->fAttack, p->fRelease};
    const Range r[] = {{-60, 60}, {-60, 0}, {1, 100}, {0.01f, 1000}, {0.01f, 5000}};
    return InRange(v, r, 5);
}
void CompressorSet(void* state, const void* params) {
    auto* s = static_cast<Compressor*>(state);
    auto* p = static_cast<const BASS_BFX_COMPRESSOR2*>(params);
    s->attack = kfx::TimeCoeff(p->fAttack, s->fs);
    s->release = kfx::TimeCoeff(p->fRelease, s->fs);
    s->threshold = p->fThreshold;
    s->slope = 1 / p->fRatio - 1;
    s->makeup = kfx::DbToGain(p->fGain);
    s->knee_start = kfx::DbToGain(p->fThreshold - kKneeDb / 2);
    s->mask = p->lChannel;
}
// Gain change in dB for a level in dB.
inline float StaticCurve(const Compressor* s, float level) {
    const float over = level - s->threshold;
    if (2 * over <= -kKneeDb) return 0;
    if (2 * over < kKneeDb) {
        const float x = over + kKneeDb / 2;
        return s->slope * x * x / (2 * kKneeDb);
    }
    return s->slope * over;
}
KFX_KERNEL void CompressorProcess(void* state, float* data, DWORD frames) {
    auto* s = static_cast<Compressor*>(state);
    const DWORD n = s->chans;
    for (DWORD f = 0; f < frames; ++f, data += n) {
        float peak = 0;
        for (DWORD ch = 0; ch < n; ++ch)
            if (kfx::Selected(s->mask, static_cast<int>(ch))) peak = std::max(peak, std::fabs(data[ch]));
        s->env = kfx::Follow(s->env, peak, s->attack, s->release);
        // below the knee the gain is the make-up alone: no logarithm needed
        float gain = s->makeup;
        if (s->env > s->knee_start) {
            const float level = kDbPerOctave * std::log2(s->env);
            gain *= std::exp2(StaticCurve(s, level) * (1 / kDbPerOctave));
        }
        for (DWORD ch = 0; ch < n; ++ch)
            if (kfx::Selected(s->mask, static_cast<int>(ch))) data[ch] *= gain;
    }
}

// Auto-wah and phaser share their record and their sweep: the filter's
// frequency is fFreq x 2^(fRange x sweep), sweep in 0..1, worked out every
// 32 frames.  Feedback of +-1 is a loop gain of +-0.95, so the loop stays
// stable at the ends of the range.
constexpr DWORD kControlFrames = 32;
// Control blocks whose coefficients are worked out ahead of their frames.
constexpr DWORD kControlAhead = 16;
constexpr float kFeedbackScale = 0.95f;
BOOL SweepValid(const void* params) {
    auto* p = static_cast<const BASS_BFX_AUTOWAH*>(params);
    const float v[] = {p->fDryMix, p->fWetMix, p->fFeedback, p->fRate, p->fRange, p->fFreq};
    const Range r[] = {{-2, 2}, {-2, 2}, {-1, 1}, {0, 10}, {0, 10}, {0, 1000}};
    return InRange(v, r, 6);
}
struct Sweep : Common {
    kfx::Lfo lfo;
    float dry = 0, wet = 0, feedback = 0, range = 0, freq = 0;
    float last[kfx::kMaxChans] = {};
};
void SweepSet(Sweep* s, const BASS_BFX_AUTOWAH* p) {
    s->dry = p->fDryMix;
    s->wet = p->fWetMix;
    s->feedback = p->fFeedback * kFeedbackScale;
    s->range = p->fRange;
    s->freq = p->fFreq;
    s->lfo.SetRate(p->fRate, s->fs);
    s->mask = p->lChannel;
}

// ---- auto-wah: a resonant (Q 4) state-variable band-pass whose sweep is
// half the LFO (0..1) and half the input's envelope (full at a -6 dBFS peak,
// 5 ms attack, 150 ms release).
struct AutoWah : Sweep {
    kfx::SvfState svf[kfx::kMaxChans];
    float env = 0;
};
const BASS_BFX_AUTOWAH kAutoWahDefaults{0.5f, 1.5f, 0.5f, 2, 4, 50, BASS_BFX_CHANALL};
void AutoWahSet(void* state, const void* params) {
    SweepSet(static_cast<AutoWah*>(state), static_cast<const BASS_BFX_AUTOWAH*>(params));
}
template <DWORD N>
KFX_INLINE void AutoWahRun(AutoWah* s, float* data, DWORD frames, DWORD n) {
    const DWORD chans = N ? N : n;
    float on[kfx::kMaxChans];
    kfx::SvfState svf[kfx::kMaxChans];
    float last[kfx::kMaxChans];
    for (DWORD ch = 0; ch < chans; ++ch) {
        on[ch] = kfx::Selected(s->mask, static_cast<int>(ch));
        svf[ch] = s->svf[ch];
        last[ch] = s->last[ch];
    }
    const float attack = kfx::TimeCoeff(5, s->fs), release = kfx::TimeCoeff(150, s->fs);
    const float dry = s->dry, wet = s->wet, feedback = s->feedback, fs = static_cast<float>(s->fs);
    float env = s->env;
    for (DWORD done = 0; done < frames;) {
        // the LFO's values of the coming blocks first (as the phaser does);
        // the envelope's part of the sweep is known only block by block
        float lfo_part[kControlAhead];
        DWORD blocks = 0;
        for (DWORD at = done; at < frames && blocks < kControlAhead; ++blocks) {
            const DWORD block = std::min(kControlFrames, frames - at);
            lfo_part[blocks] = 0.5f * (0.5f + 0.5f * kfx::SineF(s->lfo.phase));
            s->lfo.Advance(block);
            at += block;
        }
        for (DWORD k = 0; k < blocks; ++k) {
            const DWORD block = std::min(kControlFrames, frames - done);
            const float sweep = lfo_part[k] + 0.5f * std::min(1.0f, 2 * env);
            const kfx::SvfCoeffs c = kfx::SvfF(fs, s->freq * std::exp2(s->range * sweep), 4);
            // the band-pass output k v1 straight from the state, so that the
            // loop through the feedback is two multiply-adds deep
            const float ka1 = c.k * c.a1, ka2 = c.k * c.a2;
            // ic1' = 2 v1 - ic1 and ic2' = 2 v2 - ic2 folded into one
            // multiply-add each
            const float b11 = 2 * c.a1 - 1, b12 = 2 * c.a2, b21 = 2 * c.a2, b22 = 2 * c.a3;
            if constexpr (N == 2) {  // the pair as the two lanes of one vector
                using V2 = float __attribute__((vector_size(8)));
                V2 ic1 = {svf[0].ic1, svf[1].ic1}, ic2 = {svf[0].ic2, svf[1].ic2}, lastv = {last[0], last[1]};
                const V2 onv = {on[0], on[1]};
                for (DWORD f = 0; f < block; ++f, data += 2) {
                    const V2 x = {data[0], data[1]};
                    const V2 ax = x < 0 ? -x : x, sel = ax * onv;
                    const float peak = std::max(sel[0], sel[1]);
                    const V2 v3 = feedback * lastv + (x - ic2);
                    // v3 arrives last: each sum is one multiply-add of it onto
                    // the old state's terms (the products of v3 come first, so
                    // that they are the ones fused)
                    const V2 kv = ka2 * v3, b1v = b12 * v3, b2v = b22 * v3;
                    const V2 y = kv + ka1 * ic1;
                    const V2 next1 = b1v + b11 * ic1;
                    ic2 = b2v + (ic2 + b21 * ic1);
                    ic1 = next1;
                    lastv = y;
                    const V2 out = dry * x + wet * y;
                    data[0] = on[0] ? out[0] : x[0];
                    data[1] = on[1] ? out[1] : x[1];
                    const float up = peak + attack * (env - peak), down = peak + release * (env - peak);
                    env = std::max(up, down);
                }
                for (int ch = 0; ch < 2; ++ch) svf[ch].ic1 = ic1[ch], svf[ch].ic2 = ic2[ch], last[ch] = lastv[ch];
                done += block;
                continue;
            }
            for (DWORD f = 0; f < block; ++f, data += chans) {
                float peak = 0;
                for (DWORD ch = 0; ch < chans; ++ch) {  // every channel runs; unselected ones pass unchanged
                    const float x = data[ch];
                    peak = std::max(peak, on[ch] * std::fabs(x));
                    kfx::SvfState& st = svf[ch];
                    const float v3 = feedback * last[ch] + (x - st.ic2);
                    const float kv = ka2 * v3, b1v = b12 * v3, b2v = b22 * v3;  // fused, as above
                    const float y = kv + ka1 * st.ic1;
                    const float ic1 = b1v + b11 * st.ic1;
                    st.ic2 = b2v + (st.ic2 + b21 * st.ic1);
                    st.ic1 = ic1;
                    last[ch] = y;
                    const float out = dry * x + wet * y;
                    data[ch] = on[ch] ? out : x;
                }
                // both candidate steps at once; with release slower than attack
                // the larger is the follower's next value (it rises by the
                // attack towards a higher peak and falls by the release)
                const float up = peak + attack * (env - peak), down = peak + release * (env - peak);
                env = std::max(up, down);
            }
            done += block;
        }
    }
    s->env = env;
    for (DWORD ch = 0; ch < chans; ++ch) s->svf[ch] = svf[ch], s->last[ch] = last[ch];
}
KFX_CHANNEL_KERNEL(AutoWahProcess, AutoWah, AutoWahRun)

// ---- phaser: six first-order all-pass stages at the swept frequency (the
// LFO, 0..1, alone), the last stage fed back to the first.
constexpr int kStages = 6;
struct Phaser : Sweep {
    float z[kfx::kMaxChans][kStages] = {};
};
const BASS_BFX_PHASER kPhaserDefaults{0.999f, -0.999f, 0.6f, 1, 4, 100, BASS_BFX_CHANALL};
void PhaserSet(void* state, const void* params) {
    SweepSet(static_cast<Phaser*>(state), static_cast<const BASS_BFX_PHASER*>(params));
}
// The loop through the feedback is what bounds the phaser: six stages in
// series, one multiply-add each.  The stages are taken in pairs, the odd
// stage of each pair straight from the one before the pair
// (y1 = a^2 v + (a z0 + z1)), so that the loop is three multiply-adds deep;
// the even stages (y0, y2, y4) only feed the stage states.  For the first
// pair the sum w = a^2 x + a z0 + z1 of the next frame is carried, built from
// values that are ready early.  The same arithmetic as six stages, up to
// float rounding.
struct PhaserCoeffs {
    float a, a2, feedback, afb, a2fb;
};
// One channel's stages for one control block: z the stage states, last the
// fed-back output, w the first pair's sum of the coming frame.
template <class T>
struct PhaserLane {
    T z[kStages]{}, last{}, w{};
};
template <class T>
KFX_INLINE void PhaserStart(PhaserLane<T>& l, const PhaserCoeffs& c, T x) {
    l.w = c.a2 * x + (c.a * l.z[0] + l.z[1]);
}
// One frame: x this frame's input, xn the next one's (anything at a block's
// last frame, where w is built anew); the wet output.
template <class T>
KFX_INLINE T PhaserStep(PhaserLane<T>& l, const PhaserCoeffs& c, T x, T xn) {
    const T ax = c.a * x, early = ax + c.a2 * xn;
    const T p = l.z[0] + ax, pn = l.z[0] + early;
    const T y0 = c.afb * l.last + p;    // a (x + F last) + z0
    const T y0n = c.afb * l.last + pn;  // y0 + a^2 xn
    const T v0 = c.feedback * l.last + x;
    const T y1 = c.a2fb * l.last + l.w;
    l.z[0] = v0 - c.a * y0;
    l.z[1] = y0 - c.a * y1;
    l.w = c.a * l.z[0] + (y0n - c.a * y1);  // a z0' + z1' + a^2 xn
    const T c23 = c.a * l.z[2] + l.z[3];
    const T y2 = c.a * y1 + l.z[2];
    const T y3 = c.a2 * y1 + c23;
    l.z[2] = y1 - c.a * y2;
    l.z[3] = y2 - c.a * y3;
    const T c45 = c.a * l.z[4] + l.z[5];
    const T y4 = c.a * y3 + l.z[4];
    const T y5 = c.a2 * y3 + c45;
    l.z[4] = y3 - c.a * y4;
    l.z[5] = y4 - c.a * y5;
    l.last = y5;
    return y5;
}
// State in locals and the channel count fixed for mono and stereo, so the
// stages stay in registers (see the core's kinds).
template <DWORD N>
KFX_INLINE void PhaserRun(Phaser* s, float* data, DWORD frames, DWORD n) {
    const DWORD chans = N ? N : n;
    bool on[kfx::kMaxChans];
    PhaserLane<float> lane[kfx::kMaxChans];
    for (DWORD ch = 0; ch < chans; ++ch) {
        on[ch] = kfx::Selected(s->mask, static_cast<int>(ch));
        lane[ch].last = s->last[ch];
        for (int i = 0; i < kStages; ++i) lane[ch].z[i] = s->z[ch][i];
    }
    const float dry = s->dry, wet = s->wet, feedback = s->feedback;
    for (DWORD done = 0; done < frames;) {
        // the sweep's coefficients of the coming blocks first, so that the
        // library calls run side by side instead of stalling the stages
        // between blocks
        float ahead[kControlAhead];
        DWORD blocks = 0;
        for (DWORD at = done; at < frames && blocks < kControlAhead; ++blocks) {
            const DWORD block = std::min(kControlFrames, frames - at);
            const float sweep = 0.5f + 0.5f * kfx::SineF(s->lfo.phase);
            ahead[blocks] = kfx::AllPassCoeffF(static_cast<float>(s->fs), s->freq * std::exp2(s->range * sweep));
            s->lfo.Advance(block);
            at += block;
        }
        for (DWORD k = 0; k < blocks; ++k) {
            const DWORD block = std::min(kControlFrames, frames - done);
            const float a = ahead[k];
            const PhaserCoeffs c{a, a * a, feedback, a * feedback, a * a * feedback};
            if constexpr (N == 2) {  // the pair as the two lanes of one vector
                using V2 = float __attribute__((vector_size(8)));
                PhaserLane<V2> v;
                for (int i = 0; i < kStages; ++i) v.z[i] = V2{lane[0].z[i], lane[1].z[i]};
                v.last = V2{lane[0].last, lane[1].last};
                PhaserStart(v, c, V2{data[0], data[1]});
                for (DWORD f = 0; f < block; ++f, data += 2) {
                    const V2 x = {data[0], data[1]};
                    const V2 xn = f + 1 < block ? V2{data[2], data[3]} : x;
                    const V2 out = dry * x + wet * PhaserStep(v, c, x, xn);
                    data[0] = on[0] ? out[0] : x[0];
                    data[1] = on[1] ? out[1] : x[1];
                }
                // an unselected channel keeps its state, as in the scalar path
                for (int ch = 0; ch < 2; ++ch)
                    if (on[ch]) {
                        lane[ch].last = v.last[ch];
                        for (int i = 0; i < kStages; ++i) lane[ch].z[i] = v.z[i][ch];
                    }
                done += block;
                continue;
            }
            for (DWORD ch = 0; ch < chans; ++ch)
                if (on[ch]) PhaserStart(lane[ch], c, data[ch]);
            for (DWORD f = 0; f < block; ++f, data += chans) {
                const DWORD next = f + 1 < block ? chans : 0;
                for (DWORD ch = 0; ch < chans; ++ch) {
                    if (!on[ch]) continue;
                    const float x = data[ch];
                    data[ch] = dry * x + wet * PhaserStep(lane[ch], c, x, data[ch + next]);
                }
            }
            done += block;
        }
    }
    for (DWORD ch = 0; ch < chans; ++ch) {
        s->last[ch] = lane[ch].last;
        for (int i = 0; i < kStages; ++i) s->z[ch][i] = lane[ch].z[i];
    }
}
KFX_CHANNEL_KERNEL(PhaserProcess, Phaser, PhaserRun)

const HalvorFxKind kKinds[] = {
    {BASS_FX_BFX_ROTATE, sizeof(BASS_BFX_ROTATE), &kRotateDefaults, RotateValid, kfx::CreateState<Rotate>, RotateSet,
     RotateProcess, kfx::DestroyState<Rotate>},
    {BASS_FX_BFX_COMPRESSOR2, sizeof(BASS_BFX_COMPRESSOR2), &kCompressorDefaults, CompressorValid,
     kfx::CreateState<Compressor>, CompressorSet, CompressorProcess, kfx::DestroyState<Compressor>},
    {BASS_FX_BFX_AUTOWAH, sizeof(BASS_BFX_AUTOWAH), &kAutoWahDefaults, SweepValid, kfx::CreateState<AutoWah>, AutoWahSet,
     AutoWahProcess, kfx::DestroyState<AutoWah>},
    {BASS_FX_BFX_PHASER, sizeof(BASS_BFX_PHASER), &kPhaserDefaults, SweepValid, kfx::CreateState<Phaser>, PhaserSet,
     PhaserProcess, kfx::DestroyState<Phaser>},
};

// Loading the add-on is what makes its kinds available to BASS_ChannelSetFX.
__attribute__((constructor)) void RegisterKinds() {
    for (const HalvorFxKind& kind : kKinds) halvor_register_fx_kind(&kind);
}

}  // namespace
