// Entry points of dastrel that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "dastrel.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" KP_EXPORT int WINAPI DS_LoadMelody(const void* image, int size, int* meter_code, int* tempo) { return -1; }
extern "C" KP_EXPORT int WINAPI DS_GetMelodyNotes(BYTE * pitches, WORD * durations, int* count) { return -1; }
extern "C" KP_EXPORT int WINAPI DS_GetMelodyFile(void* buffer, int* size) { return -1; }
extern "C" KP_EXPORT int WINAPI DS_GenerateMidiFile(const char* path, int flags, int meter_code, int tempo, int ticks_per_quarter, const BYTE* pitches, const WORD* durations, int count) { return -1; }
extern "C" KP_EXPORT int WINAPI DS_NewMidi(int meter_code, int tempo, int input_channel) { return -1; }
extern "C" KP_EXPORT int WINAPI DS_DecodeRaw(int length, const BYTE* buffer, double time) { return -1; }
