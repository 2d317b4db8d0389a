/*
 * Reports the add-on's version, the constant from saltrup.h, to callers.
 */
#include "saltrup.h"

extern "C" KP_EXPORT DWORD WINAPI BASS_FX_GetVersion(void) { return SALTRUP_VERSION; }
