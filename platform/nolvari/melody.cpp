/*
 * Edits melodies kept as sorted, non-overlapping notes and converts them to and from parallel
 * pitch and duration arrays in which rests are explicit entries. Counting and writing snap a copy
 * to the grid and walk it with the same visitor, so their entries agree for equal input. Cutting
 * and gap opening build a new vector and swap it in; overwriting is a cut that shifts nothing,
 * then an insertion and a sort. No state survives between calls.
 */
#include "melody.h"

#include <algorithm>
#include <cmath>

namespace nolvari {

int BeatsPerBar(int meter_code) {
    switch (meter_code) {
    case 0: return 4;
    case 1: return 3;
    case 2: return 2;
    default: return 3;  // 6/8 and unknown codes count three beats, as the engine's grid does
    }
}

int64_t BarsToTicks(double bars, int meter_code) {
    // NaN and either infinity give 0, so an infinite bar count is not clamped to kMaxTick.
    if (!std::isfinite(bars) || bars <= 0) return 0;
    double t = bars * static_cast<double>(TicksPerBar(meter_code));
    if (t >= static_cast<double>(kMaxTick)) return kMaxTick;
    return static_cast<int64_t>(t);
}

bool IsWellFormed(const Melody& m) {
    if (m.size() > static_cast<size_t>(kMaxNotes)) return false;
    // Starting from 0 also rejects a negative first start; notes that merely touch pass.
    int64_t end = 0;
    for (const Note& n : m) {
        if (n.pitch == 0 || n.pitch > 127 || n.length <= 0 || n.start < end) return false;
        end = n.start + n.length;
        if (end > kMaxTick) return false;
    }
    return true;
}

namespace {

// Snapped copy of the melody; identity when grid <= 1.
Melody Snap(const Melody& m, int grid) {
    if (grid <= 1) return m;
    Melody out;
    out.reserve(m.size());
    int64_t prev_end = 0;
    for (const Note& n : m) {
        // Rounds to the nearest multiple, halves upward. With grid 48, a note over 30..70 gets s =
        // 48 and e = 48, so it is dropped below.
        int64_t s = (n.start + grid / 2) / grid * grid;
        int64_t e = (n.start + n.length + grid / 2) / grid * grid;
        s = std::max(s, prev_end);
        if (e <= s) continue;
        out.push_back({s, e - s, n.pitch});
        prev_end = e;
    }
    return out;
}

// Visits the entries of the layout: f(pitch, duration).
template <class F>
void ForEachEntry(const Melody& m, F&& f) {
    int64_t t = 0;
    for (const Note& n : m) {
        // A gap of 100,000 ticks becomes rests of 65,535 and 34,465; touching notes produce none.
        for (int64_t gap = n.start - t; gap > 0; gap -= 65535) f(uint8_t{0}, static_cast<uint16_t>(std::min<int64_t>(gap, 65535)));
        // A held note longer than the 16-bit field keeps its pitch in parts only
        // in memory; the layout clamps it, which only an 85-beat note can reach.
        f(n.pitch, static_cast<uint16_t>(std::min<int64_t>(n.length, 65535)));
        t = n.start + n.length;
    }
}

}  // namespace

int CountEntries(const Melody& m, int grid) {
    Melody s = Snap(m, grid);
    int64_t count = 0;
    ForEachEntry(s, [&](uint8_t, uint16_t) { ++count; });
    return static_cast<int>(std::min<int64_t>(count, INT32_MAX));
}

int WriteEntries(const Melody& m, int grid, uint8_t* pitches, uint16_t* durations, int room) {
    Melody s = Snap(m, grid);
    int i = 0;
    ForEachEntry(s, [&](uint8_t p, uint16_t d) {
        // This leaves only the lambda: the walk goes on, but nothing more is stored or counted.
        if (room >= 0 && i >= room) return;
        pitches[i] = p;
        durations[i] = d;
        ++i;
    });
    return i;
}

// On failure, out keeps the notes read so far, so callers must not use it as a result.
bool ReadEntries(int count, const uint8_t* pitches, const uint16_t* durations, int64_t origin, Melody& out) {
    out.clear();
    int64_t t = origin;
    for (int i = 0; i < count; ++i) {
        if (pitches[i] > 127) return false;
        int64_t d = durations[i];
        if (d == 0) continue;
        if (t + d > kMaxTick) return false;
        if (pitches[i] != 0) out.push_back({t, d, pitches[i]});
        t += d;
    }
    return true;
}

void CutRange(Melody& m, int64_t from, int64_t to, bool close_gap) {
    if (to <= from) return;
    Melody out;
    out.reserve(m.size() + 1);
    int64_t shift = close_gap ? to - from : 0;
    for (const Note& n : m) {
        int64_t s = n.start, e = n.start + n.length;
        if (e <= from) {
            out.push_back(n);
        } else if (s >= to) {
            out.push_back({s - shift, n.length, n.pitch});
        } else {
            // Both tests can hold for one note: cutting 40..60 from 0..100 leaves 0..40 and a
            // 40-tick tail, which starts at 40 if the gap closes, otherwise at 60.
            if (s < from) out.push_back({s, from - s, n.pitch});
            if (e > to) out.push_back({to - shift, e - to, n.pitch});
        }
    }
    // Closing the gap can make a trimmed head and tail of one note touch; they stay two notes.
    m.swap(out);
}

void OpenGap(Melody& m, int64_t at, int64_t by) {
    if (by <= 0) return;
    Melody out;
    out.reserve(m.size() + 1);
    for (const Note& n : m) {
        int64_t s = n.start, e = n.start + n.length;
        if (e <= at) {
            out.push_back(n);
        } else if (s >= at) {
            // A note pushed past kMaxTick is dropped whole, not shortened.
            if (s + by + n.length > kMaxTick) continue;
            out.push_back({s + by, n.length, n.pitch});
        } else {
            out.push_back({s, at - s, n.pitch});
            if (e + by <= kMaxTick) out.push_back({at + by, e - at, n.pitch});
        }
    }
    m.swap(out);
}

Melody ExtractRange(const Melody& m, int64_t from, int64_t to) {
    Melody out;
    for (const Note& n : m) {
        int64_t s = std::max(n.start, from), e = std::min(n.start + n.length, to);
        if (e > s) out.push_back({s - from, e - s, n.pitch});
    }
    return out;
}

void Overwrite(Melody& m, const Melody& piece, int64_t at, int64_t span) {
    CutRange(m, at, at + span, false);
    for (const Note& n : piece) {
        // Stopping here relies on piece being sorted, since later notes end later still. A note
        // crossing the span's end is left out, not trimmed.
        if (n.start + n.length > span || at + n.start + n.length > kMaxTick) break;
        m.push_back({at + n.start, n.length, n.pitch});
    }
    // The inserted notes were appended behind any that follow the span, so order must be restored.
    std::sort(m.begin(), m.end(), [](const Note& a, const Note& b) { return a.start < b.start; });
}

void MelodyBars(const Melody& m, int meter_code, int* first, int* last) {
    if (m.empty()) {
        *first = *last = 0;
        return;
    }
    int64_t tpb = TicksPerBar(meter_code);
    // The last note ends latest only because the melody is sorted. In 4/4 (768 ticks a bar), an
    // end at 768 gives last = 1 and an end at 769 gives 2.
    int64_t end = m.back().start + m.back().length;
    *first = static_cast<int>(m.front().start / tpb);
    *last = static_cast<int>((end + tpb - 1) / tpb);
}

}  // namespace nolvari
