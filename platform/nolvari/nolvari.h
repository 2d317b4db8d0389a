/* nolvari.h: the melody analyser ("Nolvari.dll").
 *
 * One analyser run and one held melody at a time.  A run is: create, then
 * frames (or one NV_MidiAnalysis), then NV_MergeMelody unless cancelled, then
 * destroy.  Frames are 2048 magnitudes of a 4096-point FFT of 44.1 kHz mono
 * (|X[k]| * 2 / 4096, no window, DC removed), frame i starting at
 * 192 * i / frames_per_beat ticks of the run (the grid restarts every beat).
 *
 * Note layout, shared with Dastrel.dll: two parallel arrays, a pitch byte per
 * entry (MIDI key 1..127, 0 = rest) and a 16-bit duration in ticks at 192
 * ticks per quarter note.  Entries follow each other from tick 0 of the song
 * (or of the run); a leading rest places the first note, rests fill the gaps,
 * a gap over 65,535 ticks takes several rests, and there is no trailing rest.
 * A melody in that form (no zero durations, no adjacent rests) round-trips
 * exactly through NV_MidiAnalysis, NV_MergeMelody(0, 0), NV_GetMelodyNotes.
 *
 * Results: NV_OK (0) or one of the NV_ERROR_* codes below.  Calls that
 * return a count or a byte count return -1 on failure.  No call throws.
 * Threads: every call may come from any thread; one mutex orders them, so a
 * host may read the melody while the recognition worker feeds frames.  Calls
 * allocate and are not for real-time threads.
 * Define NOLVARI_DYNAMIC for function pointers.
 */
#ifndef NOLVARI_H
#define NOLVARI_H

#include "kruntime.h"

#define NV_OK 0
#define NV_ERROR_ARGUMENT 1   /* a bad value, null pointer or malformed note array */
#define NV_ERROR_NO_RUN 2     /* the call needs an open run (NV_CreateAnalyser) */
#define NV_ERROR_WRONG_RUN 3  /* frames to a note run, or notes to an audio run */
#define NV_ERROR_SPECTRUM 4   /* the spectrum held NaN, infinity or a negative value: taken as an unvoiced frame */
#define NV_ERROR_FULL 5       /* more than 4,194,304 frames, or a frame index of 2^26 or more */
#define NV_ERROR_NO_STEP 6    /* NV_Undo: nothing to undo or redo */
#define NV_ERROR_MEMORY 7     /* out of memory; nothing was changed */

#define NV_MIN_TEMPO 10
#define NV_MAX_TEMPO 1000

/* Option of NV_GetMelodyNotes: the value 0 gives the notes as held; a value
 * d in 1..255 dividing 768 (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, ...)
 * snaps every note's start and end to the nearest multiple of a 1/d whole
 * note (16 = sixteenths, 48 ticks), dropping notes that vanish.  Any other
 * value makes the call return -1.  The third argument is either a pointer to
 * a 32-bit option or the option itself: an argument below
 * NV_OPTION_PLAIN_LIMIT (null included) is taken as the plain value, since no
 * valid pointer lies in the first page. */
#define NV_OPTION_PLAIN_LIMIT 4096u

/* NV_GetMelodyInfo(what, buffer, size) */
#define NV_INFO_SUMMARY 0      /* fills an NV_MelodyInfo; returns its size, -1 if size is too small */
#define NV_INFO_FRAME_PITCH 1  /* floats, one per frame of the current or last audio run in frame order:
                                  the voiced pitch in MIDI (fractional) or 0; buffer null returns the
                                  count, else fills min(count, size / 4) and returns that number */
#define NV_INFO_VERSION 1

typedef struct NV_MelodyInfo {
    int version;      /* NV_INFO_VERSION */
    int notes;        /* notes of the held melody (rests not counted) */
    int first_bar;    /* as NV_GetMelodyBars */
    int last_bar;
    int meter_code;   /* meter the bars are counted in */
    int run_open;     /* 1 while a run is open */
    int run_frames;   /* frames of the open run */
    int undo_steps;
    int undo_cursor;
} NV_MelodyInfo;

/*
 * NV_CreateAnalyser(tempo 10..1000, meter code (0 4/4, 1 3/4, 2 2/4, other 3
 *   beats), fft_size 4096 with frames_per_beat 1..192 for audio, or 0 (with
 *   any frames_per_beat; 192 by convention) for a note run).  Opens a run; a run
 *   still open is discarded first.  0 = created; non-zero: nothing to destroy.
 * NV_FrameAnalysis(frame index or -1 for the next one, 2048 floats): consumes
 *   one spectrum; frames may come in any order and with gaps (a repeated
 *   index keeps the later spectrum).
 * NV_MidiAnalysis(count 0..200000, pitches, durations): the run's melody from
 *   a note array; NV_ERROR_ARGUMENT for a pitch > 127 or a melody past 2^31 ticks.
 * NV_MergeMelody(start bar, end bar): puts the run's melody at the start bar
 *   and replaces the held melody over [start, end) bars (notes across the
 *   borders are cut there; run notes past the end bar are dropped).  An end at
 *   or before the start means "as far as the run's notes reach"; (0, 0)
 *   replaces the whole melody.  A run that found no note still merges (0):
 *   the range becomes empty and the take's audio is kept.
 * NV_DestroyAnalyser(): ends the run (NV_ERROR_NO_RUN if none is open).
 * NV_GetMelodyBars(first, last): the first bar holding a note and the bar
 *   after the last note, in the meter of the melody; both 0 when empty.
 * NV_GetMelodyNotes(pitches or null, durations or null, option): the count n
 *   of entries; with both arrays non-null writes n entries (the caller asks
 *   for n first).  While a run is open, has material and is not merged, the
 *   run's own notes are returned (ticks from its frame 0; for an export that
 *   passes song frame indices, song ticks); otherwise the held melody.
 * NV_SaveProject(path): creates the file with the analyser's part (format of
 *   its own, version 1, every count checked on load) and returns its bytes.
 * NV_LoadProject(path, offset, engine project version): reads the part at the
 *   offset; returns its byte count, -1 for a missing file or an invalid,
 *   truncated or newer part (the held melody is then unchanged).  The
 *   engine's project version is not needed by the part's own format.
 * NV_MoveMelody(src start, src end (negative = to the melody's end), dst, mode):
 *   in bars, the clip-move modes: 2 paste inserting, 3 delete closing the gap,
 *   4 move leaving a gap, 5 paste overwriting, 6 delete leaving a gap; other
 *   modes change nothing.  Returns 0.
 * NV_ClearMelody(): forgets the held melody.
 * NV_AddUndo(): records one undo step: the melody as it was before its first
 *   change since the last undo mark, and the melody now.  Discards the redo tail.
 * NV_Undo(direction: non-zero undo, 0 redo): 0, or NV_ERROR_NO_STEP at an end.
 * NV_ResetUndo(): empties the history.
 * NV_GetPitchRevise(): returns 0.
 */
#define NOLVARI_ENTRY_POINTS(X)                                                                  \
    X(int, NV_CreateAnalyser, (int tempo, int meter_code, int fft_size, int frames_per_beat))    \
    X(int, NV_FrameAnalysis, (int frame_index, const float* spectrum))                           \
    X(int, NV_MidiAnalysis, (int count, const BYTE* pitches, const WORD* durations))             \
    X(int, NV_MergeMelody, (double start_bar, double end_bar))                                   \
    X(int, NV_DestroyAnalyser, (void))                                                           \
    X(int, NV_GetMelodyBars, (int* first_bar, int* last_bar))                                    \
    X(int, NV_GetMelodyNotes, (BYTE * pitches, WORD * durations, const int* option))             \
    X(int, NV_GetMelodyInfo, (int what, void* buffer, int size))                                 \
    X(int, NV_SaveProject, (const char* path))                                                   \
    X(int, NV_LoadProject, (const char* path, int offset, int version))                          \
    X(int, NV_MoveMelody, (double src_start, double src_end, double dst_pos, int mode))          \
    X(int, NV_ClearMelody, (void))                                                               \
    X(int, NV_AddUndo, (void))                                                                   \
    X(int, NV_Undo, (int direction))                                                             \
    X(int, NV_ResetUndo, (void))                                                                 \
    X(int, NV_GetPitchRevise, (void))

#ifdef NOLVARI_DYNAMIC
KR_DECLARE_POINTERS(NOLVARI_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(NOLVARI_ENTRY_POINTS)
#endif

#endif
