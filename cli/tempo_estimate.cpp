#include "tempo_estimate.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace {

constexpr double kRate = 44100.0;
constexpr size_t kFrame = 2048;  // 46 ms: a few periods of a sung pitch
constexpr size_t kHop = 256;     // 5.8 ms between onset values
constexpr double kEnvelopeRate = kRate / kHop;
constexpr double kSlowest = 40.0, kFastest = 240.0;

// In-place radix-2 FFT of a power-of-two length.
void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / double(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Spectral flux of the log-compressed magnitude up to 8 kHz, with its local
// mean (half a second) taken off and negative values dropped.
std::vector<double> OnsetStrength(const std::vector<int16_t>& pcm) {
    std::vector<double> flux;
    if (pcm.size() < kFrame) return flux;
    const size_t bins = size_t(8000.0 / kRate * kFrame);
    std::vector<double> window(kFrame), previous(bins, 0.0);
    for (size_t i = 0; i < kFrame; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / kFrame);
    std::vector<std::complex<double>> buffer(kFrame);
    for (size_t start = 0; start + kFrame <= pcm.size(); start += kHop) {
        for (size_t i = 0; i < kFrame; ++i) buffer[i] = pcm[start + i] / 32768.0 * window[i];
        Fft(buffer);
        double sum = 0;
        for (size_t b = 1; b < bins; ++b) {
            const double level = std::log1p(100.0 * std::abs(buffer[b]));
            sum += std::max(0.0, level - previous[b]);
            previous[b] = level;
        }
        flux.push_back(flux.empty() ? 0.0 : sum);
    }
    const size_t half = size_t(0.25 * kEnvelopeRate);
    std::vector<double> prefix(flux.size() + 1, 0.0);
    for (size_t i = 0; i < flux.size(); ++i) prefix[i + 1] = prefix[i] + flux[i];
    std::vector<double> onset(flux.size());
    for (size_t i = 0; i < flux.size(); ++i) {
        const size_t a = i > half ? i - half : 0, b = std::min(flux.size(), i + half + 1);
        onset[i] = std::max(0.0, flux[i] - (prefix[b] - prefix[a]) / double(b - a));
    }
    return onset;
}

// Autocorrelation at an integer lag, normalised by the overlap.
double Correlation(const std::vector<double>& x, size_t lag) {
    if (lag >= x.size()) return 0.0;
    double sum = 0;
    for (size_t i = lag; i < x.size(); ++i) sum += x[i] * x[i - lag];
    return sum / double(x.size() - lag);
}

// The lag of the correlation's peak within [from, to], to a fraction of a
// step by a parabola through the peak and its neighbours; -1 when the peak
// lies on the edge of the range (no peak there).
double PeakLag(const std::vector<double>& r, size_t from, size_t to) {
    to = std::min(to, r.size() - 2);
    if (from < 1 || from > to) return -1;
    size_t best = from;
    for (size_t k = from; k <= to; ++k)
        if (r[k] > r[best]) best = k;
    if (best == from || best == to || r[best] <= 0) return -1;
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    const double denominator = a - 2 * b + c;
    return double(best) + (denominator < 0 ? 0.5 * (a - c) / denominator : 0.0);
}

// How much of the onset strength lies near a grid of half-periods (a beat
// and its eighths) at its best phase: a period that is 3/2 or 2/3 of the beat
// leaves a third of the notes off its grid.
double GridFit(const std::vector<double>& onset, double period) {
    const double step = period / 2, tolerance = std::max(1.5, 0.08 * step);
    double total = 0, best = 0;
    for (double v : onset) total += v;
    if (total <= 0) return 0;
    for (double phase = 0; phase < step; phase += 1.0) {
        double near = 0;
        for (size_t i = 0; i < onset.size(); ++i) {
            const double offset = std::fmod(double(i) - phase + step * 1000, step);
            if (std::min(offset, step - offset) <= tolerance) near += onset[i];
        }
        best = std::max(best, near);
    }
    return best / total;
}

}  // namespace

double EstimateTempo(const std::vector<int16_t>& pcm) {
    const std::vector<double> onset = OnsetStrength(pcm);
    // At least four beats of the slowest tempo.
    const size_t longest = size_t(60.0 / kSlowest * kEnvelopeRate) + 1;
    if (onset.size() < 4 * longest) return 0;
    std::vector<double> r(4 * longest + 2);
    for (size_t lag = 0; lag < r.size(); ++lag) r[lag] = Correlation(onset, lag);
    if (r[0] <= 0) return 0;

    const size_t shortest = size_t(60.0 / kFastest * kEnvelopeRate);
    size_t best = 0;
    double bestScore = 0;
    for (size_t lag = shortest; lag <= longest; ++lag) {
        const double bpm = 60.0 * kEnvelopeRate / double(lag);
        const double octaves = std::log2(bpm / 120.0);
        // A beat is heard with its bar and its subdivisions: the pulse at
        // twice and four times the period and at half of it back it up.
        const double pulse = r[lag] + 0.5 * r[2 * lag] + 0.25 * r[4 * lag] + 0.5 * r[lag / 2];
        const double score = pulse * std::exp(-0.5 * octaves * octaves);
        if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1] && score > bestScore) best = lag, bestScore = score;
    }
    if (best == 0 || r[best] < 0.05 * r[0]) return 0;
    // A dotted pulse (3/2 of the beat) or a triplet one (2/3) can outscore
    // the beat in the correlation; the grid the notes fall on tells them apart.
    const double fit = GridFit(onset, double(best));
    size_t chosen = best;
    double chosenFit = fit;
    for (double ratio : {2.0 / 3.0, 3.0 / 2.0}) {
        const size_t lag = size_t(std::lround(double(best) * ratio));
        if (lag < shortest || lag > longest) continue;
        const double other = GridFit(onset, double(lag));
        if (other > 1.15 * chosenFit) chosen = lag, chosenFit = other;
    }
    best = chosen;

    // The period from the peaks at one to four periods: each peak's lag over
    // its multiple, weighted by the multiple (its resolution).
    double period = 0, weights = 0;
    for (int k = 1; k <= 4; ++k) {
        const double centre = double(best) * k, spread = std::max(2.0, 0.04 * centre);
        const double lag = PeakLag(r, size_t(centre - spread), size_t(centre + spread));
        if (lag < 0) continue;
        period += lag;  // = k * (lag / k): weight k on the estimate lag / k
        weights += k;
    }
    if (weights == 0) period = double(best), weights = 1;
    return 60.0 * kEnvelopeRate / (period / weights);
}
