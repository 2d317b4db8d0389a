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

#define QUAMBER_VERSION 0x02040000u /* BASS_Mixer_GetVersion */
#define BASS_CTYPE_STREAM_MIXER 0x10800

/* BASS_Mixer_StreamAddChannel and friends, what they do here:
 * - a source must be a decoding channel (BASS_ERROR_DECODE otherwise) and not
 *   the mixer itself; adding a source that is already in this mixer updates
 *   its flags; one that is in another mixer moves here.
 * - changes made from inside the mixer's own render (a sync callback of a
 *   source) act from the next piece of the render: the mixer renders in
 *   pieces that end at the next position sync of each source that is not
 *   resampled, so those syncs act at their exact sample.
 * - sources at another rate (or with a BASS_ATTRIB_FREQ) are resampled by
 *   libsoxr at SOXR_HQ (20-bit, passband to 91% of Nyquist); the ratio is
 *   re-read at each block.
 * - channels are always matrixed: equal counts map one to one, a mono source
 *   feeds every mixer channel, a mono mixer gets the mean of the source's
 *   channels, otherwise channel k goes to k mod the mixer's count (scaled
 *   down when folding).  BASS_MIXER_CHAN_DOWNMIX is accepted and gives the
 *   same.
 * - source volume (BASS_ATTRIB_VOL) and pan (BASS_ATTRIB_PAN, balance for
 *   stereo) apply per piece; a source starts with a 64-frame linear fade-in
 *   unless BASS_MIXER_CHAN_NORAMPIN.
 * - a source that ends stays attached and silent (repositioning it plays it
 *   again); with BASS_MIXER_END the mixer ends once no source is left that
 *   has not ended; with BASS_MIXER_NONSTOP it renders silence when no
 *   source has data; otherwise a read with nothing to mix returns 0 bytes
 *   and the mixer stays playing (it stalls).
 * - BASS_MIXER_CHAN_BUFFER is accepted; every channel's level is kept by the
 *   core (its last 20 ms), so BASS_ChannelGetLevel on a source works with or
 *   without it. */
#define QUAMBER_ENTRY_POINTS(X)                                                                  \
    X(DWORD, BASS_Mixer_GetVersion, (void))                                                      \
    X(HSTREAM, BASS_Mixer_StreamCreate, (DWORD freq, DWORD chans, DWORD flags))                  \
    X(BOOL, BASS_Mixer_StreamAddChannel, (HSTREAM mixer, DWORD channel, DWORD flags))            \
    X(BOOL, BASS_Mixer_StreamAddChannelEx, (HSTREAM mixer, DWORD channel, DWORD flags, QWORD start, QWORD length)) \
    X(BOOL, BASS_Mixer_ChannelRemove, (DWORD channel))                                           \
    X(HSTREAM, BASS_Mixer_ChannelGetMixer, (DWORD channel))                                      \
    X(DWORD, BASS_Mixer_ChannelFlags, (DWORD channel, DWORD flags, DWORD mask))                  \
    X(QWORD, BASS_Mixer_ChannelGetPosition, (DWORD channel, DWORD mode))                         \
    X(BOOL, BASS_Mixer_ChannelSetPosition, (DWORD channel, QWORD pos, DWORD mode))

#ifdef QUAMBER_DYNAMIC
KR_DECLARE_POINTERS(QUAMBER_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(QUAMBER_ENTRY_POINTS)
#endif

#endif
