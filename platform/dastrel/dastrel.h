/* dastrel.h: the simple melody library ("Dastrel.dll"): reads the melody out
 * of a standard MIDI file image, collects notes from raw MIDI input, and
 * writes a melody as a standard MIDI file.  Notes use the layout of
 * nolvari.h (pitch byte, 0 = rest; 16-bit duration in ticks).
 * Define DASTREL_DYNAMIC for function pointers. */
#ifndef DASTREL_H
#define DASTREL_H

#include "kruntime.h"

#define DASTREL_ENTRY_POINTS(X)                                                                  \
    X(int, DS_LoadMelody, (const void* image, int size, int* meter_code, int* tempo))            \
    X(int, DS_GetMelodyNotes, (BYTE * pitches, WORD * durations, int* count))                    \
    X(int, DS_GetMelodyFile, (void* buffer, int* size))                                          \
    X(int, DS_GenerateMidiFile, (const char* path, int flags, int meter_code, int tempo, int ticks_per_quarter, const BYTE* pitches, const WORD* durations, int count)) \
    X(int, DS_NewMidi, (int meter_code, int tempo, int input_channel))                           \
    X(int, DS_DecodeRaw, (int length, const BYTE* buffer, double time))

#ifdef DASTREL_DYNAMIC
KR_DECLARE_POINTERS(DASTREL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(DASTREL_ENTRY_POINTS)
#endif

#endif
