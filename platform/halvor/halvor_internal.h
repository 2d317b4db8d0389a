/* halvor_internal.h: what the core exports to its own add-ons (tessil.bin,
 * quamber.bin, drovenn.bin, saltrup.bin, Brakkel.dll) and to nobody else.
 *
 * Add-on channels are core streams: the add-on creates a stream with a table
 * of operations and its own state; the core gives it a handle in the one
 * handle space, and every BASS_Channel* call works on it (data, positions,
 * lengths, attributes, syncs, effects, mixers).  The core calls the
 * operations; the add-on fires its own kinds of syncs through
 * halvor_fire_syncs while it renders.
 */
#ifndef HALVOR_INTERNAL_H
#define HALVOR_INTERNAL_H

#include "halvor.h"

/* Sets the calling thread's error code, returned by BASS_ErrorGetCode(). */
KP_API void WINAPI halvor_set_error(int code);

typedef struct HalvorStreamOps {
    /* Renders up to `frames` frames of interleaved float samples at the
     * stream's own rate and channel count.  Returns the frames written; fewer
     * than asked means the stream has ended.  Runs on whichever thread pulls
     * the stream (a mixing thread, a device thread, or the host's thread for
     * a decoding call); the core never runs two reads of one stream at once.
     * The add-on may call halvor_fire_syncs from inside read, at the point of
     * the render where the sync's event happens; a sync callback may call any
     * BASS_* function on this stream (events, positions, free) and the add-on
     * must cope (the core defers a free requested from inside read until read
     * returns). */
    DWORD (*read)(void* state, float* out, DWORD frames);
    /* Positions.  mode BASS_POS_BYTE: `pos` counts frames (the core converts
     * bytes to frames).  Other modes (BASS_POS_MIDI_TICK, ...) pass through.
     * NULL = only BASS_POS_BYTE is supported, by counting frames read. */
    BOOL (*set_position)(void* state, QWORD pos, DWORD mode);
    /* Same units as set_position; (QWORD)-1 with an error set for a mode the
     * add-on does not know.  NULL = the core's own count of frames read. */
    QWORD (*get_position)(void* state, DWORD mode);
    /* Length in the mode's units (frames for BASS_POS_BYTE); (QWORD)-1 when
     * unknown.  NULL = unknown length. */
    QWORD (*get_length)(void* state, DWORD mode);
    /* Releases the state; called once, when no read is running. */
    void (*free)(void* state);
} HalvorStreamOps;

/* Creates a stream over add-on operations.  flags: BASS_SAMPLE_FLOAT (what
 * BASS_ChannelGetData delivers: float, else 16-bit), BASS_STREAM_DECODE,
 * BASS_SAMPLE_LOOP, ...  Returns 0 (and sets the error) on failure, in which
 * case `free` has already been called on `state`. */
KP_API HSTREAM WINAPI halvor_stream_create(DWORD freq, DWORD chans, DWORD flags, const HalvorStreamOps* ops,
                                           void* state);

/* The add-on state of a live stream made with exactly these ops; NULL and the
 * handle error otherwise (a stale, freed or foreign handle). */
KP_API void* WINAPI halvor_stream_state(DWORD handle, const HalvorStreamOps* ops);

/* Calls every sync set on `handle` with this type whose parameter matches
 * `param` (BASS_SYNC_MIDI_EVENT: the event type; BASS_SYNC_MIDI_TICK: the
 * tick, fired when param >= the sync's tick and not fired before), passing
 * `data` to its callback; one-time syncs are removed.  Mix-time syncs run at
 * once on the calling thread; others are queued to run after the render.
 * Returns the number of callbacks made or queued. */
KP_API DWORD WINAPI halvor_fire_syncs(DWORD handle, DWORD type, QWORD param, DWORD data);

/* Cheap test, for the render loop: does `handle` have a sync of this type? */
KP_API BOOL WINAPI halvor_has_syncs(DWORD handle, DWORD type);

/* Reads a channel's next frames as interleaved float at its own rate and
 * channel count, after its effects and DSPs, before its volume and pan (for
 * mixers and tempo streams that pull sources).  Returns the frames read, or
 * (DWORD)-1 with the error set. */
KP_API DWORD WINAPI halvor_channel_read_float(DWORD handle, float* out, DWORD frames);

#endif
