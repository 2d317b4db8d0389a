#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

namespace {

constexpr int kHalfTaps = 8;  // the interpolator reaches 8 frames to each side
constexpr int kPhases = 4;
constexpr double kPi = 3.14159265358979323846;

// Hann-windowed sinc taps for the points 1/4, 2/4 and 3/4 of the way from a
// frame to the next, each phase scaled to unity gain at DC.
using PhaseTaps = std::array<std::array<float, 2 * kHalfTaps>, kPhases - 1>;
PhaseTaps MakeInterpolator() {
    PhaseTaps taps{};
    for (int p = 1; p < kPhases; ++p) {
        const double t = double(p) / kPhases;
        double sum = 0;
        for (int k = 0; k < 2 * kHalfTaps; ++k) {
            const double u = t - double(k - kHalfTaps + 1);  // distance to frame i + (k - 7)
            const double sinc = std::sin(kPi * u) / (kPi * u);
            const double window = 0.5 * (1 + std::cos(kPi * u / kHalfTaps));
            taps[size_t(p - 1)][size_t(k)] = float(sinc * window);
            sum += sinc * window;
        }
        for (float& c : taps[size_t(p - 1)]) c = float(c / sum);
    }
    return taps;
}

// The most an interpolated point can exceed the samples it is made of.
float InterpolatorReach(const PhaseTaps& taps) {
    float reach = 0;
    for (const auto& phase : taps) {
        float sum = 0;
        for (float c : phase) sum += std::fabs(c);
        reach = std::max(reach, sum);
    }
    return reach;
}

// The highest sample or interpolated point of each frame's span to the next;
// spans whose samples cannot interpolate past `ceiling` get their sample peak
// alone (most of a mix, which keeps the passes cheap).
std::vector<float> FramePeaks(const std::vector<float>& s, int channels, float ceiling) {
    static const PhaseTaps taps = MakeInterpolator();
    static const float reach = InterpolatorReach(taps);
    const long frames = long(s.size()) / channels;
    std::vector<float> sample(size_t(frames), 0.0f);
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) sample[size_t(i)] = std::max(sample[size_t(i)], std::fabs(s[size_t(i * channels + c)]));
    std::vector<float> peaks(size_t(frames), 0.0f);
    std::deque<long> window;  // the highest samples of the taps' reach, falling
    for (long i = 0, next = 0; i < frames; ++i) {
        for (; next < std::min(frames, i + kHalfTaps + 1); ++next) {
            while (!window.empty() && sample[size_t(window.back())] <= sample[size_t(next)]) window.pop_back();
            window.push_back(next);
        }
        while (window.front() < i - kHalfTaps + 1) window.pop_front();
        float peak = sample[size_t(i)];
        if (sample[size_t(window.front())] * reach <= ceiling) {
            peaks[size_t(i)] = peak;
            continue;
        }
        for (int c = 0; c < channels; ++c) {
            for (const auto& phase : taps) {
                float y = 0;
                for (int k = 0; k < 2 * kHalfTaps; ++k) {
                    const long at = i + k - kHalfTaps + 1;
                    if (at >= 0 && at < frames) y += phase[size_t(k)] * s[size_t(at * channels + c)];
                }
                peak = std::max(peak, std::fabs(y));
            }
        }
        peaks[size_t(i)] = peak;
    }
    return peaks;
}

void Scale(std::vector<float>& samples, double gainDb) {
    const float g = float(std::pow(10.0, gainDb / 20));
    for (float& v : samples) v *= g;
}

}  // namespace

bool MeasureLoudness(const std::vector<float>& samples, int channels, int rate, double* lufs, double* truePeakDb) {
    ebur128_state* st = ebur128_init(unsigned(channels), static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!st) return false;
    bool ok = true;
    const size_t frames = samples.size() / size_t(channels), block = size_t(rate);
    for (size_t at = 0; ok && at < frames; at += block)
        ok = ebur128_add_frames_float(st, samples.data() + at * size_t(channels), std::min(block, frames - at)) ==
             EBUR128_SUCCESS;
    double peak = 0;
    for (int c = 0; ok && c < channels; ++c) {
        double p = 0;
        ok = ebur128_true_peak(st, unsigned(c), &p) == EBUR128_SUCCESS;
        peak = std::max(peak, p);
    }
    ok = ok && ebur128_loudness_global(st, lufs) == EBUR128_SUCCESS;
    *truePeakDb = peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL;
    ebur128_destroy(&st);
    return ok;
}

bool LimitTruePeaks(std::vector<float>& samples, int channels, int rate, double ceilingDb) {
    const float ceiling = float(std::pow(10.0, ceilingDb / 20));
    const std::vector<float> peaks = FramePeaks(samples, channels, ceiling);
    const size_t frames = peaks.size();
    // The gain each frame needs; a point between two frames binds both.
    std::vector<float> need(frames, 1.0f);
    bool limited = false;
    for (size_t i = 0; i < frames; ++i) {
        const float peak = std::max(peaks[i], i ? peaks[i - 1] : 0.0f);
        if (peak > ceiling) need[i] = ceiling / peak, limited = true;
    }
    if (!limited) return false;
    // The lowest need over the next `look` frames, averaged over the last
    // `look` frames: a ramp that reaches each need by its frame, never above.
    const size_t look = std::max<size_t>(1, size_t(rate) * 5 / 1000);
    std::vector<float> ahead(frames);
    std::deque<size_t> window;  // indices of rising needs
    for (size_t n = frames; n-- > 0;) {
        while (!window.empty() && need[window.back()] >= need[n]) window.pop_back();
        window.push_back(n);
        while (window.front() >= n + look) window.pop_front();
        ahead[n] = need[window.front()];
    }
    const double release = 1 - std::exp(-1.0 / (0.1 * rate));
    double sum = 0, gain = 1;
    for (size_t n = 0; n < frames; ++n) {
        sum += ahead[n];
        if (n >= look) sum -= ahead[n - look];
        // before the start the ramp holds the first window's need, which binds every frame of that window
        const double ramp = (sum + double(n + 1 < look ? look - n - 1 : 0) * ahead[0]) / double(look);
        gain = std::min(ramp, gain + (1 - gain) * release);
        for (int c = 0; c < channels; ++c) samples[n * size_t(channels) + size_t(c)] *= float(gain);
    }
    return true;
}

namespace {

// The interpolated estimate can sit a little under the measured true peak:
// the limiter's ceiling is lowered by what is left over until the measure
// agrees (`ceiling` keeps the lowered one for the next pass over the file).
std::string GainAndLimit(std::vector<float>& samples, int channels, int rate, double gainDb, double* ceiling,
                         LoudnessChange* change) {
    Scale(samples, gainDb);
    change->gainDb = gainDb;
    for (int pass = 0; pass < 4; ++pass) {
        change->limited |= LimitTruePeaks(samples, channels, rate, *ceiling);
        if (!MeasureLoudness(samples, channels, rate, &change->loudness, &change->truePeakDb))
            return "the loudness measurement failed";
        if (change->truePeakDb <= kTruePeakCeilingDb + 0.005) break;
        *ceiling -= change->truePeakDb - kTruePeakCeilingDb + 0.02;
    }
    return {};
}

}  // namespace

std::string ApplyGain(std::vector<float>& samples, int channels, int rate, double gainDb, LoudnessChange* change) {
    double ceiling = kTruePeakCeilingDb;
    return GainAndLimit(samples, channels, rate, gainDb, &ceiling, change);
}

std::string Normalize(std::vector<float>& samples, int channels, int rate, double targetLufs, LoudnessChange* change) {
    double lufs = 0, peak = 0;
    if (!MeasureLoudness(samples, channels, rate, &lufs, &peak)) return "the loudness measurement failed";
    if (!std::isfinite(lufs)) {
        change->silent = true;
        change->loudness = lufs;
        change->truePeakDb = peak;
        return {};
    }
    // Each pass starts from the unchanged samples with a corrected gain.  The
    // limiter takes loudness off, more the more it works, so a dB of gain buys
    // less than a LU there: the correction follows the slope of the last two
    // passes (a secant step), at most 12 dB at a time.
    double gain = targetLufs - lufs, lastGain = 0, lastLoudness = lufs, ceiling = kTruePeakCeilingDb;
    std::vector<float> result;
    for (int pass = 0; pass < 8; ++pass) {
        result = samples;
        LoudnessChange attempt;
        std::string error = GainAndLimit(result, channels, rate, gain, &ceiling, &attempt);
        if (!error.empty()) return error;
        *change = attempt;
        const double missing = targetLufs - attempt.loudness;
        if (std::fabs(missing) <= 0.05 || !std::isfinite(missing)) break;
        const double slope = (attempt.loudness - lastLoudness) / (gain - lastGain);
        const double step = missing / (std::isfinite(slope) && slope > 0.05 && slope < 1.5 ? slope : 1.0);
        lastGain = gain, lastLoudness = attempt.loudness;
        gain = std::clamp(gain + std::clamp(step, -12.0, 12.0), -kMaxGainDb, kMaxGainDb);
    }
    samples.swap(result);
    return {};
}
