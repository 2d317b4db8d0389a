/* drovenn.h: the shared/exclusive endpoint add-on ("drovenn.bin"): output and
 * input endpoints (PulseAudio where a server runs, and an always-present
 * virtual pair) driven by a callback on the device's own thread.  Errors go
 * to the core's BASS_ErrorGetCode().  Define DROVENN_DYNAMIC for pointers. */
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
