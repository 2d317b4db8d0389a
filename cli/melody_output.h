// The engine's recognised melody written out by the CLI: as CSV (onset and
// offset in seconds, MIDI pitch, bar and beat counted from 1, the columns of
// `kestrune transcribe`), as a melody MIDI file through the track-melody
// export (piano_roll.h draws it as a plot).
#pragma once

#include <string>
#include <vector>

struct MelodyNote {
    long tick, length;  // 192 ticks a quarter, from the song's start
    int pitch;
};

// The melody as KE_GetMelodyNotes gives it (rests dropped).
std::vector<MelodyNote> ReadEngineMelody();
// Beats a bar for a meter code (0 4/4, 1 3/4, 2 2/4, other 3).
int BeatsOfMeter(int meterCode);

// Writes NOTES.csv or, for a .mid/.midi path, MELODY.mid (KE_Save of track
// 0's melody to `window`).  Empty on success, else the error.
std::string WriteMelody(const std::string& path, void* window, int tempo, int meterCode);
