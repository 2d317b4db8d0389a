/* halvor_internal.h: what the core exports to its own add-ons (tessil.bin,
 * quamber.bin, drovenn.bin, saltrup.bin, Brakkel.dll) and to nobody else.
 * Add-ons report their errors through the core's per-thread error code. */
#ifndef HALVOR_INTERNAL_H
#define HALVOR_INTERNAL_H

#include "halvor.h"

/* Sets the calling thread's error code, returned by BASS_ErrorGetCode(). */
KP_API void WINAPI halvor_set_error(int code);

#endif
