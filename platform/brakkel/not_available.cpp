// Entry points of brakkel that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "brakkel.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// The error is set before the return, so a caller that gets 0 can ask for the cause at once.
// DWORD{} is a zero of the return type, and neither argument is read, so a null file or info makes
// no difference.
extern "C" KP_EXPORT DWORD WINAPI BK_CheckVSTFile(const char* file, void* info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// Nothing is written to info; after FALSE the caller must not read fields it did not fill itself.
extern "C" KP_EXPORT BOOL WINAPI BK_GetInfo(DWORD handle, BK_PLUGININFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// HSTREAM{} is the zero handle: no stream exists afterwards, so there is nothing to play or free.
extern "C" KP_EXPORT HSTREAM WINAPI BK_ChannelCreate(DWORD freq, DWORD chans, const char* file, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_ChannelFree(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_ProcessEvent(DWORD handle, DWORD chan, DWORD event, DWORD param) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_ProcessEventRaw(DWORD handle, const void* data, DWORD length) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT DWORD WINAPI BK_ChannelSetDSPEx(DWORD channel, const void* plugin, DWORD flags, int priority, DWORD a, DWORD b, DWORD option) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_ChannelRemoveDSP(DWORD channel, DWORD dsp) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_SetBypass(DWORD handle, BOOL bypass) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// Zero is also a believable count. A loop over the parameters simply runs no pass, and only the
// error code tells this from a plug-in without parameters.
extern "C" KP_EXPORT int WINAPI BK_GetParamCount(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return int{}; }
// The same holds for 0.0, which could pass for a real setting; check the error code before using
// the value.
extern "C" KP_EXPORT float WINAPI BK_GetParam(DWORD handle, int index) { halvor_set_error(BASS_ERROR_NOTAVAIL); return float{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_SetParam(DWORD handle, int index, float value) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT DWORD WINAPI BK_HandlePreset(DWORD handle, const char* file, int mode) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// proc and user are not kept, so the callback is not called later and user may be freed straight
// away.
extern "C" KP_EXPORT BOOL WINAPI BK_SetCallback(DWORD handle, BKEDITORPROC * proc, void* user, DWORD mode) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT DWORD WINAPI BK_EmbedEditor(DWORD handle, HWND parent) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT DWORD WINAPI BK_GetMidiPrograms(DWORD handle, DWORD a, DWORD b) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_Resume(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT int WINAPI BK_GetProgramCount(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return int{}; }
// The buffer stays as it was, without even a terminator, so name is no valid string unless the
// caller cleared it first.
extern "C" KP_EXPORT BOOL WINAPI BK_GetProgramName(DWORD handle, int program, char* name, int size) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// A result of 0 would also read as the first program.
extern "C" KP_EXPORT int WINAPI BK_GetProgram(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return int{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_SetProgram(DWORD handle, int program) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BK_SetScope(DWORD handle, DWORD scope) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
