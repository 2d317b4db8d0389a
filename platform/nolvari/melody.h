// The melody as the analyser holds it: notes at absolute song ticks (192 per
// quarter note), sorted, never overlapping, each with a length > 0 and a MIDI
// pitch 1..127.  Rests are not stored; they are the gaps between notes and
// appear only in the two-array layout handed to callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolvari {

constexpr int kTicksPerQuarter = 192;
// Upper bound on notes in any melody or note array: far above the 20,000 the
// engine allocates for, small enough that every size computation stays in 32 bits.
constexpr int kMaxNotes = 200000;
// Positions are kept below this (about 2.2 days at 120 BPM), so tick sums never overflow.
constexpr int64_t kMaxTick = int64_t{1} << 31;

struct Note {
    int64_t start;   // ticks from the song's start
    int64_t length;  // ticks, > 0
    uint8_t pitch;   // MIDI key 1..127
};

using Melody = std::vector<Note>;

int BeatsPerBar(int meter_code);
inline int64_t TicksPerBar(int meter_code) { return int64_t{kTicksPerQuarter} * BeatsPerBar(meter_code); }
// Bars (a double from the host) to ticks: truncated toward zero, clamped to [0, kMaxTick].
int64_t BarsToTicks(double bars, int meter_code);

// True when the melody keeps the invariants above.
bool IsWellFormed(const Melody& m);

// Number of entries of the two-array layout (notes and rests; a gap longer
// than 65,535 ticks takes several rests).  `grid` > 0 snaps note starts and
// ends to multiples of it first (notes that vanish are dropped).
int CountEntries(const Melody& m, int grid);
// Fills `pitches` and `durations` (room for CountEntries, or for `room`
// entries at most when it is not negative) and returns the count written.
int WriteEntries(const Melody& m, int grid, uint8_t* pitches, uint16_t* durations, int room = -1);
// Reads the two-array layout into a melody starting at tick `origin`: rests
// advance time, zero-length entries are skipped.  False on a pitch > 127 or a
// melody that runs past kMaxTick.
bool ReadEntries(int count, const uint8_t* pitches, const uint16_t* durations, int64_t origin, Melody& out);

// Removes [from, to) from the melody: notes inside go, notes across a border
// are trimmed.  With `close_gap` later notes move left by to - from.
void CutRange(Melody& m, int64_t from, int64_t to, bool close_gap);
// Moves every note that starts at or after `at` right by `by` ticks; a note
// across `at` is split.
void OpenGap(Melody& m, int64_t at, int64_t by);
// The notes of [from, to), trimmed to it, shifted so that `from` becomes 0.
Melody ExtractRange(const Melody& m, int64_t from, int64_t to);
// Puts `piece` (relative ticks) at `at`, replacing everything in [at, at + span).
void Overwrite(Melody& m, const Melody& piece, int64_t at, int64_t span);

// First bar holding a note and the bar after the last note (both 0 when empty).
void MelodyBars(const Melody& m, int meter_code, int* first, int* last);

}  // namespace nolvari
