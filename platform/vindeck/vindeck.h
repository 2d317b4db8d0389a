/* vindeck.h: the low-latency multichannel driver add-on ("vindeck.bin"),
 * over JACK, with an always-present virtual driver.  It keeps its own error
 * code (BASS_ASIO_ErrorGetCode).  Define VINDECK_DYNAMIC for pointers. */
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

#ifdef VINDECK_DYNAMIC
KR_DECLARE_POINTERS(VINDECK_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(VINDECK_ENTRY_POINTS)
#endif

#endif
