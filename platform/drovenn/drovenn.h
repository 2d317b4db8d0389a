/* drovenn.h: the shared/exclusive endpoint add-on ("drovenn.bin"): output and
 * input endpoints driven by a callback on the device's own thread.  Errors go
 * to the core's BASS_ErrorGetCode().  Define DROVENN_DYNAMIC for pointers.
 *
 * Endpoints, by index (the list is asked again by BASS_WASAPI_GetDeviceInfo(0)
 * and by Init while no endpoint is open):
 *   0  "Virtual output": a null sink paced by the clock (default output
 *      unless a sound server names its own default);
 *   1  "Virtual input": fed from the WAV file KESTRUNE_CAPTURE_WAV (looping,
 *      any rate and 1..8 channels, at most 600 s read), silence when unset;
 *   2  "Virtual output (loopback)": hears what endpoint 0 plays;
 *   3  "Virtual headphones", only when KESTRUNE_WASAPI_UNPLUGGED is set (not
 *      "0"): an enabled output whose jack is unplugged; it does not open;
 *   then every sink and source of the PulseAudio (or PipeWire-Pulse) server
 *   that answers at the default address or PULSE_SERVER within 1.5 s (never
 *   started by us); a sink's monitor source carries BASS_DEVICE_LOOPBACK, an
 *   unavailable active port BASS_DEVICE_UNPLUGGED.  With KESTRUNE_SOUND_SERVERS=0
 *   (read at every scan) no server is asked.
 * The virtual endpoints' mix format is KESTRUNE_WASAPI_FORMAT "<rate>x<chans>"
 * (8000..384000 Hz, 1..8 channels; default and fallback "44100x2").  With
 * KESTRUNE_NULL_OUTPUT_WAV set, the virtual output writes what it plays to
 * that file (32-bit float WAV, rewritten at each Init): the device thread's
 * one file I/O, for tests and diagnostics.  KESTRUNE_VIRTUAL_SPEED (0.01..1000,
 * read at Init) runs the virtual endpoints' clock that much faster.
 *
 * The virtual output and input run on ideal clocks from BASS_WASAPI_Start:
 * the output's frame f plays at start + f/(rate*speed), the input's frame j
 * is captured at start + j/(rate*speed), and the device threads wake on that
 * schedule (a thread more than 1 s late restarts it at the present; the
 * periods missed are silence or lost).  KESTRUNE_VIRTUAL_LATENCY_MS ("OUT" or
 * "OUT,IN" milliseconds of device time, each in (0, 10000), read at Init)
 * adds that latency to what the virtual output and input report as
 * buffered.  With KESTRUNE_VIRTUAL_LOOPBACK=1 (read at Init) the virtual
 * input (endpoint 1, in place of its capture file) hears what the virtual
 * output plays, one output plus one input latency late, the channels
 * averaged into every input channel: each input frame holds the output frame
 * that was playing that long before the frame's instant.  A delay and buffer
 * beyond 2^20 output frames (about 23 s at 44,100 Hz) hear silence.
 *
 * Samples are always 32-bit float at the mix format (shared mode; exclusive
 * mode without BASS_WASAPI_AUTOFORMAT may ask for its own rate and channels).
 * Output: the device keeps `buffer` seconds (default 0.1, the period being
 * played included) topped up by the WASAPIPROC and plays one `period` (default 0.01, at least 0.003, at most
 * half the buffer) per period.  Input: one period per WASAPIPROC call; a
 * return of 0 stops the input.  The callback runs under the endpoint's lock
 * (BASS_WASAPI_Lock); the device thread never allocates.
 *
 * BASS_WASAPI_GetData(NULL, BASS_DATA_AVAILABLE), in bytes: a virtual output
 * the frames it was given beyond the one its clock plays now (at most
 * `buffer` seconds) plus its configured latency; a virtual input its
 * configured latency (its position already counts what it has not handed
 * over); a sound server's endpoint the latency the server reports.
 * Errors: BASS_ERROR_DEVICE (no such endpoint, or unplugged), BASS_ERROR_ALREADY
 * (already open), BASS_ERROR_INIT (none current), BASS_ERROR_DRIVER (the server
 * refused the stream), BASS_ERROR_ILLPARAM, BASS_ERROR_NOPLAY (level or
 * position of a stopped endpoint), BASS_ERROR_NOTAVAIL (GetData other than
 * BASS_DATA_AVAILABLE).
 *
 * BASS_WASAPI_GetPosition(): frames the current endpoint's clock has played
 * (output) or taken in (input) since BASS_WASAPI_Start, counting those its
 * thread has not handed over yet; -1 when it is not running.  A sound
 * server's input counts the frames handed over, its output those written
 * less what the server still holds.  No lock: a device thread may ask. */
#ifndef DROVENN_H
#define DROVENN_H

#include "halvor.h"

#define BASS_WASAPI_EXCLUSIVE 1
#define BASS_WASAPI_AUTOFORMAT 2
#define BASS_WASAPI_BUFFER 4

/* device flags */
#define BASS_DEVICE_UNPLUGGED 32
#define BASS_WASAPI_DEVICE_ENABLED 1
#define BASS_WASAPI_DEVICE_DEFAULT 2
#define BASS_WASAPI_DEVICE_INIT 4
#define BASS_WASAPI_DEVICE_LOOPBACK 8
#define BASS_WASAPI_DEVICE_INPUT 16
#define BASS_WASAPI_DEVICE_UNPLUGGED 32

#define BASS_WASAPI_VOL_CURVE 0
#define BASS_WASAPI_VOL_SESSION 8

typedef DWORD(WINAPI WASAPIPROC)(void* buffer, DWORD length, void* user);

typedef struct {
    const char* name;
    const char* id;
    DWORD type;
    DWORD flags;
    float minperiod;
    float defperiod;
    DWORD mixfreq;
    DWORD mixchans;
} BASS_WASAPI_DEVICEINFO;

typedef struct {
    DWORD initflags;
    DWORD freq;
    DWORD chans;
    DWORD format;
    DWORD buflen;
    float volmax;
    float volmin;
    float volstep;
} BASS_WASAPI_INFO;

#define DROVENN_ENTRY_POINTS(X)                                                                  \
    X(BOOL, BASS_WASAPI_Init, (int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC * proc, void* user)) \
    X(BOOL, BASS_WASAPI_Free, (void))                                                            \
    X(BOOL, BASS_WASAPI_SetDevice, (DWORD device))                                               \
    X(DWORD, BASS_WASAPI_GetDevice, (void))                                                      \
    X(BOOL, BASS_WASAPI_GetDeviceInfo, (DWORD device, BASS_WASAPI_DEVICEINFO * info))            \
    X(BOOL, BASS_WASAPI_GetInfo, (BASS_WASAPI_INFO * info))                                      \
    X(DWORD, BASS_WASAPI_GetData, (void* buffer, DWORD length))                                  \
    X(DWORD, BASS_WASAPI_GetLevel, (void))                                                       \
    X(BOOL, BASS_WASAPI_Lock, (BOOL lock))                                                       \
    X(BOOL, BASS_WASAPI_SetVolume, (DWORD mode, float volume))                                   \
    X(BOOL, BASS_WASAPI_Start, (void))                                                           \
    X(BOOL, BASS_WASAPI_Stop, (BOOL reset))

/* Added after the first set: a host binds these when present and keeps
 * working without them. */
#define DROVENN_OPTIONAL_ENTRY_POINTS(X) X(QWORD, BASS_WASAPI_GetPosition, (void))

#ifdef DROVENN_DYNAMIC
KR_DECLARE_POINTERS(DROVENN_ENTRY_POINTS)
KR_DECLARE_POINTERS(DROVENN_OPTIONAL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(DROVENN_ENTRY_POINTS)
KR_DECLARE_FUNCTIONS(DROVENN_OPTIONAL_ENTRY_POINTS)
#endif

#endif
