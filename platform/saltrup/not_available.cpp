// Entry points of saltrup that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "saltrup.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" KP_EXPORT HSTREAM WINAPI BASS_FX_TempoCreate(DWORD channel, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_FX_TempoGetSource(HSTREAM channel) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
