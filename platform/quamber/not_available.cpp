// Entry points of quamber that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "quamber.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" KP_EXPORT HSTREAM WINAPI BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_StreamAddChannel(HSTREAM mixer, DWORD channel, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_ChannelRemove(DWORD channel) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT HSTREAM WINAPI BASS_Mixer_ChannelGetMixer(DWORD channel) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
