// The engine's side of the melody analyser (Nolvari.dll): the bound entry
// points behind checks, so that callers in the recognition worker, the melody
// queries, the clip moves, undo, export and project files need not test the
// binding themselves.  Every function runs on the caller's thread and holds
// no engine lock; the analyser orders concurrent calls itself.
//
// Unbound analyser (Nolvari.dll missing or incomplete): status calls return
// kAnalyserUnavailable (0x80004005) and log "melody analyser not loaded\n"
// once per call; count and byte-count calls return -1; the notifications of
// the tracks and undo (move, clear, undo marks) do nothing and return 0, so
// track editing works without the analyser.
#pragma once

#include <cstdint>
#include <vector>

constexpr int kAnalyserUnavailable = static_cast<int>(0x80004005u);
// Room the engine gives note arrays (the melody load and the MIDI take).
constexpr int kMelodyNoteCapacity = 20000;

bool AnalyserBound();

// Analysis grid of a run: 24 frames per beat above 124 BPM, 48 from 83 to
// 124, 72 at 82 and below.
int AnalysisFramesPerBeat(int tempo);

int AnalyserCreate(int tempo, int meter_code, int fft_size, int frames_per_beat);
int AnalyserFrame(int frame_index, const float* spectrum);
int AnalyserMidi(int count, const uint8_t* pitches, const uint16_t* durations);
int AnalyserMerge(double start_bar, double end_bar);
int AnalyserDestroy();
int AnalyserBars(int* first_bar, int* last_bar);
// Forwards unchanged (KE_GetMelodyNotes, KE_GetMelodyInfo); -1 when unbound.
int AnalyserNotes(uint8_t* pitches, uint16_t* durations, const int* option);
int AnalyserInfo(int what, void* buffer, int size);
// Both calls of the count-then-fill protocol, with checks: a negative count,
// a count over `limit` or a second count that differs from the first fails.
// 0 with the arrays filled, else kAnalyserUnavailable or 1.
int AnalyserReadMelody(int option, std::vector<uint8_t>& pitches, std::vector<uint16_t>& durations,
                       int limit = 1 << 20);
int AnalyserSaveProject(const char* path);
int AnalyserLoadProject(const char* path, int offset, int version);
int AnalyserMove(double src_start, double src_end, double dst_pos, int mode);
int AnalyserClear();
int AnalyserAddUndo();
int AnalyserUndo(int direction);
int AnalyserResetUndo();
