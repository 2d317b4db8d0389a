// Entry points of nolvari that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "nolvari.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Every function here returns the constant -1 without reading its arguments or keeping state, so
// calls may come in any order, and the parameter lists matter only to the calling convention:
// under 32-bit WINAPI the callee pops its arguments, so a changed list would unbalance a caller's
// stack.
extern "C" KP_EXPORT int WINAPI NV_CreateAnalyser(int tempo, int meter_code, int fft_size, int frames_per_beat) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_FrameAnalysis(int frame_index, const float* spectrum) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_MidiAnalysis(int count, const BYTE* pitches, const WORD* durations) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_MergeMelody(double start_bar, double end_bar) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_DestroyAnalyser(void) { return -1; }
// Neither output is written, so after the -1 both variables still hold whatever the caller put
// there.
extern "C" KP_EXPORT int WINAPI NV_GetMelodyBars(int* first_bar, int* last_bar) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_GetMelodyNotes(BYTE * pitches, WORD * durations, const int* option) { return -1; }
// The result is -1 for any size, even 0, and the buffer stays untouched.
extern "C" KP_EXPORT int WINAPI NV_GetMelodyInfo(int what, void* buffer, int size) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_SaveProject(const char* path) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_LoadProject(const char* path, int offset, int version) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_MoveMelody(double src_start, double src_end, double dst_pos, int mode) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_ClearMelody(void) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_AddUndo(void) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_Undo(int direction) { return -1; }
extern "C" KP_EXPORT int WINAPI NV_ResetUndo(void) { return -1; }
// With no argument to reject, the -1 is still the failure result, not a setting.
extern "C" KP_EXPORT int WINAPI NV_GetPitchRevise(void) { return -1; }
