/* quamber.h: the mixer add-on ("quamber.bin").
 *
 * Decoding mixers of any rate and channel count; sources join and leave at
 * the next block, are resampled (libsoxr) and matrixed to the mixer's
 * channels.  Mixers and their sources live in the core's handle space; errors
 * go to the core's BASS_ErrorGetCode().  Define QUAMBER_DYNAMIC for pointers.
 */
#ifndef QUAMBER_H
#define QUAMBER_H

#include "halvor.h"

/* mixer flags (BASS_Mixer_StreamCreate) */
#define BASS_MIXER_END 0x10000       /* the mixer ends when all its sources have ended */
#define BASS_MIXER_NONSTOP 0x20000   /* keep producing silence while there are no sources */
/* source flags (BASS_Mixer_StreamAddChannel) */
#define BASS_MIXER_CHAN_BUFFER 0x2000     /* keep the source's recent data for level/data queries */
#define BASS_MIXER_CHAN_PAUSE 0x20000     /* join paused */
#define BASS_MIXER_CHAN_DOWNMIX 0x400000  /* matrix the source to the mixer's channels */
#define BASS_MIXER_CHAN_NORAMPIN 0x800000 /* no fade-in when the source starts */

#define QUAMBER_ENTRY_POINTS(X)                                                                  \
    X(HSTREAM, BASS_Mixer_StreamCreate, (DWORD freq, DWORD chans, DWORD flags))                  \
    X(BOOL, BASS_Mixer_StreamAddChannel, (HSTREAM mixer, DWORD channel, DWORD flags))            \
    X(BOOL, BASS_Mixer_ChannelRemove, (DWORD channel))                                           \
    X(HSTREAM, BASS_Mixer_ChannelGetMixer, (DWORD channel))

#ifdef QUAMBER_DYNAMIC
KR_DECLARE_POINTERS(QUAMBER_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(QUAMBER_ENTRY_POINTS)
#endif

#endif
