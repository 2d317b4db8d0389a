// What the effect kinds sound like, measured on their output: echo delays
// and decay, the EQ's response, the reverb's decay time, the compressor's
// static curve, the tempo stream's pitch, and the chain's order.
#include "fixtures.h"
#include "halvor_internal.h"
#include "saltrup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kRate = 44100;

// The add-on's kinds are there once saltrup.bin is loaded.
class FxSound : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureNoSound();
        ASSERT_EQ(BASS_FX_GetVersion(), SALTRUP_VERSION);
    }
};

HSTREAM FloatSource(const std::vector<float>& data, DWORD chans) {
    HSTREAM s = BASS_StreamCreate(kRate, chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    BASS_StreamPutData(s, data.data(), static_cast<DWORD>(data.size() * 4) | BASS_STREAMPROC_END);
    return s;
}

// The signal through one effect with the given record.
template <class Record>
std::vector<float> Through(DWORD type, const Record& params, const std::vector<float>& in, DWORD chans) {
    HSTREAM s = FloatSource(in, chans);
    HFX fx = BASS_ChannelSetFX(s, type, 0);
    EXPECT_NE(fx, 0u);
    EXPECT_TRUE(BASS_FXSetParameters(fx, &params));
    std::vector<float> out = DrainFloat(s);
    BASS_StreamFree(s);
    return out;
}

std::vector<float> Impulse(size_t frames, DWORD chans, int only_channel = -1) {
    std::vector<float> x(frames * chans, 0.0f);
    for (DWORD c = 0; c < chans; ++c)
        if (only_channel < 0 || static_cast<int>(c) == only_channel) x[c] = 1.0f;
    return x;
}

std::vector<float> Channel(const std::vector<float>& x, DWORD chans, DWORD c, size_t from = 0) {
    std::vector<float> out;
    for (size_t i = from * chans + c; i < x.size(); i += chans) out.push_back(x[i]);
    return out;
}

double Rms(const std::vector<float>& x) {
    double e = 0;
    for (float v : x) e += double(v) * v;
    return std::sqrt(e / static_cast<double>(x.size()));
}
double Db(double ratio) { return 20 * std::log10(ratio); }

TEST_F(FxSound, EchoRepeatsAtTheDelaysWithTheFeedbackDecay) {
    using Taps = std::vector<std::tuple<DWORD, size_t, float>>;  // (channel, frame, value); the rest is silent
    const size_t dl = kRate / 10, dr = kRate / 4;                 // 100 ms, 250 ms
    const float fb = 0.4f;
    Taps straight{{0, 0, 0.5f}, {1, 0, 0.5f}};  // each side repeats at its own delay, fb times weaker each time
    for (size_t k = 1; k * dl < kRate; ++k) straight.emplace_back(0, k * dl, 0.5f * std::pow(fb, k - 1));
    for (size_t k = 1; k * dr < kRate; ++k) straight.emplace_back(1, k * dr, 0.5f * std::pow(fb, k - 1));
    Taps swapped{{0, 0, 0.5f}};  // pan swap: each repeat is fed from the other side
    for (size_t m = 0; dl + m * (dl + dr) < kRate; ++m) {
        swapped.emplace_back(0, dl + m * (dl + dr), 0.5f * std::pow(fb, 2 * m));
        if ((m + 1) * (dl + dr) < kRate) swapped.emplace_back(1, (m + 1) * (dl + dr), 0.5f * std::pow(fb, 2 * m + 1));
    }
    struct Case {
        BOOL swap;
        int impulse_channel;
        Taps taps;
    };
    const Case cases[] = {{FALSE, -1, straight}, {TRUE, 0, swapped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swap);
        const BASS_DX8_ECHO echo{50, 40, 100, 250, c.swap};
        const std::vector<float> out = Through(BASS_FX_DX8_ECHO, echo, Impulse(kRate, 2, c.impulse_channel), 2);
        ASSERT_EQ(out.size(), kRate * 2u);
        std::vector<float> expected(out.size(), 0.0f);
        for (const auto& [ch, frame, value] : c.taps) expected[frame * 2 + ch] = value;
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-5) << "sample " << i;
    }
}

// The peaking biquad's magnitude from its textbook formula.
double PeakingResponseDb(double f, double f0, double octaves, double gain_db) {
    const double A = std::pow(10, gain_db / 40), w0 = 2 * M_PI * f0 / kRate;
    const double alpha = std::sin(w0) * std::sinh(std::log(2) / 2 * octaves * w0 / std::sin(w0));
    const double b[] = {1 + alpha * A, -2 * std::cos(w0), 1 - alpha * A};
    const double a[] = {1 + alpha / A, -2 * std::cos(w0), 1 - alpha / A};
    const double w = 2 * M_PI * f / kRate;
    auto mag = [w](const double* c) {
        const double re = c[0] + c[1] * std::cos(w) + c[2] * std::cos(2 * w);
        const double im = -c[1] * std::sin(w) - c[2] * std::sin(2 * w);
        return std::hypot(re, im);
    };
    return Db(mag(b) / mag(a));
}

TEST_F(FxSound, EqGainAtTheCentreAndAnOctaveAwayFollowsThePeakingFilter) {
    const BASS_DX8_PARAMEQ eqs[] = {{1000, 12, 9}, {3000, 24, -12}, {200, 6, 15}};
    for (const BASS_DX8_PARAMEQ& eq : eqs) {
        for (double f : {double(eq.fCenter), eq.fCenter * 2.0, eq.fCenter / 2.0}) {
            SCOPED_TRACE(testing::Message() << eq.fCenter << " Hz centre, tone " << f);
            const std::vector<float> in = Sine(f, kRate, 2, kRate / 2);
            const std::vector<float> out = Through(BASS_FX_DX8_PARAMEQ, eq, in, 2);
            const double measured = Db(Rms(Channel(out, 2, 1, kRate / 4)) / Rms(Channel(in, 2, 1, kRate / 4)));
            const double expected = PeakingResponseDb(f, eq.fCenter, eq.fBandwidth / 12.0, eq.fGain);
            EXPECT_NEAR(measured, expected, 0.5);
            if (f == eq.fCenter) {
                EXPECT_NEAR(measured, eq.fGain, 0.5);
            }
        }
    }
}

// RT60 from the Schroeder energy decay curve, fitted from -5 to -25 dB.
double Rt60Seconds(const std::vector<float>& ir) {
    std::vector<double> edc(ir.size() + 1, 0.0);
    for (size_t i = ir.size(); i-- > 0;) edc[i] = edc[i + 1] + double(ir[i]) * ir[i];
    size_t t5 = 0, t25 = 0;
    for (size_t i = 0; i < ir.size(); ++i) {
        const double db = 10 * std::log10(edc[i] / edc[0]);
        if (!t5 && db <= -5) t5 = i;
        if (!t25 && db <= -25) {
            t25 = i;
            break;
        }
    }
    return 3.0 * static_cast<double>(t25 - t5) / kRate;
}

TEST_F(FxSound, ReverbDecaysInTheSetTime) {
    for (float ms : {500.0f, 1200.0f, 2500.0f}) {
        SCOPED_TRACE(ms);
        const BASS_DX8_REVERB reverb{0, 0, ms, 0.999f};
        const std::vector<float> out = Through(BASS_FX_DX8_REVERB, reverb, Impulse(kRate * 4, 2), 2);
        for (DWORD ch = 0; ch < 2; ++ch) {
            const std::vector<float> ir = Channel(out, 2, ch, 1);  // without the dry impulse
            EXPECT_NEAR(Rt60Seconds(ir), ms / 1000.0, 0.15 * ms / 1000.0);
        }
    }
    // the highs die faster with a low ratio: less energy above 5 kHz in the tail
    const std::vector<float> noise = [] {
        std::vector<float> n(kRate * 2 * 2, 0.0f);
        uint32_t r = 1;
        for (size_t i = 0; i < kRate / 10 * 2; ++i) n[i] = ((r = r * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1;
        return n;
    }();
    const BASS_DX8_REVERB bright{0, 0, 1500, 0.999f}, dark{0, 0, 1500, 0.1f};
    auto tail_highs = [&](const BASS_DX8_REVERB& r) {
        const std::vector<float> out = Through(BASS_FX_DX8_REVERB, r, noise, 2);
        std::vector<float> tail = Channel(out, 2, 0, kRate / 2);
        // first difference: a crude high-pass
        std::vector<float> d(tail.size() - 1);
        for (size_t i = 0; i + 1 < tail.size(); ++i) d[i] = tail[i + 1] - tail[i];
        return Rms(d) / Rms(tail);
    };
    EXPECT_LT(tail_highs(dark), 0.5 * tail_highs(bright));
}

TEST_F(FxSound, CompressorStaticCurveFollowsThresholdAndRatio) {
    const BASS_BFX_COMPRESSOR2 comp{6, -20, 4, 1, 500, BASS_BFX_CHANALL};
    for (double level : {-40.0, -30.0, -14.0, -10.0, -3.0}) {
        SCOPED_TRACE(level);
        const std::vector<float> in = Sine(1000, kRate, 2, kRate, static_cast<float>(std::pow(10, level / 20)));
        const std::vector<float> out = Through(BASS_FX_BFX_COMPRESSOR2, comp, in, 2);
        const double measured = level + Db(Rms(Channel(out, 2, 0, kRate / 2)) / Rms(Channel(in, 2, 0, kRate / 2)));
        const double expected = (level <= -20 ? level : -20 + (level + 20) / 4) + 6;
        EXPECT_NEAR(measured, expected, 1.0);
    }
}

TEST_F(FxSound, EveryKindRefusesOutOfRangeAndNanFields) {
    struct Bad {
        DWORD type;
        int field;  // index of the float field spoiled
        float value;
    };
    const Bad cases[] = {
        {BASS_FX_DX8_ECHO, 2, 0.5f},          {BASS_FX_DX8_DISTORTION, 0, 1},    {BASS_FX_DX8_CHORUS, 3, 11},
        {BASS_FX_DX8_PARAMEQ, 1, 37},         {BASS_FX_DX8_REVERB, 2, 0},        {BASS_FX_BFX_ROTATE, 0, NAN},
        {BASS_FX_BFX_COMPRESSOR2, 2, 0.5f},   {BASS_FX_BFX_AUTOWAH, 5, INFINITY}, {BASS_FX_BFX_PHASER, 2, -1.5f},
        {BASS_FX_DX8_PARAMEQ, 2, NAN},
    };
    HSTREAM s = BASS_StreamCreate(kRate, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.type);
        HFX fx = BASS_ChannelSetFX(s, b.type, 0);
        ASSERT_NE(fx, 0u);
        float record[16], before[16];
        ASSERT_TRUE(BASS_FXGetParameters(fx, record));
        std::memcpy(before, record, sizeof record);
        record[b.field] = b.value;
        EXPECT_FALSE(BASS_FXSetParameters(fx, record));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        float after[16];
        ASSERT_TRUE(BASS_FXGetParameters(fx, after));
        EXPECT_EQ(std::memcmp(after, before, sizeof(float) * (b.field + 1)), 0);
    }
    BASS_StreamFree(s);
}

// Every kind changes a signal, keeps it finite and bounded, at mono, stereo
// and six channels (the distortion, rotate, auto-wah, chorus and phaser have
// no closed-form measurement, so this is what holds them to account).
TEST_F(FxSound, EveryKindSoundsAndStaysBounded) {
    const DWORD types[] = {BASS_FX_DX8_ECHO,    BASS_FX_DX8_DISTORTION,  BASS_FX_DX8_CHORUS,
                           BASS_FX_DX8_PARAMEQ, BASS_FX_DX8_REVERB,      BASS_FX_BFX_ROTATE,
                           BASS_FX_BFX_COMPRESSOR2, BASS_FX_BFX_AUTOWAH, BASS_FX_BFX_PHASER};
    for (DWORD chans : {1u, 2u, 6u}) {
        for (DWORD type : types) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << chans << " channels");
            std::vector<float> in = Sine(330, kRate, chans, kRate, 0.5f);
            const std::vector<float> harmonic = Sine(1250, kRate, chans, kRate, 0.2f);
            for (size_t i = 0; i < in.size(); ++i) in[i] += harmonic[i];
            HSTREAM s = FloatSource(in, chans);
            HFX fx = BASS_ChannelSetFX(s, type, 0);
            ASSERT_NE(fx, 0u);
            if (type == BASS_FX_DX8_PARAMEQ) {  // the default gain is 0 dB
                const BASS_DX8_PARAMEQ eq{330, 12, 10};
                ASSERT_TRUE(BASS_FXSetParameters(fx, &eq));
            }
            const std::vector<float> out = DrainFloat(s);
            BASS_StreamFree(s);
            ASSERT_EQ(out.size(), in.size());
            double diff = 0, peak = 0;
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i]));
                diff += std::fabs(out[i] - in[i]);
                peak = std::max(peak, double(std::fabs(out[i])));
            }
            if (chans > 1 || type != BASS_FX_BFX_ROTATE) {  // mono does not rotate
                EXPECT_GT(diff / out.size(), 1e-3);
            }
            EXPECT_LT(peak, 8.0);
        }
    }
}

// The phaser and the auto-wah held to their plain recursions, worked in
// double: with no sweep range both are fixed filters (six first-order
// all-passes at fFreq with the last fed back; a Q 4 state-variable band-pass
// at fFreq with its output fed back), whatever their LFO and envelope do.
// The kernels rearrange that arithmetic for speed; this shows they still
// compute it, at mono, stereo and three channels (each its own code path)
// and with one channel left out.
std::vector<float> PlainSweepFilter(DWORD type, const BASS_BFX_PHASER& p, const std::vector<float>& in, DWORD chans) {
    const double f = p.fFreq, fb = p.fFeedback * 0.95;  // feedback of +-1 is a loop gain of +-0.95
    const double t = std::tan(M_PI * f / kRate);
    std::vector<float> out(in);
    for (DWORD ch = 0; ch < chans; ++ch) {
        if (p.lChannel != BASS_BFX_CHANALL && !((p.lChannel >> ch) & 1)) continue;
        double z[6] = {}, ic1 = 0, ic2 = 0, last = 0;
        for (size_t i = ch; i < in.size(); i += chans) {
            const double x = in[i];
            if (type == BASS_FX_BFX_PHASER) {
                const double a = (t - 1) / (t + 1);
                double v = x + fb * last;
                for (double& zi : z) {
                    const double y = a * v + zi;
                    zi = v - a * y;
                    v = y;
                }
                last = v;
            } else {
                const double k = 1 / 4.0, a1 = 1 / (1 + t * (t + k)), a2 = t * a1, a3 = t * a2;
                const double v3 = x + fb * last - ic2;
                const double v1 = a1 * ic1 + a2 * v3, v2 = ic2 + a2 * ic1 + a3 * v3;
                ic1 = 2 * v1 - ic1, ic2 = 2 * v2 - ic2;
                last = k * v1;
            }
            out[i] = static_cast<float>(p.fDryMix * x + p.fWetMix * last);
        }
    }
    return out;
}

TEST_F(FxSound, PhaserAndAutoWahComputeTheirPlainRecursions) {
    struct Case {
        DWORD type, chans;
        BASS_BFX_PHASER params;  // dry, wet, feedback, rate, range, freq, channels
    };
    const Case cases[] = {
        {BASS_FX_BFX_PHASER, 2, {0.5f, 1, 0.7f, 3, 0, 600, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_PHASER, 1, {0.999f, -0.999f, -0.9f, 1, 0, 150, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_PHASER, 3, {0.5f, 1, 0.7f, 3, 0, 600, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_PHASER, 2, {0.5f, 1, 0.7f, 3, 0, 600, 2}},
        {BASS_FX_BFX_AUTOWAH, 2, {0.5f, 1.5f, 0.6f, 2, 0, 800, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_AUTOWAH, 1, {-1, 2, -0.9f, 2, 0, 300, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_AUTOWAH, 3, {0.5f, 1.5f, 0.6f, 2, 0, 800, BASS_BFX_CHANALL}},
        {BASS_FX_BFX_AUTOWAH, 2, {0.5f, 1.5f, 0.6f, 2, 0, 800, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.chans << " channels, mask " << c.params.lChannel);
        // an impulse, then a tone with a touch of noise, 0.2 s (a few hundred
        // control blocks and several reads of odd lengths)
        std::vector<float> in = Sine(440, kRate, c.chans, kRate / 5, 0.4f);
        uint32_t r = 1;
        for (float& v : in) v += 0.05f * (float((r = r * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f);
        for (DWORD ch = 0; ch < c.chans; ++ch) in[ch] = 1.0f;
        const std::vector<float> out = Through(c.type, c.params, in, c.chans);
        const std::vector<float> want = PlainSweepFilter(c.type, c.params, in, c.chans);
        ASSERT_EQ(out.size(), want.size());
        double worst = 0, peak = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            worst = std::max(worst, double(std::fabs(out[i] - want[i])));
            peak = std::max(peak, double(std::fabs(want[i])));
        }
        EXPECT_LT(worst, 1e-4 * std::max(1.0, peak)) << "peak " << peak;
    }
}

TEST_F(FxSound, OrderOfTheChainIsHeard) {
    const std::vector<float> in = Impulse(kRate, 2);
    auto run = [&](int echo_priority, int reverb_priority) {
        HSTREAM s = FloatSource(in, 2);
        HFX echo = BASS_ChannelSetFX(s, BASS_FX_DX8_ECHO, echo_priority);
        HFX reverb = BASS_ChannelSetFX(s, BASS_FX_DX8_REVERB, reverb_priority);
        const BASS_DX8_ECHO e{50, 30, 50, 180, FALSE};
        const BASS_DX8_REVERB r{0, -6, 600, 0.5f};
        EXPECT_TRUE(BASS_FXSetParameters(echo, &e));
        EXPECT_TRUE(BASS_FXSetParameters(reverb, &r));
        std::vector<float> out = DrainFloat(s);
        BASS_StreamFree(s);
        return out;
    };
    const std::vector<float> echo_first = run(2, 1), reverb_first = run(1, 2);
    ASSERT_EQ(echo_first.size(), reverb_first.size());
    double diff = 0, energy = 0;
    for (size_t i = 0; i < echo_first.size(); ++i) {
        diff += std::pow(echo_first[i] - reverb_first[i], 2);
        energy += std::pow(echo_first[i], 2);
    }
    EXPECT_GT(diff / energy, 0.01);
}

TEST_F(FxSound, TempoStreamShiftsPitchAndKeepsLength) {
    const size_t frames = kRate * 2;
    std::vector<float> tone = Sine(220, kRate, 2, frames, 0.4f);
    const std::vector<float> second = Sine(440, kRate, 2, frames, 0.2f);  // a voice has harmonics
    for (size_t i = 0; i < tone.size(); ++i) tone[i] += second[i];
    std::vector<int16_t> pcm = ToS16(tone);
    HSTREAM source = BASS_StreamCreate(kRate, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_StreamPutData(source, pcm.data(), static_cast<DWORD>(pcm.size() * 2) | BASS_STREAMPROC_END);
    HSTREAM tempo = BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_FX_FREESOURCE);
    ASSERT_NE(tempo, 0u);
    EXPECT_EQ(BASS_FX_TempoGetSource(tempo), source);
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_PITCH, 2));
    const std::vector<float> out = DrainFloat(tempo);
    EXPECT_EQ(out.size(), tone.size());
    const std::vector<float> left = Channel(out, 2, 0);
    ASSERT_GE(left.size(), kRate);
    const std::vector<float> middle(left.begin() + kRate / 2, left.begin() + kRate);
    const double f = FitFrequency(middle, kRate, 220 * std::pow(2, 2 / 12.0));
    EXPECT_NEAR(1200 * std::log2(f / 220), 200, 5);
    // blocks join without clicks: no sample-to-sample jump beyond the signal's own
    double jump = 0;
    for (size_t i = 2 * 2; i + 2 < out.size() - kRate / 10; i += 2) jump = std::max(jump, double(std::fabs(out[i] - out[i - 2])));
    EXPECT_LT(jump, 0.12);
    BASS_StreamFree(tempo);
    BASS_ChannelIsActive(source);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);  // freed with the tempo stream
}

TEST_F(FxSound, TempoStreamLengthAndPositionsAreInItsOwnTime) {
    const std::vector<int16_t> pcm = ToS16(Sine(300, kRate, 2, kRate * 3));
    const std::string path = testing::TempDir() + "tempo_source.wav";
    ASSERT_TRUE(WriteWav16(path, pcm, kRate, 2));
    HSTREAM source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    HSTREAM tempo = BASS_FX_TempoCreate(source, BASS_STREAM_DECODE);
    ASSERT_NE(tempo, 0u);
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 50));  // 1.5 times as fast
    EXPECT_EQ(BASS_ChannelGetLength(tempo, BASS_POS_BYTE), kRate * 2u * 4);
    ASSERT_TRUE(BASS_ChannelSetPosition(tempo, kRate * 4, BASS_POS_BYTE));  // one second in its time
    EXPECT_EQ(BASS_ChannelGetPosition(source, BASS_POS_BYTE), kRate * 4u * 3 / 2);
    const std::vector<int16_t> rest = DrainS16(tempo);
    EXPECT_EQ(rest.size(), kRate * 2u);  // the last second of its two
    // Slowed to 0.4 times: its end is a valid target, a frame past it is not.
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, -60));
    const QWORD slow = BASS_ChannelGetLength(tempo, BASS_POS_BYTE);
    EXPECT_EQ(slow, 330750u * 4);
    EXPECT_FALSE(BASS_ChannelSetPosition(tempo, slow + 4, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    EXPECT_TRUE(BASS_ChannelSetPosition(tempo, slow, BASS_POS_BYTE));
    EXPECT_FALSE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_PITCH, NAN));
    BASS_StreamFree(tempo);
    BASS_ChannelIsActive(source);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);  // kept without BASS_FX_FREESOURCE
    BASS_StreamFree(source);
}

}  // namespace
