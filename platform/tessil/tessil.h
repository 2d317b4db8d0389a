/* tessil.h: the MIDI synthesis add-on ("tessil.bin").
 *
 * MIDI streams from standard-MIDI-file images and live 16-channel synth
 * streams, rendered through FluidSynth with soundfonts shared by every stream,
 * and MIDI input.  Streams live in the core's handle space: every BASS_Channel*
 * call of halvor.h works on them, with BASS_POS_MIDI_TICK positions and the
 * BASS_SYNC_MIDI_EVENT / BASS_SYNC_MIDI_TICK syncs.  Errors go to the core's
 * BASS_ErrorGetCode().  Define TESSIL_DYNAMIC for function pointers.
 */
#ifndef TESSIL_H
#define TESSIL_H

#include "halvor.h"

typedef DWORD HSOUNDFONT;

/* stream flags */
#define BASS_MIDI_NOFX 0x2000
#define BASS_MIDI_DECAYEND 0x1000
#define BASS_MIDI_NOCROP 0x8000

/* events (BASS_MIDI_StreamEvent, BASS_MIDI_StreamGetEvent(s), BASS_MIDI_EVENT.event) */
#define MIDI_EVENT_NOTE 1       /* param: LOBYTE = key, HIBYTE = velocity (0 = off) */
#define MIDI_EVENT_PROGRAM 2
#define MIDI_EVENT_CHANPRES 3
#define MIDI_EVENT_PITCH 4      /* 0..16383, 8192 = centre */
#define MIDI_EVENT_PITCHRANGE 5
#define MIDI_EVENT_DRUMS 6      /* 1 = the channel plays the drum bank */
#define MIDI_EVENT_KEYPRES 7    /* polyphonic pressure: LOBYTE = key, HIBYTE = pressure */
#define MIDI_EVENT_BANK 10
#define MIDI_EVENT_MODULATION 11
#define MIDI_EVENT_VOLUME 12
#define MIDI_EVENT_PAN 13
#define MIDI_EVENT_EXPRESSION 14
#define MIDI_EVENT_SUSTAIN 15
#define MIDI_EVENT_SOUNDOFF 16
#define MIDI_EVENT_RESET 17
#define MIDI_EVENT_NOTESOFF 18
#define MIDI_EVENT_REVERB 19
#define MIDI_EVENT_CHORUS 20
#define MIDI_EVENT_CONTROL 64   /* param: LOBYTE = controller, HIBYTE = value */
#define MIDI_EVENT_TEMPO 62     /* microseconds per quarter note */
#define MIDI_EVENT_TIMESIG 66
#define MIDI_EVENT_END 0
#define MIDI_EVENT_END_TRACK 0x10003

/* BASS_MIDI_StreamEvents modes */
#define BASS_MIDI_EVENTS_STRUCT 0
#define BASS_MIDI_EVENTS_RAW 0x10000
#define BASS_MIDI_EVENTS_SYNC 0x1000000

/* A 20-byte event record, in tick order. */
typedef struct {
    DWORD event;
    DWORD param;
    DWORD chan;
    DWORD tick;
    DWORD pos; /* byte position in the rendered output */
} BASS_MIDI_EVENT;

/* A font assignment for BASS_MIDI_StreamSetFonts: preset -1 = all presets. */
typedef struct {
    HSOUNDFONT font;
    int preset;
    int bank;
} BASS_MIDI_FONT;

typedef struct {
    const char* name;
    const char* copyright;
    const char* comment;
    DWORD presets;
    DWORD samsize;
    DWORD samload;
    DWORD samtype;
} BASS_MIDI_FONTINFO;

typedef struct {
    const char* name;
    DWORD id;
    DWORD flags;
} BASS_MIDI_DEVICEINFO;

typedef void(WINAPI MIDIINPROC)(DWORD device, double time, const BYTE* buffer, DWORD length, void* user);

#define TESSIL_ENTRY_POINTS(X)                                                                   \
    X(HSOUNDFONT, BASS_MIDI_FontInit, (const void* file, DWORD flags))                           \
    X(BOOL, BASS_MIDI_FontFree, (HSOUNDFONT handle))                                             \
    X(BOOL, BASS_MIDI_FontCompact, (HSOUNDFONT handle))                                          \
    X(BOOL, BASS_MIDI_FontGetInfo, (HSOUNDFONT handle, BASS_MIDI_FONTINFO * info))               \
    X(BOOL, BASS_MIDI_FontGetPresets, (HSOUNDFONT handle, DWORD * presets))                      \
    X(const char*, BASS_MIDI_FontGetPreset, (HSOUNDFONT handle, int preset, int bank))           \
    X(HSTREAM, BASS_MIDI_StreamCreate, (DWORD channels, DWORD flags, DWORD freq))                \
    X(HSTREAM, BASS_MIDI_StreamCreateFile, (BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags, DWORD freq)) \
    X(BOOL, BASS_MIDI_StreamEvent, (HSTREAM handle, DWORD chan, DWORD event, DWORD param))       \
    X(DWORD, BASS_MIDI_StreamEvents, (HSTREAM handle, DWORD mode, const void* events, DWORD length)) \
    X(DWORD, BASS_MIDI_StreamGetEvent, (HSTREAM handle, DWORD chan, DWORD event))                \
    X(DWORD, BASS_MIDI_StreamGetEvents, (HSTREAM handle, int track, DWORD filter, BASS_MIDI_EVENT * events)) \
    X(BOOL, BASS_MIDI_StreamLoadSamples, (HSTREAM handle))                                       \
    X(BOOL, BASS_MIDI_StreamSetFonts, (HSTREAM handle, const void* fonts, DWORD count))          \
    X(BOOL, BASS_MIDI_InInit, (DWORD device, MIDIINPROC * proc, void* user))                     \
    X(BOOL, BASS_MIDI_InFree, (DWORD device))                                                    \
    X(BOOL, BASS_MIDI_InStart, (DWORD device))                                                   \
    X(BOOL, BASS_MIDI_InStop, (DWORD device))                                                    \
    X(BOOL, BASS_MIDI_InGetDeviceInfo, (DWORD device, BASS_MIDI_DEVICEINFO * info))

#ifdef TESSIL_DYNAMIC
KR_DECLARE_POINTERS(TESSIL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(TESSIL_ENTRY_POINTS)
#endif

#endif
