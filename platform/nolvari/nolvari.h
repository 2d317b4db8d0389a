/* nolvari.h: the melody analyser ("Nolvari.dll").
 *
 * One analyser and one recognised melody at a time.  A run is: create, then
 * frames (or one NV_MidiAnalysis), then NV_MergeMelody unless cancelled, then
 * destroy.  Frames are 2048 magnitudes of a 4096-point FFT of 44.1 kHz mono,
 * on a grid of frames per beat.  The melody is held on the song grid of 192
 * ticks per quarter note as a sequence of notes: a pitch byte per note (MIDI
 * key, 0 = rest) and a 16-bit duration in ticks.
 * Define NOLVARI_DYNAMIC for function pointers.
 */
#ifndef NOLVARI_H
#define NOLVARI_H

#include "kruntime.h"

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
