// Standard MIDI files made by code for the playback tests, and a few probes
// of rendered audio (energy, onset, pitch).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// Builds small Standard MIDI files in memory and measures rendered audio for level, start and
// pitch. The chained calls append raw events to per-track lists in whatever order a test makes
// them; nothing is sorted or encoded until Bytes(), which works on copies, so a file can be
// extended and encoded again. Tempo and meter go to track 0, while the other events name their
// track. The free functions below take mono samples, which MonoOf makes from interleaved stereo,
// and Onset relies on Rms.
class MidiFile {
public:
    explicit MidiFile(int tracks = 2) : tracks_(size_t(tracks)) {}

    MidiFile& Tempo(uint32_t tick, double bpm) { return TempoMicros(tick, uint32_t(60000000.0 / bpm)); }
    // Microseconds a quarter note (24 bits).
    MidiFile& TempoMicros(uint32_t tick, uint32_t us) {
        // The value is stored high byte first: 120 a minute is 500,000 microseconds, written 07 A1
        // 20.
        return Add(0, tick, 0, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
    }
    // The denominator is given as a power of two, so 6/8 is 6 and 3.
    MidiFile& Meter(uint32_t tick, uint8_t numerator, uint8_t denominatorPower) {
        return Add(0, tick, 0, {0xFF, 0x58, 0x04, numerator, denominatorPower, 24, 8});
    }
    // The channel is OR-ed into the status byte, so it must be 0 to 15. The length must be at
    // least 1: at 0 the note-off would sort before its own note-on and the note would keep
    // sounding.
    MidiFile& Note(int track, int channel, uint32_t tick, uint32_t length, int key, int velocity = 100) {
        Add(track, tick, 1, {uint8_t(0x90 | channel), uint8_t(key), uint8_t(velocity)});
        return Add(track, tick + length, 0, {uint8_t(0x80 | channel), uint8_t(key), 0});
    }
    MidiFile& Control(int track, int channel, uint32_t tick, int controller, int value) {
        return Add(track, tick, 0, {uint8_t(0xB0 | channel), uint8_t(controller), uint8_t(value)});
    }
    MidiFile& Volume(int track, int channel, uint32_t tick, int value) { return Control(track, channel, tick, 7, value); }
    MidiFile& Pan(int track, int channel, uint32_t tick, int value) { return Control(track, channel, tick, 10, value); }
    MidiFile& Program(int track, int channel, uint32_t tick, int program) {
        return Add(track, tick, 0, {uint8_t(0xC0 | channel), uint8_t(program)});
    }
    // Makes the file at least this long (an end of track at the tick).
    MidiFile& EndAt(int track, uint32_t tick) {
        // Only kept here; Bytes() takes the latest of these and the last event, so an earlier tick
        // never cuts events off.
        ends_.push_back({size_t(track), tick});
        return *this;
    }

    std::vector<uint8_t> Bytes() const {
        // Format 1 with 192 ticks a quarter note, which makes a 4/4 bar 768 ticks. The track count
        // fills only the low byte, so it must stay below 256.
        std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, uint8_t(tracks_.size()), 0, 192};
        for (size_t t = 0; t < tracks_.size(); ++t) {
            std::vector<Event> events = tracks_[t];
            // A stable sort keeps call order among events of equal tick and order, so a program
            // change added before a volume on the same tick stays first.
            std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
                return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
            });
            uint32_t end = events.empty() ? 0 : events.back().tick;
            for (const auto& e : ends_)
                if (e.first == t) end = std::max(end, e.second);
            std::vector<uint8_t> body;
            uint32_t last = 0;
            for (const Event& e : events) {
                // Times are stored as the distance from the previous event, which is why the
                // events must be sorted by now.
                PutVarLen(body, e.tick - last);
                body.insert(body.end(), e.bytes.begin(), e.bytes.end());
                last = e.tick;
            }
            PutVarLen(body, end - last);
            body.insert(body.end(), {0xFF, 0x2F, 0x00});
            out.insert(out.end(), {'M', 'T', 'r', 'k'});
            // The chunk length is 32 bits, high byte first, and includes the end-of-track event.
            for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(body.size() >> s));
            out.insert(out.end(), body.begin(), body.end());
        }
        return out;
    }

private:
    struct Event {
        uint32_t tick;
        int order;  // note-offs (0) before note-ons (1) on a tick
        std::vector<uint8_t> bytes;
    };
    MidiFile& Add(int track, uint32_t tick, int order, std::vector<uint8_t> bytes) {
        // A track number outside the constructor's count throws std::out_of_range.
        tracks_.at(size_t(track)).push_back({tick, order, std::move(bytes)});
        return *this;
    }
    static void PutVarLen(std::vector<uint8_t>& out, uint32_t v) {
        // Five groups of 7 bits hold any 32-bit value. They are collected lowest first and written
        // in reverse, with the top bit set on all but the last: 720 becomes 85 50.
        uint8_t b[5];
        int n = 0;
        b[n++] = v & 0x7F;
        while (v >>= 7) b[n++] = uint8_t((v & 0x7F) | 0x80);
        while (n) out.push_back(b[--n]);
    }
    std::vector<std::vector<Event>> tracks_;
    std::vector<std::pair<size_t, uint32_t>> ends_;
};

// Mono view of interleaved stereo 16-bit or float audio.
inline std::vector<float> MonoOf(const std::vector<float>& stereo) {
    std::vector<float> mono(stereo.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    return mono;
}

inline double Rms(const std::vector<float>& x, size_t from, size_t count) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < from + count && i < x.size(); ++i, ++n) sum += double(x[i]) * x[i];
    // Divides by the samples actually read, so a range running past the end is not diluted.
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// First sample at which the 5 ms RMS rises above `threshold`, or -1.
inline long Onset(const std::vector<float>& x, size_t from, double threshold, int rate = 44100) {
    // At 44,100 Hz the window is 220 samples and moves by 55. The result is the window's start, so
    // it can lie up to a window before the sound itself.
    const size_t window = size_t(rate / 200);
    for (size_t i = from; i + window <= x.size(); i += window / 4)
        if (Rms(x, i, window) > threshold) return long(i);
    return -1;
}

// The frequency between lo and hi Hz with the strongest DFT magnitude over
// `count` samples from `from` (1 Hz steps).
inline double PeakFrequency(const std::vector<float>& x, size_t from, size_t count, double lo, double hi,
                            int rate = 44100) {
    double best = 0, bestF = 0;
    for (double f = lo; f <= hi; f += 1.0) {
        double re = 0, im = 0, w = 2 * M_PI * f / rate;
        for (size_t i = 0; i < count && from + i < x.size(); ++i) {
            // The Hann taper fades both ends of the range, so a tone that doesn't fit a whole
            // number of cycles leaks less into other frequencies.
            double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(count));
            re += hann * x[from + i] * std::cos(w * double(i));
            im += hann * x[from + i] * std::sin(w * double(i));
        }
        double m = re * re + im * im;
        // Squared magnitudes rank the same as magnitudes. Silence never exceeds 0, so it returns 0
        // Hz.
        if (m > best) {
            best = m;
            bestF = f;
        }
    }
    return bestF;
}
