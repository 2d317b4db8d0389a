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
     * NULL = only BASS_POS_BYTE is supported, by counting frames read.
     * The add-on refuses a target past its end itself (FALSE with
     * BASS_ERROR_POSITION, the stream left as it was), by the length the
     * stream has once positioned there: a seek may change the length (a MIDI
     * stream with an imposed tempo restarts a uniform time line, a tempo
     * stream counts the rest at its current tempo), so the core does not
     * check a byte seek of an add-on against the length before it. */
    BOOL (*set_position)(void* state, QWORD pos, DWORD mode);
    /* Same units as set_position; (QWORD)-1 with an error set for a mode the
     * add-on does not know.  NULL = the core's own count of frames read. */
    QWORD (*get_position)(void* state, DWORD mode);
    /* Length in the mode's units (frames for BASS_POS_BYTE); (QWORD)-1 when
     * unknown.  NULL = unknown length. */
    QWORD (*get_length)(void* state, DWORD mode);
    /* Releases the state; called once, when no read is running. */
    void (*free)(void* state);
    /* Optional (NULL = attributes are only stored): told of every
     * BASS_ChannelSetAttribute on the stream after the core stored it, for
     * the add-on's own attributes (tempo, pitch, ...).  FALSE with an error
     * set refuses the value. */
    BOOL (*set_attribute)(void* state, DWORD attrib, float value);
} HalvorStreamOps;

/* Called from inside an add-on's read that gives fewer frames than asked
 * because it has nothing yet (a mixer without sources, a stream fed from
 * outside): the stream stalls instead of ending, and later reads may give
 * more. */
KP_API void WINAPI halvor_stream_stalled(DWORD handle);

/* Creates a stream over add-on operations.  flags: BASS_SAMPLE_FLOAT (what
 * BASS_ChannelGetData delivers: float, else 16-bit), BASS_STREAM_DECODE,
 * BASS_SAMPLE_LOOP, ...  Returns 0 (and sets the error) on failure, in which
 * case `free` has already been called on `state`. */
KP_API HSTREAM WINAPI halvor_stream_create(DWORD freq, DWORD chans, DWORD flags, const HalvorStreamOps* ops,
                                           void* state);

/* Sets the channel type that BASS_ChannelGetInfo reports for an add-on
 * stream (ctype; 0x10800 mixer, 0x10D00 MIDI, ...). */
KP_API BOOL WINAPI halvor_stream_set_type(DWORD handle, DWORD ctype);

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

/* ---- for add-ons that pull other channels (mixers, tempo streams) ----
 * They run under the core lock: every core entry point takes it, and a render
 * holds it for the whole block, so a puller's state that only changes inside
 * core calls or between halvor_lock(TRUE) / halvor_lock(FALSE) is never seen
 * half-changed.  The lock is recursive: callbacks on the rendering thread may
 * call anything. */

/* Takes (TRUE) or releases (FALSE) the core lock; calls nest. */
KP_API void WINAPI halvor_lock(BOOL lock);

/* Marks the calling thread as a real-time one (a device library's callback
 * thread), or unmarks it.  On such a thread BASS_ChannelGetData,
 * BASS_ChannelGetPosition and BASS_StreamPutData never wait for the core
 * lock: when another thread holds it they return at once with
 * BASS_ERROR_BUSY (0 bytes, -1 and -1), and the caller tries again at its
 * next callback.  Call it at the thread's start, outside its callbacks. */
KP_API void WINAPI halvor_realtime_thread(BOOL on);

/* TRUE when the calling real-time thread's last call found the core lock
 * taken (it was answered busy), and clears that.  A device thread retries
 * such a refusal soon: hosts stand back for a thread that keeps being
 * refused, but only for a short while. */
KP_API BOOL WINAPI halvor_realtime_refused(void);

/* An output outside the run-time (an endpoint of the endpoint library, an
 * output of the multichannel driver add-on) played `frames` of silence
 * because its buffer ran dry: they join
 * HALVOR_CONFIG_UNDERRUN_FRAMES.  Lock-free: for its device thread. */
KP_API void WINAPI halvor_count_underrun(DWORD frames);
/* An input outside the run-time lost `frames` it captured (its thread was
 * stalled past what its device keeps): they join
 * HALVOR_CONFIG_CAPTURE_LOST_FRAMES.  Lock-free: for its device thread. */
KP_API void WINAPI halvor_count_capture_loss(DWORD frames);

/* Told when a pulled channel is freed (the handle is already dead: drop it)
 * or moved by BASS_ChannelSetPosition (flush what was buffered of it).  Run
 * under the core lock, possibly from inside the owner's own render. */
typedef struct HalvorOwnerHooks {
    void (*released)(void* owner, DWORD channel);
    void (*repositioned)(void* owner, DWORD channel);
} HalvorOwnerHooks;

/* Marks `channel` as pulled by `owner`; hooks NULL clears the mark.  A
 * channel has one owner at a time: BASS_ERROR_ALREADY when another holds it. */
KP_API BOOL WINAPI halvor_channel_set_owner(DWORD channel, const HalvorOwnerHooks* hooks, void* owner);

/* The owner set with exactly these hooks, NULL otherwise (error set). */
KP_API void* WINAPI halvor_channel_owner(DWORD channel, const HalvorOwnerHooks* hooks);

/* Runs the position syncs due at the channel's current position (so that a
 * puller can let their changes act before it renders the next piece) and
 * returns the frames until the next position sync, (DWORD)-1 when there is
 * none or the handle is dead. */
KP_API DWORD WINAPI halvor_channel_sync_point(DWORD channel);

/* The channel's position in frames as its producer counts it (also in the
 * middle of a read: an add-on with its own positions reports how far its
 * render has got); (QWORD)-1 for a dead handle. */
KP_API QWORD WINAPI halvor_channel_frame_position(DWORD channel);

/* TRUE when the channel has ended (its producer has no more data and it does
 * not loop); FALSE while it plays or merely stalls, and for a dead handle. */
KP_API BOOL WINAPI halvor_channel_ended(DWORD channel);

/* The effects set on a channel in the order they process (highest priority
 * first, equal priorities in the order they were set).  Returns the count,
 * writing at most `max` handles. */
KP_API DWORD WINAPI halvor_channel_fx_list(DWORD channel, HFX* out, DWORD max);

/* ---- effect kinds ----
 * What BASS_ChannelSetFX creates.  The core has the DX8 kinds; an add-on
 * registers its own types once when it is loaded.  create runs on the thread
 * that calls BASS_ChannelSetFX and allocates everything the effect will ever
 * need at the channel's rate and channel count (delay lines at their longest
 * setting), then takes the defaults.  set (a record already checked by valid)
 * and process (each block, interleaved float, in place) run under the core
 * lock and never allocate, so a render sees a record either wholly before or
 * wholly after a BASS_FXSetParameters. */
typedef struct HalvorFxKind {
    DWORD type;
    DWORD params_size;     /* at most 64 */
    const void* defaults;  /* the record a new effect starts with */
    BOOL (*valid)(const void* params);
    void* (*create)(DWORD freq, DWORD chans);  /* NULL: out of memory */
    void (*set)(void* state, const void* params);
    void (*process)(void* state, float* data, DWORD frames);
    void (*destroy)(void* state);
} HalvorFxKind;

/* Adds a kind (the record must outlive the core); FALSE when its type is
 * already known or the table is full. */
KP_API BOOL WINAPI halvor_register_fx_kind(const HalvorFxKind* kind);

#endif
