/* saltrup.h: the tempo-effect add-on ("saltrup.bin"): tempo and pitch changes
 * of a decoding stream through SoundTouch.  Define SALTRUP_DYNAMIC for pointers. */
#ifndef SALTRUP_H
#define SALTRUP_H

#include "halvor.h"

#define SALTRUP_VERSION 0x02040000u
#define BASS_FX_FREESOURCE 0x10000 /* free the source when the tempo stream is freed */

/* effect types of this add-on for BASS_ChannelSetFX */
#define BASS_FX_BFX_ROTATE 0x10000
#define BASS_FX_BFX_AUTOWAH 0x10009
#define BASS_FX_BFX_PHASER 0x1000B
#define BASS_FX_BFX_COMPRESSOR2 0x10011

#define SALTRUP_ENTRY_POINTS(X)                                                                  \
    X(DWORD, BASS_FX_GetVersion, (void))                                                         \
    X(HSTREAM, BASS_FX_TempoCreate, (DWORD channel, DWORD flags))                                \
    X(DWORD, BASS_FX_TempoGetSource, (HSTREAM channel))

#ifdef SALTRUP_DYNAMIC
KR_DECLARE_POINTERS(SALTRUP_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(SALTRUP_ENTRY_POINTS)
#endif

#endif
