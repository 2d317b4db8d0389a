/* halvor.h: the core audio run-time ("halvor.bin").
 *
 * Handles, devices, streams from files, memory, callbacks and pushes,
 * recording, syncs, channel data, levels, attributes, FFT data, effect
 * chains and the plug-in loader.  Every handle is 32 bits, 0 = none; one
 * handle space serves every kind of channel of every add-on.  A failing call
 * returns 0 (or -1 where a count is returned) and sets the calling thread's
 * error code for BASS_ErrorGetCode().
 *
 * Define HALVOR_DYNAMIC before including to get function pointers instead of
 * prototypes (the engine binds them by name).
 *
 * What each call does here, and every value chosen where callers leave one
 * open, is in halvor.md beside this header.  In short:
 * - devices: output 0 = no sound (decoding channels only), 1 = the virtual
 *   null output (the default; clock-paced, KESTRUNE_NULL_OUTPUT_WAV writes
 *   what it plays, KESTRUNE_VIRTUAL_SPEED runs its clock faster); recording
 *   0 = the virtual capture (KESTRUNE_CAPTURE_WAV, looped) with the inputs
 *   "Microphone" and "Line In".  BASS_SetDevice and the recording device act
 *   for the calling thread.
 * - threads: every entry point may be called from any thread; one recursive
 *   core lock guards all state, renders hold it for one block, and sync
 *   callbacks run under it, so a callback may call anything (add or remove
 *   mixer sources, set positions and syncs, free streams, its own included)
 *   without deadlock.  RECORDPROCs run on the recording thread without it.
 * - BASS_ChannelGetData: decoding channels only (and BASS_DATA_AVAILABLE on
 *   any); returns the bytes written, (DWORD)-1 with BASS_ERROR_ENDED once a
 *   channel has ended and nothing is left.  A stalled channel returns 0.
 * - BASS_ChannelIsActive: a decoding channel is PLAYING until it has ended
 *   (then STOPPED); a playing channel is PLAYING, STALLED (2: playing with no
 *   data to play), PAUSED (3) or STOPPED.
 * - BASS_SYNC_POS | BASS_SYNC_ONETIME (0x80000000) is a position sync that is
 *   removed after its one call (BASS_SYNC_POS is 0).  Syncs of decoding
 *   channels always run at mix time; others without BASS_SYNC_MIXTIME run
 *   on the device thread after its block.
 */
#ifndef HALVOR_H
#define HALVOR_H

#include "kruntime.h"

typedef DWORD HSTREAM;
typedef DWORD HRECORD;
typedef DWORD HSYNC;
typedef DWORD HDSP;
typedef DWORD HFX;
typedef DWORD HPLUGIN;

#define BASSVERSION 0x204
#define HALVOR_VERSION 0x02040000u /* 2.4.0.0, returned by BASS_GetVersion */

/* ---- error codes ---- */
#define BASS_OK 0
#define BASS_ERROR_MEM 1
#define BASS_ERROR_FILEOPEN 2
#define BASS_ERROR_DRIVER 3
#define BASS_ERROR_HANDLE 5
#define BASS_ERROR_FORMAT 6
#define BASS_ERROR_POSITION 7
#define BASS_ERROR_INIT 8
#define BASS_ERROR_START 9
#define BASS_ERROR_ALREADY 14
#define BASS_ERROR_NOTAUDIO 17
#define BASS_ERROR_NOCHAN 18
#define BASS_ERROR_ILLTYPE 19
#define BASS_ERROR_ILLPARAM 20
#define BASS_ERROR_DEVICE 23
#define BASS_ERROR_NOPLAY 24
#define BASS_ERROR_FREQ 25
#define BASS_ERROR_NOTFILE 27
#define BASS_ERROR_NOHW 29
#define BASS_ERROR_EMPTY 31
#define BASS_ERROR_CREATE 33
#define BASS_ERROR_NOFX 34
#define BASS_ERROR_NOTAVAIL 37
#define BASS_ERROR_DECODE 38
#define BASS_ERROR_FILEFORM 41
#define BASS_ERROR_CODEC 44
#define BASS_ERROR_ENDED 45
#define BASS_ERROR_BUSY 46
#define BASS_ERROR_UNKNOWN -1

/* ---- configuration options (BASS_SetConfig / BASS_GetConfig) ---- */
#define BASS_CONFIG_BUFFER 0         /* playback buffer length, ms */
#define BASS_CONFIG_UPDATEPERIOD 1   /* update period of playing streams, ms */
#define BASS_CONFIG_UPDATETHREADS 24 /* 0 = no update thread (the output is pulled by hand) */
#define BASS_CONFIG_FLOATDSP 6
#define BASS_CONFIG_FLOAT 1024       /* read-only: 1 when float samples are supported */
#define BASS_CONFIG_DEV_DEFAULT 36   /* follow the system's default device */
#define BASS_CONFIG_IOS_SPEAKER 39   /* kept for the speaker flag; stored only */
/* Read-only, our own: frames the null output (device 1) has played as silence
 * since the run-time loaded because the mix was not ready in time (its update
 * thread woke too late), and those the endpoints of the endpoint library
 * and the outputs of the multichannel driver add-on played as silence when
 * their source came short (halvor_count_underrun).  It
 * only grows (modulo 2^32): the difference of two reads is what was dropped
 * between them. */
#define HALVOR_CONFIG_UNDERRUN_FRAMES 0x10100
/* Read-only, our own: frames an input outside the run-time (an endpoint of
 * the endpoint library) lost since the run-time loaded because its device
 * thread woke too late to hand them over (halvor_count_capture_loss).  Each
 * input counts at its own rate.  It only grows (modulo 2^32), as the
 * underrun count does. */
#define HALVOR_CONFIG_CAPTURE_LOST_FRAMES 0x10101

/* ---- device flags (BASS_Init, BASS_DEVICEINFO.flags) ---- */
#define BASS_DEVICE_8BITS 1
#define BASS_DEVICE_MONO 2
#define BASS_DEVICE_LATENCY 0x100
#define BASS_DEVICE_ENABLED 1
#define BASS_DEVICE_DEFAULT 2
#define BASS_DEVICE_INIT 4
#define BASS_DEVICE_LOOPBACK 8
#define BASS_DEVICE_INPUT 16

/* ---- sample and stream flags ---- */
#define BASS_SAMPLE_8BITS 1
#define BASS_SAMPLE_MONO 2
#define BASS_SAMPLE_LOOP 4
#define BASS_SAMPLE_FLOAT 0x100
#define BASS_STREAM_PRESCAN 0x20000
#define BASS_STREAM_AUTOFREE 0x40000
#define BASS_STREAM_DECODE 0x200000
#define BASS_ASYNCFILE 0x40000000
#define BASS_UNICODE 0x80000000

/* ---- special stream procedures for BASS_StreamCreate ---- */
typedef DWORD(WINAPI STREAMPROC)(HSTREAM handle, void* buffer, DWORD length, void* user);
#define STREAMPROC_DUMMY ((STREAMPROC*)0)
#define STREAMPROC_PUSH ((STREAMPROC*)-1)
#define BASS_STREAMPROC_END 0x80000000 /* or-ed into a STREAMPROC result: the stream ended */

/* ---- positions ---- */
#define BASS_POS_BYTE 0
#define BASS_POS_MIDI_TICK 2 /* MIDI streams only (tessil.bin) */

/* ---- channel states (BASS_ChannelIsActive) ---- */
#define BASS_ACTIVE_STOPPED 0
#define BASS_ACTIVE_PLAYING 1
#define BASS_ACTIVE_STALLED 2 /* a playing stream with no data to play */
#define BASS_ACTIVE_PAUSED 3

/* ---- attributes ---- */
#define BASS_ATTRIB_FREQ 1
#define BASS_ATTRIB_VOL 2
#define BASS_ATTRIB_PAN 3
#define BASS_ATTRIB_TEMPO 0x10000       /* tempo streams (saltrup.bin), percent change */
#define BASS_ATTRIB_TEMPO_PITCH 0x10001 /* tempo streams, semitones */

/* ---- BASS_ChannelGetData length flags ----
 * FFT requests read 4096 frames of the channel (advancing a decoding channel),
 * mix them to mono (mean of the channels), subtract their mean when
 * BASS_DATA_FFT_REMOVEDC is given, apply a Hann window unless
 * BASS_DATA_FFT_NOWINDOW is given, and write 2048 floats: |X[k]| * 2 / 4096
 * for bins k = 0..2047 (a full-scale sine on a bin gives 1.0 without window).
 * The result is the number of bytes consumed from the channel in its own
 * sample format (4096 frames of mono 16-bit = 8192), fewer at its end;
 * missing samples at the end count as zeros.  The Hann window is the
 * periodic one, w[n] = 0.5 - 0.5 cos(2 pi n / 4096).  The other sizes,
 * 0x80000000 | k for 256 << k (k = 0..7), work the same way. */
#define BASS_DATA_AVAILABLE 0
#define BASS_DATA_FLOAT 0x40000000
#define BASS_DATA_FFT4096 0x80000004 /* 2048 floats of magnitude */
#define BASS_DATA_FFT8192 0x80000005 /* 4096 floats of magnitude */
#define BASS_DATA_FFT_NOWINDOW 0x20
#define BASS_DATA_FFT_REMOVEDC 0x40

/* ---- sync types ---- */
typedef void(WINAPI SYNCPROC)(HSYNC handle, DWORD channel, DWORD data, void* user);
#define BASS_SYNC_POS 0
#define BASS_SYNC_END 2
#define BASS_SYNC_MIDI_TICK 0x10002  /* tessil.bin: param = tick */
#define BASS_SYNC_MIDI_EVENT 0x10004 /* tessil.bin: param = event type */
#define BASS_SYNC_MIXTIME 0x40000000
#define BASS_SYNC_ONETIME 0x80000000

/* ---- recording ---- */
typedef BOOL(WINAPI RECORDPROC)(HRECORD handle, const void* buffer, DWORD length, void* user);
#define BASS_RECORD_PAUSE 0x8000
#define BASS_INPUT_OFF 0x10000
#define BASS_INPUT_ON 0x20000
#define BASS_INPUT_TYPE_MASK 0xFF000000
#define BASS_INPUT_TYPE_UNDEF 0x00000000
#define BASS_INPUT_TYPE_DIGITAL 0x01000000
#define BASS_INPUT_TYPE_LINE 0x02000000
#define BASS_INPUT_TYPE_MIC 0x03000000

/* ---- effects ---- */
#define BASS_FX_DX8_CHORUS 0
#define BASS_FX_DX8_COMPRESSOR 1
#define BASS_FX_DX8_DISTORTION 2
#define BASS_FX_DX8_ECHO 3
#define BASS_FX_DX8_FLANGER 4
#define BASS_FX_DX8_GARGLE 5
#define BASS_FX_DX8_I3DL2REVERB 6
#define BASS_FX_DX8_PARAMEQ 7
#define BASS_FX_DX8_REVERB 8
/* Effects of the tempo-effect add-on (saltrup.bin): BASS_ChannelSetFX knows
 * them once the add-on is loaded (BASS_ERROR_ILLTYPE before). */
#define BASS_FX_BFX_ROTATE 0x10000
#define BASS_FX_BFX_AUTOWAH 0x10009
#define BASS_FX_BFX_PHASER 0x1000B
#define BASS_FX_BFX_COMPRESSOR2 0x10011
#define BASS_BFX_CHANALL -1

/* Parameter records of the effects (BASS_FXSetParameters/GetParameters).  A
 * new effect starts with the defaults listed at each field and processes at
 * once.  A value outside its range (NaN and infinities included) is
 * BASS_ERROR_ILLPARAM and keeps the whole old record.  Effects run on every
 * channel count up to 8: where a field speaks of left and right, even
 * channels are left and odd ones right.  Mixes in percent are crossfades
 * (0 = dry only, 100 = wet only); gains are in dB. */
typedef struct {             /* BASS_FX_DX8_CHORUS: a delay swept by an LFO, mixed with the dry signal */
    float fWetDryMix;        /* 0..100 %, default 50 */
    float fDepth;            /* 0..100 % of fDelay the delay swings by, default 10 */
    float fFeedback;         /* -99..99 % of the delayed signal fed back, default 25 */
    float fFrequency;        /* 0..10 Hz, LFO rate, default 1.1 */
    DWORD lWaveform;         /* 0 triangle, 1 sine (default) */
    float fDelay;            /* 0..20 ms, centre delay, default 16 */
    DWORD lPhase;            /* 0..4: right LFO -180, -90, 0, 90, 180 degrees from the left, default 3 */
} BASS_DX8_CHORUS;
typedef struct {             /* BASS_FX_DX8_DISTORTION: pre-lowpass, soft clipper, band-pass, gain */
    float fGain;             /* -60..0 dB output level, default -18 */
    float fEdge;             /* 0..100 drive of the clipper (0 = nearly clean), default 15 */
    float fPostEQCenterFrequency; /* 100..8000 Hz centre of the band kept after clipping, default 2400 */
    float fPostEQBandwidth;  /* 100..8000 Hz width of that band, default 2400 */
    float fPreLowpassCutoff; /* 100..8000 Hz low-pass before clipping, default 8000 */
} BASS_DX8_DISTORTION;
typedef struct {             /* BASS_FX_DX8_ECHO: a feedback delay line per side */
    float fWetDryMix;        /* 0..100 %, default 50 */
    float fFeedback;         /* 0..100 % of each echo fed back, default 50 */
    float fLeftDelay;        /* 1..2000 ms, default 500 */
    float fRightDelay;       /* 1..2000 ms, default 500 */
    BOOL lPanDelay;          /* feed each side from the other's echo (repeats alternate sides), default FALSE */
} BASS_DX8_ECHO;
typedef struct {             /* BASS_FX_DX8_PARAMEQ: a peaking biquad (audio EQ cookbook) */
    float fCenter;           /* 80..16000 Hz, default 8000 (placed under 0.45 x the rate when higher) */
    float fBandwidth;        /* 1..36 semitones between the half-gain points, default 12 */
    float fGain;             /* -15..15 dB at the centre, default 0 */
} BASS_DX8_PARAMEQ;
typedef struct {             /* BASS_FX_DX8_REVERB: diffusers and an 8-line feedback delay network */
    float fInGain;           /* -96..0 dB on the input (dry and reverb), default 0 */
    float fReverbMix;        /* -96..0 dB level of the reverb added to the dry signal, default 0 */
    float fReverbTime;       /* 0.001..3000 ms for the tail to fall 60 dB, default 1000 */
    float fHighFreqRTRatio;  /* 0.001..0.999: the highs' decay time over fReverbTime, default 0.001
                                (ratios under about 0.05 all sound as dark as that) */
} BASS_DX8_REVERB;
typedef struct {             /* BASS_FX_BFX_ROTATE: channel pairs pan around */
    float fRate;             /* -100..100 Hz turns a second (negative: the other way), default 0.2 */
    int lChannel;            /* BASS_BFX_CHANALL (default) or a channel bit mask: a pair turns when
                                either of its channels is in it */
} BASS_BFX_ROTATE;
typedef struct {             /* BASS_FX_BFX_COMPRESSOR2: peak envelope, 6 dB soft knee */
    float fGain;             /* -60..60 dB make-up gain, default 5 */
    float fThreshold;        /* -60..0 dBFS, default -15 */
    float fRatio;            /* 1..100 (dB in per dB out above the threshold), default 3 */
    float fAttack;           /* 0.01..1000 ms, default 20 */
    float fRelease;          /* 0.01..5000 ms, default 200 */
    int lChannel;            /* default BASS_BFX_CHANALL; the selected channels share one envelope */
} BASS_BFX_COMPRESSOR2;
/* BASS_FX_BFX_AUTOWAH: a resonant band-pass (Q 4) swept by half the LFO and
 * half the input's envelope.  BASS_FX_BFX_PHASER: six all-pass stages swept
 * by the LFO.  The swept frequency is fFreq x 2^(fRange x sweep), sweep
 * 0..1; out = fDryMix x dry + fWetMix x filtered. */
typedef struct {
    float fDryMix;           /* -2..2, default 0.5 (autowah) / 0.999 (phaser) */
    float fWetMix;           /* -2..2, default 1.5 (autowah) / -0.999 (phaser) */
    float fFeedback;         /* -1..1 (a loop gain of 0.95 x the value), default 0.5 (autowah) / 0.6 (phaser) */
    float fRate;             /* 0..10 Hz LFO, default 2 (autowah) / 1 (phaser) */
    float fRange;            /* 0..10 octaves of sweep, default 4 */
    float fFreq;             /* 0..1000 Hz bottom of the sweep, default 50 (autowah) / 100 (phaser) */
    int lChannel;            /* default BASS_BFX_CHANALL */
} BASS_BFX_AUTOWAH;
typedef BASS_BFX_AUTOWAH BASS_BFX_PHASER;

/* ---- DSP procedures (BASS_ChannelSetDSP) ----
 * Called on the rendering thread, under the core lock, with each block of
 * the channel as interleaved float (always, whatever BASS_CONFIG_FLOATDSP
 * says), length in bytes; it changes the block in place.  DSPs and effects
 * share one chain ordered by priority (highest first, equal priorities in
 * the order they were set). */
typedef void(WINAPI DSPPROC)(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

/* ---- records ---- */
typedef struct {
    const char* name;
    const char* driver;
    DWORD flags;
} BASS_DEVICEINFO;

typedef struct {
    DWORD flags;
    DWORD hwsize, hwfree, freesam, free3d, minrate, maxrate;
    BOOL eax;
    DWORD minbuf;  /* shortest buffer that plays without breaks, ms */
    DWORD dsver;
    DWORD latency; /* output latency, ms */
    DWORD initflags;
    DWORD speakers;
    DWORD freq;
} BASS_INFO;

typedef struct {
    DWORD flags;
    DWORD formats;
    DWORD inputs;
    BOOL singlein;
    DWORD freq;
} BASS_RECORDINFO;

typedef struct {
    DWORD freq;
    DWORD chans;
    DWORD flags;
    DWORD ctype;
    DWORD origres;
    HPLUGIN plugin;
    DWORD sample;
    const char* filename;
} BASS_CHANNELINFO;

#define HALVOR_ENTRY_POINTS(X)                                                                   \
    X(DWORD, BASS_GetVersion, (void))                                                            \
    X(int, BASS_ErrorGetCode, (void))                                                            \
    X(BOOL, BASS_Init, (int device, DWORD freq, DWORD flags, HWND win, const void* dsguid))      \
    X(BOOL, BASS_Free, (void))                                                                   \
    X(BOOL, BASS_SetDevice, (DWORD device))                                                      \
    X(DWORD, BASS_GetDevice, (void))                                                             \
    X(BOOL, BASS_GetDeviceInfo, (DWORD device, BASS_DEVICEINFO * info))                          \
    X(BOOL, BASS_GetInfo, (BASS_INFO * info))                                                    \
    X(BOOL, BASS_SetConfig, (DWORD option, DWORD value))                                         \
    X(DWORD, BASS_GetConfig, (DWORD option))                                                     \
    X(HPLUGIN, BASS_PluginLoad, (const char* file, DWORD flags))                                 \
    X(BOOL, BASS_PluginFree, (HPLUGIN handle))                                                   \
    X(HSTREAM, BASS_StreamCreate, (DWORD freq, DWORD chans, DWORD flags, STREAMPROC * proc, void* user)) \
    X(HSTREAM, BASS_StreamCreateFile, (BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)) \
    X(BOOL, BASS_StreamFree, (HSTREAM handle))                                                   \
    X(DWORD, BASS_StreamPutData, (HSTREAM handle, const void* buffer, DWORD length))             \
    X(BOOL, BASS_RecordInit, (int device))                                                       \
    X(BOOL, BASS_RecordFree, (void))                                                             \
    X(DWORD, BASS_RecordGetDevice, (void))                                                       \
    X(BOOL, BASS_RecordGetDeviceInfo, (DWORD device, BASS_DEVICEINFO * info))                    \
    X(BOOL, BASS_RecordGetInfo, (BASS_RECORDINFO * info))                                        \
    X(DWORD, BASS_RecordGetInput, (int input, float* volume))                                    \
    X(BOOL, BASS_RecordSetInput, (int input, DWORD flags, float volume))                         \
    X(const char*, BASS_RecordGetInputName, (int input))                                         \
    X(HRECORD, BASS_RecordStart, (DWORD freq, DWORD chans, DWORD flags, RECORDPROC * proc, void* user)) \
    X(double, BASS_ChannelBytes2Seconds, (DWORD handle, QWORD pos))                              \
    X(QWORD, BASS_ChannelSeconds2Bytes, (DWORD handle, double pos))                              \
    X(DWORD, BASS_ChannelFlags, (DWORD handle, DWORD flags, DWORD mask))                         \
    X(BOOL, BASS_ChannelGetAttribute, (DWORD handle, DWORD attrib, float* value))                \
    X(BOOL, BASS_ChannelSetAttribute, (DWORD handle, DWORD attrib, float value))                 \
    X(DWORD, BASS_ChannelGetData, (DWORD handle, void* buffer, DWORD length))                    \
    X(BOOL, BASS_ChannelGetInfo, (DWORD handle, BASS_CHANNELINFO * info))                        \
    X(QWORD, BASS_ChannelGetLength, (DWORD handle, DWORD mode))                                  \
    X(DWORD, BASS_ChannelGetLevel, (DWORD handle))                                               \
    X(QWORD, BASS_ChannelGetPosition, (DWORD handle, DWORD mode))                                \
    X(BOOL, BASS_ChannelSetPosition, (DWORD handle, QWORD pos, DWORD mode))                      \
    X(DWORD, BASS_ChannelIsActive, (DWORD handle))                                               \
    X(BOOL, BASS_ChannelLock, (DWORD handle, BOOL lock))                                         \
    X(BOOL, BASS_ChannelPause, (DWORD handle))                                                   \
    X(BOOL, BASS_ChannelPlay, (DWORD handle, BOOL restart))                                      \
    X(BOOL, BASS_ChannelStop, (DWORD handle))                                                    \
    X(HFX, BASS_ChannelSetFX, (DWORD handle, DWORD type, int priority))                          \
    X(HDSP, BASS_ChannelSetDSP, (DWORD handle, DSPPROC * proc, void* user, int priority))         \
    X(BOOL, BASS_ChannelRemoveDSP, (DWORD handle, HDSP dsp))                                     \
    X(BOOL, BASS_ChannelRemoveFX, (DWORD handle, HFX fx))                                        \
    X(HSYNC, BASS_ChannelSetSync, (DWORD handle, DWORD type, QWORD param, SYNCPROC * proc, void* user)) \
    X(BOOL, BASS_ChannelRemoveSync, (DWORD handle, HSYNC sync))                                  \
    X(BOOL, BASS_FXSetParameters, (HFX handle, const void* params))                              \
    X(BOOL, BASS_FXGetParameters, (HFX handle, void* params))                                    \
    X(BOOL, BASS_FXSetPriority, (HFX handle, int priority))

#ifdef HALVOR_DYNAMIC
KR_DECLARE_POINTERS(HALVOR_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(HALVOR_ENTRY_POINTS)
#endif

#endif
