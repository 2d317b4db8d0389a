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
 *   unavailable active port BASS_DEVICE_UNPLUGGED.
 * The virtual endpoints' mix format is KESTRUNE_WASAPI_FORMAT "<rate>x<chans>"
 * (8000..384000 Hz, 1..8 channels; default and fallback "44100x2").  With
 * KESTRUNE_NULL_OUTPUT_WAV set, the virtual output writes what it plays to
 * that file (32-bit float WAV, rewritten at each Init): the device thread's
 * one file I/O, for tests and diagnostics.  KESTRUNE_VIRTUAL_SPEED (0.01..1000,
 * read at Init) runs the virtual endpoints' clock that much faster.
 *
 * Samples are always 32-bit float at the mix format (shared mode; exclusive
 * mode without BASS_WASAPI_AUTOFORMAT may ask for its own rate and channels).
 * Output: the device keeps `buffer` seconds (default 0.1) topped up by the
 * WASAPIPROC and plays one `period` (default 0.01, at least 0.003, at most
 * half the buffer) per period.  Input: one period per WASAPIPROC call; a
 * return of 0 stops the input.  The callback runs under the endpoint's lock
 * (BASS_WASAPI_Lock); the device thread never allocates.
 * Errors: BASS_ERROR_DEVICE (no such endpoint, or unplugged), BASS_ERROR_ALREADY
 * (already open), BASS_ERROR_INIT (none current), BASS_ERROR_DRIVER (the server
 * refused the stream), BASS_ERROR_ILLPARAM, BASS_ERROR_NOPLAY (level of a
 * stopped endpoint), BASS_ERROR_NOTAVAIL (GetData other than
 * BASS_DATA_AVAILABLE: the amount buffered, one period for a running input). */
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

#ifdef DROVENN_DYNAMIC
KR_DECLARE_POINTERS(DROVENN_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(DROVENN_ENTRY_POINTS)
#endif

#endif
