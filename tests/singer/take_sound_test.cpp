// The generated takes sound as the note truth says: a room's tail carries the
// pitch the voice sings, and a sampled voice's release stays at its note.
#include "singer.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

constexpr double kRate = 44100.0;

// The frequency of the strongest component between lo and hi Hz of
// x[from, from + length), by a plain Hann-windowed DFT: on a 4 Hz grid (the
// window's main lobe is 43 Hz wide), then on a 0.25 Hz grid around the best.
double PeakHz(const std::vector<float>& x, size_t from, size_t length, double lo, double hi) {
    std::vector<double> windowed(length, 0.0);
    for (size_t k = 0; k < length && from + k < x.size(); ++k) windowed[k] = x[from + k] * (0.5 - 0.5 * std::cos(2 * M_PI * k / length));
    auto power = [&](double hz) {
        const double c = std::cos(2 * M_PI * hz / kRate), d = std::sin(2 * M_PI * hz / kRate);
        double re = 1, im = 0, sum_re = 0, sum_im = 0;  // e^{-i w k} by rotation
        for (const double v : windowed) {
            sum_re += v * re, sum_im += v * im;
            const double next = re * c + im * d;
            im = im * c - re * d, re = next;
        }
        return sum_re * sum_re + sum_im * sum_im;
    };
    double best = -1, best_hz = lo;
    auto search = [&](double from_hz, double to_hz, double step) {
        for (double hz = from_hz; hz <= to_hz; hz += step)
            if (double p = power(hz); p > best) best = p, best_hz = hz;
    };
    search(lo, hi, 4);
    search(best_hz - 2, best_hz + 2, 0.25);
    return best_hz;
}

double Midi(double hz) { return 69 + 12 * std::log2(hz / 440.0); }

singer::SungNote Note(int pitch, double start, double end, double cents, double vibrato) {
    singer::SungNote n{};
    n.pitch = pitch, n.start = start, n.end = end, n.cents = cents;
    n.vibrato = vibrato, n.vibrato_rate = 5.5, n.vowel = 0, n.level = 0.8;
    return n;
}

// A held F5 with 60 cents of vibrato, dry and in the room: frame by frame
// (46 ms), the room's fundamental swings with the dry one around the same
// centre.  Four combs of 32-37 ms held it still 0.4-0.7 semitone off, at a
// frequency where their resonances meet.
TEST(SingerRoom, ItsTailFollowsTheVibrato) {
    const std::vector<singer::SungNote> notes = {Note(77, 0.2, 3.0, 0, 60)};
    std::vector<float> dry;
    singer::FormantVoice(notes, 3.3, 1.22, 7, dry);
    auto track = [](const std::vector<float>& x) {
        std::vector<double> midi;
        for (size_t at = static_cast<size_t>(1.0 * kRate); at < static_cast<size_t>(2.8 * kRate); at += 1024)
            midi.push_back(Midi(PeakHz(x, at, 2048, 620, 780)));
        return midi;
    };
    const std::vector<double> d = track(dry);
    const double dm = std::accumulate(d.begin(), d.end(), 0.0) / d.size();
    for (uint32_t seed : {2003u, 2010u, 7004u}) {
        std::vector<float> wet = dry;
        singer::ApplyTreatment(wet, notes, {0, 0.35, 0, 65, 100, 4, nullptr}, seed);
        const std::vector<double> w = track(wet);
        const double wm = std::accumulate(w.begin(), w.end(), 0.0) / w.size();
        double sdd = 0, sww = 0, sdw = 0;
        for (size_t i = 0; i < d.size(); ++i)
            sdd += (d[i] - dm) * (d[i] - dm), sww += (w[i] - wm) * (w[i] - wm), sdw += (d[i] - dm) * (w[i] - wm);
        EXPECT_NEAR(wm, dm, 0.1) << "seed " << seed;
        EXPECT_GT(sdw / std::sqrt(sdd * sww), 0.8) << "seed " << seed;  // correlation of the two tracks
        EXPECT_GT(std::sqrt(sww / sdd), 0.6) << "seed " << seed;         // the wet swing against the dry one
    }
}

// The room's impulse response falls 60 dB in the seed's RT60 (0.6-1.5 s),
// measured under 700 Hz (the highs die sooner, as in a room) on its
// backward-integrated energy from -5 to -35 dB.
TEST(SingerRoom, DecaysInItsReverberationTime) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const singer::RoomShape room = singer::RoomFor(seed);
        ASSERT_GE(room.rt60, 0.6);
        ASSERT_LE(room.rt60, 1.5);
        std::vector<float> impulse(static_cast<size_t>(2.0 * kRate), 0.f);
        impulse[0] = 1;
        std::vector<float> ir = singer::RoomResponse(impulse, room);
        const double pole = std::exp(-2 * M_PI * 700 / kRate);
        for (int pass = 0; pass < 4; ++pass) {
            double y = 0;
            for (float& v : ir) v = static_cast<float>(y = (1 - pole) * v + pole * y);
        }
        std::vector<double> tail(ir.size() + 1, 0.0);
        for (size_t k = ir.size(); k-- > 0;) tail[k] = tail[k + 1] + double{ir[k]} * ir[k];
        auto when = [&](double db) {
            size_t k = 0;
            while (k < ir.size() && 10 * std::log10(tail[k] / tail[0]) > db) ++k;
            return k / kRate;
        };
        const double rt60 = 2 * (when(-35) - when(-5));
        EXPECT_NEAR(rt60, room.rt60, 0.15 * room.rt60) << "seed " << seed;
    }
}

// A sampled A4 detuned by 15 cents with 70 cents of vibrato, released while
// the vibrato swings high or low: its release tail sounds where the same note
// without vibrato releases (the sample's own tuning cancels out), not at the
// swing's last value.
TEST(SingerSampledVoice, ReleaseStaysAtTheNotesPitch) {
    const double start = 0.3, release = 1.6;
    auto release_midi = [&](double vibrato, double phase) {
        // The end falls where the vibrato stands at `phase` of its period.
        const double end = start + (5 + phase) / 5.5;
        std::vector<float> out;
        std::string name, error;
        EXPECT_TRUE(singer::FluidVoice({Note(69, start, end, 15, vibrato)}, end + release, "/usr/share/sounds/sf2/TimGM6mb.sf2",
                                       0, out, &name, &error))
            << error;
        return Midi(PeakHz(out, static_cast<size_t>((end + 0.1) * kRate), static_cast<size_t>(0.3 * kRate), 400, 480));
    };
    const double still = release_midi(0, 0.25);
    for (double phase : {0.25, 0.75}) EXPECT_NEAR(release_midi(70, phase), still, 0.1) << "phase " << phase;
}

}  // namespace
