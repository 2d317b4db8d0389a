/* brakkel.h: the plug-in host ("Brakkel.dll"): instruments and effects
 * (LV2 through lilv on this platform) with a headless editor window.
 * Channels it creates live in the core's handle space.
 * Define BRAKKEL_DYNAMIC for function pointers. */
#ifndef BRAKKEL_H
#define BRAKKEL_H

#include "halvor.h"

/* Plug-in information record (BK_GetInfo); 288 bytes. */
typedef struct {
    DWORD channel_count; /* offset 0: audio outputs (instrument) or inputs (effect) */
    DWORD unique_id;     /* offset 4: FNV-1a of the plug-in URI; names the settings file "%s%08lX" */
    DWORD version;       /* offset 8: lv2:minorVersion << 16 | lv2:microVersion */
    DWORD flags;         /* offset 12: BK_KIND_* | BK_FLAG_* */
    char name[128];      /* offset 16 */
    char vendor[128];    /* offset 144: the author's name */
    DWORD param_count;   /* offset 272: control input ports */
    int has_editor;      /* offset 276: an X11 editor that suil can embed */
    int editor_width;    /* offset 280: pixels, as the editor last asked (400 before it opened) */
    int editor_height;   /* offset 284 (300 before it opened) */
} BK_PLUGININFO;

/* Kinds: an instrument takes MIDI and has audio outputs but no audio inputs;
 * an effect has audio inputs and outputs; anything else cannot be hosted. */
#define BK_KIND_INSTRUMENT 1
#define BK_KIND_EFFECT 2
#define BK_KIND_OTHER 3
#define BK_KIND_MASK 3
#define BK_FLAG_STATE 0x10  /* settings through the state interface (else the control port values) */
#define BK_FLAG_WORKER 0x20 /* has a worker thread */

/* One installed plug-in as BK_CheckVSTFile lists it. */
typedef struct {
    char uri[512];
    char name[128];
    DWORD kind;        /* BK_KIND_* */
    DWORD param_count; /* control input ports */
    DWORD audio_inputs, audio_outputs;
} BK_PLUGINENTRY;

/* The listing request: BK_CheckVSTFile(NULL or "", &list). */
typedef struct {
    DWORD kind;      /* 0 = every plug-in, else only BK_KIND_INSTRUMENT or BK_KIND_EFFECT */
    DWORD capacity;  /* entries the array holds */
    BK_PLUGINENTRY* entries;
} BK_PLUGINLIST;

/* BK_CheckVSTFile(file, info):
 *   file names a plug-in by its LV2 URI or by the path of its bundle (a
 *   directory holding manifest.ttl; a bundle of several plug-ins names the
 *   first in URI order).  info: NULL or a BK_PLUGINENTRY to fill.  Result:
 *   the plug-in's BK_KIND_*, 0 when nothing is found (BASS_ERROR_FILEOPEN).
 *   file NULL or "": lists the installed plug-ins (LV2_PATH or the system's
 *   LV2 folders), sorted by URI; info: NULL or a BK_PLUGINLIST whose entries
 *   get at most `capacity` records.  Result: the number of matching plug-ins
 *   (which may exceed capacity).
 * Plug-in handles: an instrument is the stream made by BK_ChannelCreate; an
 *   effect is the DSP handle made by BK_ChannelSetDSPEx (plugin = the URI or
 *   bundle path as a char string; option unused).
 * Parameters: index i is the plug-in's i-th control input port, in port
 *   order, in the port's own units (BK_SetParam clamps to its range).
 * BK_HandlePreset(handle, file, mode): mode 0 writes the plug-in's settings
 *   (its state as Turtle, with every control port value) to file, mode 1
 *   restores them.  Result 0 on success, 1 on failure: a file that does not
 *   open or parse, or settings of another plug-in (nothing is changed).
 * BK_ProcessEvent(handle, chan, event, param): the MIDI_EVENT_* numbering of
 *   tessil.h as MIDI messages (note, program, channel and key pressure, pitch
 *   bend and its range, bank, modulation, volume, pan, expression, sustain,
 *   reverb, chorus, sound off, reset, controllers); notes off releases every
 *   key the plug-in was given and lifts the pedal; drums are accepted and
 *   have no message; other numbers are BASS_ERROR_ILLTYPE.  Any thread.
 *   Timing: an event acts at the frame of the mix where it was asked for:
 *   when a mixer pulls the instrument, the event is stamped with the mixer's
 *   position (inside a render, e.g. from a mix-time sync of another source,
 *   the frame the render has reached), and the plug-in gets it at that frame
 *   of its block; an event asked for after the instrument rendered that frame
 *   acts at the start of its next block.  Without a mixer, events act at the
 *   start of the next block.  The stamp takes the core lock for a moment.
 *   MIDI_EVENT_TEMPO (microseconds a quarter) and MIDI_EVENT_TIMESIG
 *   (numerator << 8 | log2 of the denominator) set the song's time, which
 *   plug-ins that read time:Position get (bpm, beats a bar, beat unit) at
 *   the start of their next run after a change; effects (DSP handles) take
 *   these two events too.
 * BK_GetMidiPrograms(handle, a, b): the number of presets the plug-in
 *   publishes; a, b unused.
 * BK_SetCallback/BK_EmbedEditor: see the editor section of brakkel.md. */

/* The editor callback.  a, b, c and the result are pointer-sized: a time
 * request hands over the address of its record and gets the address of the
 * host's time record back, which 32 bits cannot carry on a 64-bit host. */
typedef LPARAM(WINAPI BKEDITORPROC)(DWORD handle, DWORD action, LPARAM a, LPARAM b, LPARAM c);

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
