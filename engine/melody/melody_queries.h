// The host's window on the recognised melody (held by the analyser; the
// engine keeps no copy), the trim of the vocal track (track 0) to the
// melody's bars, and melodies loaded from standard MIDI files.  Host thread.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Notes the melody load reads from a file (as the analyser's note arrays);
// a file with more gives the melody library's capacity error.
constexpr int kMidiMelodyNoteRoom = 20000;
// Largest melody file the load reads into memory (bytes); a larger one is
// refused with EFBIG before anything is allocated for it.
constexpr long kMaxMelodyFileBytes = 64L << 20;

// NV_GetMelodyBars, then ValidateWaveData with the bars it gave.  0, or the
// analyser's error (nothing trimmed).
uint32_t GetMelodyBars(int32_t* firstBar, int32_t* lastBar);
// Trims track 0 to the melody's bars, with the steps kept as they have always
// been: last 0 empties track 0 and forgets the melody; else the bars before
// `first` are cut out (the rest moves to the song's start), then everything
// from bar `last` of the shifted track.  So the track keeps the original's
// bars first to first + last.  Returns 0.
uint32_t ValidateWaveData(int32_t firstBar, int32_t lastBar);

// KE_LoadMidiMelody: stops and resets the project, reads the file's melody
// through the melody library into the analyser, applies the file's tempo and
// meter, renders the melody into the take file and merges it as a clip of
// track 0.  0; the file's open error number (also posted with 0x505); the
// melody library's or analyser's error (posted with 0x505); a render error.
uint32_t LoadMidiMelody(HWND window, const char* path);

// Renders the melody library's current melody into `path` as a 44,100 Hz
// mono 16-bit WAV file through the MIDI synthesiser, with the play window as
// the export window (so its progress reaches the play window and no 0x507 is
// posted).  0; the melody library's error (no melody; also posted with
// 0x505); 0x80000000 + the core's error code when the stream or mixer cannot
// be made (posted with 0x505); WriteMixToFile's result.
uint32_t RenderMelodyToTake(const char* path);
