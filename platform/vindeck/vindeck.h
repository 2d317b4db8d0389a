/* vindeck.h: the low-latency multichannel driver add-on ("vindeck.bin"),
 * over JACK, with an always-present virtual driver.  It keeps its own error
 * code (BASS_ASIO_ErrorGetCode, per thread).  Define VINDECK_DYNAMIC for
 * pointers.
 *
 * Drivers, by number (asked again by BASS_ASIO_GetDeviceInfo(0) while none is
 * open): 0 "Virtual multichannel driver" (driver "vindeck:virtual"), 8 inputs
 * and 8 outputs, clock-paced, inputs silent unless fed (below);
 * 1 "JACK Audio Connection Kit" (driver "jack:default") while a JACK server answers (JACK_DEFAULT_SERVER
 * names it; never started by us; never asked with KESTRUNE_SOUND_SERVERS=0), with the server's physical ports as
 * channels (2..32 each) named after them; then the drivers added with
 * BASS_ASIO_AddDevice, in order.
 * Virtual channel names: outputs "Main Out L", "Main Out R", "Line Out 3",
 * "" (output 3 is unnamed), "Line Out 5".."Line Out 8"; inputs "Line In 1",
 * "Line In 2", "Mic 3", "Mic 4", "Line In 5".."Line In 8".
 * Private drivers: BASS_ASIO_AddDevice(class id, file, name) accepts a text
 * file whose first line is "vindeck-driver", then optional "inputs=N",
 * "outputs=N" (1..32, default 8), "float=0" (the float format is refused),
 * "jack=1" (drives the JACK server); it returns the new number, the existing
 * one for the same file, or -1 (BASS_ASIO_ERROR_DRIVER for any other file,
 * BASS_ASIO_ERROR_ILLPARAM for a null argument).
 *
 * The callback runs once per buffer on the driver's thread: inputs, then
 * outputs; one ASIOPROC call per enabled, unpaused channel group (the channel
 * and the channels joined to it, interleaved, in its format); it never
 * allocates.  Buffer: the server's period for JACK; for the virtual driver
 * the Start length, 256 frames when 0, at most 8192, paced by a clock that
 * KESTRUNE_VIRTUAL_SPEED (0.01..1000, read at Start) makes that much faster.  Formats: 16BIT, 32BIT,
 * FLOAT (24BIT is refused with BASS_ASIO_ERROR_FORMAT).  Channel rates must be
 * the driver's (0 = the driver's); the JACK driver's rate is the server's.
 * Channel calls that change the layout (enable, join, format, reset of
 * enable/join/format) need a stopped driver (BASS_ASIO_ERROR_START).
 * Latency: the virtual driver's buffer plus KESTRUNE_VIRTUAL_LATENCY_MS
 * ("OUT" or "OUT,IN" ms, one figure for both; read at Start; outside
 * 0..10000 it counts as 0); JACK's own playback or capture latency of the
 * physical port.
 * Loopback: with KESTRUNE_VIRTUAL_LOOPBACK=1 (read at Start) every input of
 * a virtual driver hears the mean of its playing output channels (enabled or
 * joined) as a cable would, one output and one input latency late on the
 * driver's frame count: buffer k of B frames covers driver frames
 * [kB, (k+1)B) of every channel, output frame o sounds at driver frame
 * o + BASS_ASIO_GetLatency(FALSE), input frame j was taken in at driver
 * frame j - BASS_ASIO_GetLatency(TRUE), so input frame j carries output
 * frame j - (both latencies).  The clock is ideal: buffer k runs when the
 * clock reaches (k+1)B, and a late wake-up shifts no frame.
 * Without the loopback, KESTRUNE_CAPTURE_WAV (read at Start; its channels
 * mixed to one, resampled linearly to the driver's rate, at most 28,800,000
 * frames) feeds every virtual input: input frame j plays the file's frame j,
 * looped; an unreadable file gives silence.
 * BASS_ASIO_GetPosition(input), any driver: driver frames since Start.
 * Inside a callback, TRUE gives one past the last input frame of the buffer
 * being processed (its inputs are handed before its outputs), FALSE the first
 * frame of that buffer's output; elsewhere both give the frames done.  -1
 * with BASS_ASIO_ERROR_INIT (none open) or BASS_ASIO_ERROR_START (stopped).
 * Takes no lock.
 * No driver here has a control panel: BASS_ASIO_ControlPanel fails with
 * BASS_ASIO_ERROR_NOTAVAIL (INIT when none is open).  A JACK server that goes away stops the callbacks; Stop and Free
 * still work and another driver can be opened. */
#ifndef VINDECK_H
#define VINDECK_H

#include "kruntime.h"

#define BASS_ASIO_OK 0
#define BASS_ASIO_ERROR_DRIVER 3
#define BASS_ASIO_ERROR_FORMAT 6
#define BASS_ASIO_ERROR_INIT 8
#define BASS_ASIO_ERROR_START 9
#define BASS_ASIO_ERROR_ALREADY 14
#define BASS_ASIO_ERROR_NOCHAN 18
#define BASS_ASIO_ERROR_ILLPARAM 20
#define BASS_ASIO_ERROR_DEVICE 23
#define BASS_ASIO_ERROR_NOTAVAIL 37
#define BASS_ASIO_ERROR_UNKNOWN -1

#define BASS_ASIO_FORMAT_16BIT 16
#define BASS_ASIO_FORMAT_24BIT 17
#define BASS_ASIO_FORMAT_32BIT 18
#define BASS_ASIO_FORMAT_FLOAT 19

#define BASS_ASIO_RESET_ENABLE 1
#define BASS_ASIO_RESET_JOIN 2
#define BASS_ASIO_RESET_PAUSE 4
#define BASS_ASIO_RESET_FORMAT 8
#define BASS_ASIO_RESET_RATE 16
#define BASS_ASIO_RESET_VOLUME 32

typedef DWORD(WINAPI ASIOPROC)(BOOL input, DWORD channel, void* buffer, DWORD length, void* user);

typedef struct {
    const char* name;
    const char* driver;
} BASS_ASIO_DEVICEINFO;

typedef struct {
    DWORD group;
    DWORD format;
    char name[32];
} BASS_ASIO_CHANNELINFO;

/* A driver class id; on this platform the driver file itself names the driver. */
typedef struct {
    DWORD data1;
    WORD data2, data3;
    BYTE data4[8];
} BASS_ASIO_GUID;

#define VINDECK_ENTRY_POINTS(X)                                                                  \
    X(int, BASS_ASIO_ErrorGetCode, (void))                                                       \
    X(DWORD, BASS_ASIO_AddDevice, (const BASS_ASIO_GUID* clsid, const char* driver, const char* name)) \
    X(BOOL, BASS_ASIO_GetDeviceInfo, (DWORD device, BASS_ASIO_DEVICEINFO * info))                \
    X(BOOL, BASS_ASIO_Init, (int device, DWORD flags))                                           \
    X(BOOL, BASS_ASIO_Free, (void))                                                              \
    X(BOOL, BASS_ASIO_Start, (DWORD buflen, DWORD threads))                                      \
    X(BOOL, BASS_ASIO_Stop, (void))                                                              \
    X(BOOL, BASS_ASIO_SetRate, (double rate))                                                    \
    X(DWORD, BASS_ASIO_GetLatency, (BOOL input))                                                 \
    X(BOOL, BASS_ASIO_ControlPanel, (void))                                                      \
    X(BOOL, BASS_ASIO_ChannelEnable, (BOOL input, DWORD channel, ASIOPROC * proc, void* user))   \
    X(BOOL, BASS_ASIO_ChannelGetInfo, (BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO * info)) \
    X(float, BASS_ASIO_ChannelGetLevel, (BOOL input, DWORD channel))                             \
    X(BOOL, BASS_ASIO_ChannelJoin, (BOOL input, DWORD channel, int channel2))                    \
    X(BOOL, BASS_ASIO_ChannelPause, (BOOL input, DWORD channel))                                 \
    X(BOOL, BASS_ASIO_ChannelReset, (BOOL input, int channel, DWORD flags))                      \
    X(BOOL, BASS_ASIO_ChannelSetFormat, (BOOL input, DWORD channel, DWORD format))               \
    X(BOOL, BASS_ASIO_ChannelSetRate, (BOOL input, DWORD channel, double rate))                  \
    X(BOOL, BASS_ASIO_ChannelSetVolume, (BOOL input, int channel, float volume))

/* Added after the first set: a host binds these when present and keeps
 * working without them. */
#define VINDECK_OPTIONAL_ENTRY_POINTS(X) X(QWORD, BASS_ASIO_GetPosition, (BOOL input))

#ifdef VINDECK_DYNAMIC
KR_DECLARE_POINTERS(VINDECK_ENTRY_POINTS)
KR_DECLARE_POINTERS(VINDECK_OPTIONAL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(VINDECK_ENTRY_POINTS)
KR_DECLARE_FUNCTIONS(VINDECK_OPTIONAL_ENTRY_POINTS)
#endif

#endif
