// Entry points of drovenn that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "drovenn.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// The arguments are never read, so null pointers and any index give the same outcome: the error
// code is set, then BOOL{} yields zero, which is FALSE.
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC * proc, void* user) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Free(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_SetDevice(DWORD device) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// Zero is also the index of a real endpoint (kVirtualOutputIndex), so only the error code tells a
// caller that the call failed.
extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetDevice(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// info is left unwritten; a host that lists devices from 0 until the first failure finds none.
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_GetInfo(BASS_WASAPI_INFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// Returns 0 rather than the -1 that BASS_ChannelGetData gives for a bad handle, and leaves buffer
// untouched.
extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetData(void* buffer, DWORD length) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetLevel(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Lock(BOOL lock) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_SetVolume(DWORD mode, float volume) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Start(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Stop(BOOL reset) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
