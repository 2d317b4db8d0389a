// Records shared by the reader, the writer and the MIDI take: a melody as a
// monophonic line of notes on the 192-ticks-per-quarter grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dastrel {

constexpr int kTicksPerQuarter = 192;

struct LineNote {
    int64_t start;  // ticks at 192 per quarter
    int64_t end;    // > start
    uint8_t pitch;  // 1..127
};

struct Melody {
    std::vector<LineNote> notes;  // sorted, not overlapping
    int64_t end_tick = 0;         // a trailing rest reaches here (>= last end)
    int tempo = 120;
    int meter_code = 0;
    int program = 0;  // -1: the file gets no program change
};

// One entry of the note arrays.
struct NoteEntry {
    uint8_t pitch;  // 0 = rest
    uint16_t duration;
};

// The note arrays of a line: rests in the gaps (from tick 0 and up to
// end_tick), long entries split at 65535 ticks.  Gaps shorter than
// `absorb_gap` ticks between two notes are added to the earlier note.
std::vector<NoteEntry> ToEntries(const Melody& melody, int64_t absorb_gap);

// Reads an image (see dastrel.h); 0 or a DS_ERROR_* code.
int ReadMelody(const uint8_t* image, size_t size, Melody& out);

// Builds a standard MIDI file of note entries; 0 or a DS_ERROR_* code.
// program < 0 writes no program change.
int WriteMidiImage(const NoteEntry* entries, size_t count, int tempo, int meter_code,
                   int program, int ticks_per_quarter, bool format1, std::vector<uint8_t>& out);

// The MIDI take: begin (host thread), feed (MIDI input thread), snapshot.
void BeginTake(int tempo);
int FeedTake(const uint8_t* bytes, size_t length, double time);
bool TakeActive();
void SnapshotTake(Melody& out);  // fills notes and end_tick only

}  // namespace dastrel
