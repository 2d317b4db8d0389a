/* brakkel.h: the plug-in host ("Brakkel.dll"): instruments and effects
 * (LV2 through lilv on this platform) with a headless editor window.
 * Channels it creates live in the core's handle space.
 * Define BRAKKEL_DYNAMIC for function pointers. */
#ifndef BRAKKEL_H
#define BRAKKEL_H

#include "halvor.h"

/* Plug-in information record; at least 288 bytes. */
typedef struct {
    DWORD channel_count; /* offset 0 */
    DWORD unique_id;     /* offset 4: names the settings file "%s%08lX" */
    DWORD version;       /* offset 8 */
    DWORD flags;         /* offset 12 */
    char name[128];      /* offset 16 */
    char vendor[128];    /* offset 144 */
    BYTE reserved[16];
} BK_PLUGININFO;

typedef DWORD(WINAPI BKEDITORPROC)(DWORD handle, DWORD action, DWORD a, DWORD b, DWORD c);

#define BRAKKEL_ENTRY_POINTS(X)                                                                  \
    X(DWORD, BK_CheckVSTFile, (const char* file, void* info))                                    \
    X(BOOL, BK_GetInfo, (DWORD handle, BK_PLUGININFO * info))                                    \
    X(HSTREAM, BK_ChannelCreate, (DWORD freq, DWORD chans, const char* file, DWORD flags))       \
    X(BOOL, BK_ChannelFree, (DWORD handle))                                                      \
    X(BOOL, BK_ProcessEvent, (DWORD handle, DWORD chan, DWORD event, DWORD param))               \
    X(BOOL, BK_ProcessEventRaw, (DWORD handle, const void* data, DWORD length))                  \
    X(DWORD, BK_ChannelSetDSPEx, (DWORD channel, const void* plugin, DWORD flags, int priority, DWORD a, DWORD b, DWORD option)) \
    X(BOOL, BK_ChannelRemoveDSP, (DWORD channel, DWORD dsp))                                     \
    X(BOOL, BK_SetBypass, (DWORD handle, BOOL bypass))                                           \
    X(int, BK_GetParamCount, (DWORD handle))                                                     \
    X(float, BK_GetParam, (DWORD handle, int index))                                             \
    X(BOOL, BK_SetParam, (DWORD handle, int index, float value))                                 \
    X(DWORD, BK_HandlePreset, (DWORD handle, const char* file, int mode))                        \
    X(BOOL, BK_SetCallback, (DWORD handle, BKEDITORPROC * proc, void* user, DWORD mode))         \
    X(DWORD, BK_EmbedEditor, (DWORD handle, HWND parent))                                        \
    X(DWORD, BK_GetMidiPrograms, (DWORD handle, DWORD a, DWORD b))                               \
    X(BOOL, BK_Resume, (DWORD handle))                                                           \
    X(int, BK_GetProgramCount, (DWORD handle))                                                   \
    X(BOOL, BK_GetProgramName, (DWORD handle, int program, char* name, int size))                \
    X(int, BK_GetProgram, (DWORD handle))                                                        \
    X(BOOL, BK_SetProgram, (DWORD handle, int program))                                          \
    X(BOOL, BK_SetScope, (DWORD handle, DWORD scope))

#ifdef BRAKKEL_DYNAMIC
KR_DECLARE_POINTERS(BRAKKEL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(BRAKKEL_ENTRY_POINTS)
#endif

#endif
