// Entry points of vindeck that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "vindeck.h"
// Stubs that ignore their arguments, touch no driver state, record one error code through
// VindeckSetError and return a value-initialised result (FALSE, 0 or 0.0f), so the code is what
// tells a caller why the call failed. An entry point that gains a real definition in the same
// binary must lose its stub here, since two extern "C" definitions of one name clash at link time.
int VindeckSetError(int code);

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" KP_EXPORT DWORD WINAPI BASS_ASIO_AddDevice(const BASS_ASIO_GUID* clsid, const char* driver, const char* name) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return DWORD{}; }
// Returns before touching `info`, so the caller's struct keeps whatever it held and must not be
// read after FALSE.
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO * info) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Init(int device, DWORD flags) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Free(void) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
// Never reaches DriverClockStart, so this call neither zeroes the frame counters nor sets the
// clock running.
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Start(DWORD buflen, DWORD threads) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Stop(void) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_SetRate(double rate) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
// A latency of 0 frames here is the failure result, not a measurement; the error code tells them
// apart.
extern "C" KP_EXPORT DWORD WINAPI BASS_ASIO_GetLatency(BOOL input) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ControlPanel(void) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
// `proc` and `user` are neither stored nor called.
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC * proc, void* user) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO * info) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
// 0.0f is also what a silent channel would measure, so the level alone doesn't show the failure.
extern "C" KP_EXPORT float WINAPI BASS_ASIO_ChannelGetLevel(BOOL input, DWORD channel) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return float{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelPause(BOOL input, DWORD channel) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelReset(BOOL input, int channel, DWORD flags) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetRate(BOOL input, DWORD channel, double rate) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
// `volume` is dropped without a range check, so every value gets the same error.
extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetVolume(BOOL input, int channel, float volume) { VindeckSetError(BASS_ASIO_ERROR_NOTAVAIL); return BOOL{}; }
