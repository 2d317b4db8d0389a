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

// The highest sample or interpolated point of each frame's span to the next.
std::vector<float> FramePeaks(const std::vector<float>& s, int channels) {
    static const PhaseTaps taps = MakeInterpolator();
    const long frames = long(s.size()) / channels;
    std::vector<float> peaks(size_t(frames), 0.0f);
    for (long i = 0; i < frames; ++i) {
        float peak = 0;
        for (int c = 0; c < channels; ++c) {
            peak = std::max(peak, std::fabs(s[size_t(i * channels + c)]));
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
    const std::vector<float> peaks = FramePeaks(samples, channels);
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
        const double ramp = (sum + double(n + 1 < look ? look - n - 1 : 0)) / double(look);  // 1 before the start
        gain = std::min(ramp, gain + (1 - gain) * release);
        for (int c = 0; c < channels; ++c) samples[n * size_t(channels) + size_t(c)] *= float(gain);
    }
    return true;
}

std::string ApplyGain(std::vector<float>& samples, int channels, int rate, double gainDb, LoudnessChange* change) {
    Scale(samples, gainDb);
    change->gainDb = gainDb;
    // The interpolated estimate can sit a little under the measured true
    // peak: lower the ceiling by what is left over until the measure agrees.
    double ceiling = kTruePeakCeilingDb;
    for (int pass = 0; pass < 4; ++pass) {
        change->limited |= LimitTruePeaks(samples, channels, rate, ceiling);
        if (!MeasureLoudness(samples, channels, rate, &change->loudness, &change->truePeakDb))
            return "the loudness measurement failed";
        if (change->truePeakDb <= kTruePeakCeilingDb + 0.005) break;
        ceiling -= change->truePeakDb - kTruePeakCeilingDb + 0.02;
    }
    return {};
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
    // Each pass starts from the unchanged samples with a corrected gain: the
    // limiter takes a little loudness off, which the next gain puts back.
    double gain = targetLufs - lufs;
    std::vector<float> result;
    for (int pass = 0; pass < 6; ++pass) {
        result = samples;
        LoudnessChange attempt;
        std::string error = ApplyGain(result, channels, rate, gain, &attempt);
        if (!error.empty()) return error;
        *change = attempt;
        const double missing = targetLufs - attempt.loudness;
        if (std::fabs(missing) <= 0.05 || !std::isfinite(missing)) break;
        gain += missing;
    }
    samples.swap(result);
    return {};
}
