// The room a take is sung in: pre-delay, a set of early reflections and a
// dense late tail from a feedback delay network.
//
// A reverberator of a few combs has a few strong resonances of its own; held
// notes then ring at those fixed frequencies louder than at the voice's own
// moving partials, and the analyser reads a vibrato note as a still one off
// its pitch.  A real room above a few hundred hertz has modes so close that
// they overlap, so its tail carries whatever pitch the voice sang.  Sixteen
// lines of 23-75 ms give about 0.7 modes a hertz, each some 2 Hz wide at an
// RT60 of a second: they overlap, and none stands out.
#include "voices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace singer {

namespace {

constexpr double kRate = 44100.0;
constexpr int kLines = 16;

bool IsPrime(int n) {
    if (n < 2) return false;
    for (int d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// The smallest prime not below n and not already taken, so that no two lines
// share a period (their echoes would pile up on the common multiples).
int DistinctPrime(int n, const std::array<int, kLines>& taken, int count) {
    for (;; ++n)
        if (IsPrime(n) && std::find(taken.begin(), taken.begin() + count, n) == taken.begin() + count) return n;
}

// In-place Walsh-Hadamard transform scaled to be orthogonal: every line feeds
// every other one with equal weight and the network loses no energy of its own.
void Hadamard(std::array<double, kLines>& x) {
    for (int h = 1; h < kLines; h *= 2)
        for (int i = 0; i < kLines; i += 2 * h)
            for (int j = i; j < i + h; ++j) {
                double a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
    for (double& v : x) v *= 0.25;  // 1 / sqrt(16)
}

struct Delay {
    std::vector<double> buffer;
    size_t at = 0;
    double Read() const { return buffer[at]; }
    void Write(double v) {
        buffer[at] = v;
        at = (at + 1) % buffer.size();
    }
};

}  // namespace

RoomShape RoomFor(uint32_t seed) {
    std::mt19937 rng(seed * 40503u + 101);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    RoomShape r;
    r.rt60 = uni(0.6, 1.5);
    r.pre_delay = uni(0.008, 0.025);
    r.size = uni(0.85, 1.15);
    r.damping = uni(0.15, 0.4);
    for (int i = 0; i < RoomShape::kTaps; ++i) {
        r.tap_time[i] = uni(0.004, 0.075) * r.size;
        r.tap_gain[i] = (rng() % 2 ? 1 : -1) * uni(0.5, 1.0) * std::exp(-r.tap_time[i] / 0.04);
    }
    return r;
}

std::vector<float> RoomResponse(const std::vector<float>& dry, const RoomShape& room) {
    static constexpr int kBaseDelay[kLines] = {1031, 1153, 1277, 1361, 1459, 1567, 1693, 1801,
                                               1931, 2053, 2179, 2311, 2437, 2579, 2711, 2851};
    static constexpr int kDiffuser[4] = {139, 107, 379, 277};
    std::array<int, kLines> lengths{};
    std::array<Delay, kLines> lines;
    std::array<double, kLines> gain{}, low{}, mix{};
    for (int i = 0; i < kLines; ++i) {
        lengths[i] = DistinctPrime(static_cast<int>(kBaseDelay[i] * room.size), lengths, i);
        lines[i].buffer.assign(lengths[i], 0.0);
        // The loss per pass that brings the line down 60 dB in rt60 seconds.
        gain[i] = std::pow(10.0, -3.0 * lengths[i] / (room.rt60 * kRate));
    }
    std::array<Delay, 4> diffusers;
    for (int i = 0; i < 4; ++i) diffusers[i].buffer.assign(static_cast<size_t>(kDiffuser[i] * room.size), 0.0);

    const size_t pre = static_cast<size_t>(room.pre_delay * kRate);
    size_t tap_at[RoomShape::kTaps];
    for (int i = 0; i < RoomShape::kTaps; ++i) tap_at[i] = pre + static_cast<size_t>(room.tap_time[i] * kRate);

    std::vector<float> early(dry.size(), 0.f), late(dry.size(), 0.f);
    for (size_t k = 0; k < dry.size(); ++k) {
        double e = 0;
        for (int i = 0; i < RoomShape::kTaps; ++i)
            if (k >= tap_at[i]) e += room.tap_gain[i] * dry[k - tap_at[i]];
        early[k] = static_cast<float>(e);

        // The late tail's input: the pre-delayed voice smeared by allpasses,
        // so that the network starts dense rather than as a row of echoes.
        double in = k >= pre ? dry[k - pre] : 0.0;
        for (Delay& d : diffusers) {
            double b = d.Read();
            double y = b - 0.6 * in;
            d.Write(in + 0.6 * y);
            in = y;
        }
        double out = 0;
        for (int i = 0; i < kLines; ++i) {
            double o = lines[i].Read();
            out += (i % 2 ? -o : o);
            // Air and walls take the highs first: a one-pole low-pass in every loop.
            low[i] = (1 - room.damping) * o + room.damping * low[i];
            mix[i] = low[i] * gain[i];
        }
        Hadamard(mix);
        for (int i = 0; i < kLines; ++i) lines[i].Write(mix[i] + (i % 3 ? in : -in) * 0.25);
        late[k] = static_cast<float>(out * 0.25);
    }

    // Early reflections and tail at equal power, the whole at the dry voice's
    // power: the wet share alone then sets how far away the singer stands.
    auto power = [](const std::vector<float>& x) {
        double s = 0;
        for (float v : x) s += double{v} * v;
        return s;
    };
    const double pd = power(dry), pe = power(early), pl = power(late);
    const double ge = pe > 0 ? std::sqrt(0.5 * pd / pe) : 0, gl = pl > 0 ? std::sqrt(0.5 * pd / pl) : 0;
    std::vector<float> wet(dry.size());
    for (size_t k = 0; k < dry.size(); ++k) wet[k] = static_cast<float>(early[k] * ge + late[k] * gl);
    return wet;
}

}  // namespace singer
