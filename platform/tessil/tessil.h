/* tessil.h: the MIDI synthesis add-on ("tessil.bin").
 *
 * MIDI streams from standard-MIDI-file images and live 16-channel synth
 * streams, rendered through FluidSynth with soundfonts shared by every stream,
 * and MIDI input.  Streams live in the core's handle space: every BASS_Channel*
 * call of halvor.h works on them, with BASS_POS_MIDI_TICK positions and the
 * BASS_SYNC_MIDI_EVENT / BASS_SYNC_MIDI_TICK syncs.  Errors go to the core's
 * BASS_ErrorGetCode().  Define TESSIL_DYNAMIC for function pointers.
 * tessil.md beside this header explains the choices below.
 *
 * Streams.  BASS_MIDI_StreamCreateFile reads the image at once (the caller's
 * memory need not stay valid) with our own reader: format 0 and 1; format 2,
 * and every malformed image, fail with BASS_ERROR_FILEFORM and change
 * nothing.  Output: freq 0 = 44,100 Hz, stereo (mono with BASS_SAMPLE_MONO),
 * 16-bit or BASS_SAMPLE_FLOAT.  The stream ends at its last event, or with
 * BASS_MIDI_NOCROP at the latest end of track; BASS_MIDI_DECAYEND renders on
 * past the end until the synth is silent (no voice left, or its output below
 * half a 16-bit step: 1/65536) (10 s at most); BASS_SAMPLE_LOOP
 * (also when switched on later with BASS_ChannelFlags) starts again at tick 0.
 * BASS_MIDI_NOFX: no reverb and chorus.  BASS_MIDI_StreamCreate(channels 1..16)
 * makes a live synth stream without positions in ticks (endless).
 *
 * Positions.  An event at tick T sounds at frame ceil(exact frame of T); the
 * tick at frame F is floor(exact tick at F): tick -> byte -> tick is exact.
 *
 * One time line.  Every tick/byte conversion of a stream (BASS_ChannelGetLength
 * in bytes, positions got and set in bytes and ticks, the byte a seek lands
 * on, BASS_SYNC_MIDI_TICK and the core's position syncs, the pos of event
 * records, the end of the stream) uses the one tempo map the stream plays at:
 * - the file's tempo events, until the stream receives a live MIDI_EVENT_TEMPO;
 * - received straight after a seek or the creation (nothing rendered since)
 *   from outside a render, the imposed tempo replaces every tempo of the file
 *   from tick 0: the stream moves to the seek tick's byte at that tempo (and
 *   seeks the core there, so that position syncs count from the new place);
 * - received while playing, or from a sync callback inside the render, the
 *   file's map holds up to the current sample and the imposed tempo from
 *   there: the position runs on without a jump;
 * - after every later seek, the map is the imposed tempo from tick 0.
 * The length in ticks never changes; the length in bytes is that of the map
 * in force, so the length of a stream with an imposed tempo is its length at
 * that tempo, and a stream always ends at the byte its length named.
 * Worked example, 480 ticks a quarter, 44,100 Hz 16-bit stereo (4 bytes a
 * frame): a file at 120 bpm to tick 960, then 60 bpm, ending at tick 1920.
 *   file's map:                      length 1920 ticks, 3 s = 529,200 bytes
 *   75 bpm (800000) after a seek:    73.5 frames a tick, 564,480 bytes;
 *                                    a seek to tick 768 lands on byte 225,792
 *   75 bpm at tick 480 while playing (frame 22,050, 0.5 s in):
 *                                    22,050 + 1440 x 73.5 frames = 511,560 bytes
 *   then any seek (a rewind to 0):   564,480 bytes again; a byte seek
 *                                    counts on that new line, so one to
 *                                    byte 540,000 is valid (tick 1836)
 *                                    and one past 564,480 is refused,
 *                                    leaving the stream as it was
 * A transport that seeks, imposes its tempo, then reads the byte position is
 * on its own time line at once; only bytes read before its first tempo are
 * the file's.
 *
 * Seeking chases program, bank, controllers, pitch bend, pressure, drums
 * and tempo of the events before the target, silences sounding notes, and
 * fires no event syncs; events at the target tick itself are rendered (and
 * fire their syncs) at the target's first sample.
 *
 * Syncs.  BASS_SYNC_MIDI_EVENT (param = event type) fires on the rendering
 * thread at the exact sample of each event of the file and of each
 * BASS_MIDI_StreamEvents call with BASS_MIDI_EVENTS_SYNC, after the event
 * took effect; data: low word = event parameter (truncated to 16 bits; the
 * tempo's full value is in BASS_MIDI_StreamGetEvent), high word = channel.
 * BASS_SYNC_MIDI_TICK fires at the first sample of its tick.  A callback
 * may call BASS_MIDI_StreamEvent, positions, and BASS_StreamFree on its
 * stream: events take effect at once, rendering goes on from a new position.
 *
 * Threads.  Every entry point may be called from any thread.  A stream's
 * calls and its rendering are ordered by the core's lock (the one every
 * BASS_* call of the core takes, held around each read of a stream): the
 * render takes no lock of its own, and a real-time thread that finds the
 * core's lock held answers busy instead of waiting, so a host call never
 * stalls a device.  Host holds are short (an event, a seek's chase, a font
 * change); font loading (BASS_MIDI_FontInit) happens outside it.  Streams
 * that render on different threads at once share a font's samples safely
 * for playing; FluidSynth's sample reference counts are not atomic, so such
 * a race can at worst keep a freed font in memory.
 */
#ifndef TESSIL_H
#define TESSIL_H

#include "halvor.h"

typedef DWORD HSOUNDFONT;

/* BASS_ChannelGetInfo's ctype of every stream made here */
#define BASS_CTYPE_STREAM_MIDI 0x10D00

/* stream flags */
#define BASS_MIDI_NOFX 0x2000
#define BASS_MIDI_DECAYEND 0x1000
#define BASS_MIDI_NOCROP 0x8000

/* stream attributes (BASS_ChannelSetAttribute), for offline renders:
 * DECAYEND: non-zero = BASS_MIDI_DECAYEND from now on, 0 = off again.
 * JOBS: 1..8: the stream gets a fresh synth (same fonts and channel state,
 *   sounding notes dropped) that renders its voices on that many threads
 *   (FluidSynth's own parallel voice rendering: the samples are those of one
 *   thread; a song too sparse for threads to pay, under 2.5 notes sounding
 *   on average, gets one).  Meant for decoding streams of an export; set it back to 1 for
 *   playback.  Live streams take only 1. */
#define BASS_ATTRIB_MIDI_DECAYEND 0x12E00
#define BASS_ATTRIB_MIDI_JOBS 0x12E01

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
#define MIDI_EVENT_CONTROL 64   /* any other controller: LOBYTE = controller, HIBYTE = value */
#define MIDI_EVENT_TEMPO 62     /* microseconds per quarter note (1..0xFFFFFF); channel ignored */
#define MIDI_EVENT_TIMESIG 66   /* numerator << 8 | log2(denominator) */
#define MIDI_EVENT_END 0
#define MIDI_EVENT_END_TRACK 0x10003 /* a track's end-of-track meta event (records only) */
/* File controllers 0, 1, 7, 10, 11, 64, 91, 93, 120, 121, 123 are reported as
 * BANK, MODULATION, VOLUME, PAN, EXPRESSION, SUSTAIN, REVERB, CHORUS,
 * SOUNDOFF, RESET, NOTESOFF; note-offs as MIDI_EVENT_NOTE with velocity 0;
 * RPN 0 data entry sets the value of MIDI_EVENT_PITCHRANGE.  Channel 10 (9
 * counting from 0) plays drums at every reset.
 * BASS_MIDI_StreamGetEvent knows PROGRAM, BANK, CHANPRES, PITCH, PITCHRANGE,
 * DRUMS, MODULATION, VOLUME, PAN, EXPRESSION, SUSTAIN, REVERB, CHORUS, TEMPO
 * and TIMESIG; defaults: volume 100, pan 64, expression 127, reverb 40,
 * pitch 8192, pitch range 2. */

/* BASS_MIDI_StreamEvents modes: STRUCT = `length` BASS_MIDI_EVENT records,
 * RAW = `length` bytes of MIDI messages (running status, sysex; real-time
 * bytes skipped); or-ed with SYNC, the events fire their event syncs.
 * Returns the number of events applied. */
#define BASS_MIDI_EVENTS_STRUCT 0
#define BASS_MIDI_EVENTS_RAW 0x10000
#define BASS_MIDI_EVENTS_SYNC 0x1000000

/* A 20-byte event record, in tick order (BASS_MIDI_StreamGetEvents(stream,
 * track, filter, events): track 0.. = a file track, -1 = every track merged;
 * filter 0 = every type, else one event type; events NULL = only the count.
 * A track the file lacks: (DWORD)-1 and BASS_ERROR_ILLPARAM.  Text and sysex
 * events have no records). */
typedef struct {
    DWORD event;
    DWORD param;
    DWORD chan;
    DWORD tick;
    DWORD pos; /* byte position in the stream's output (its sample format and channels) */
} BASS_MIDI_EVENT;

/* A font assignment for BASS_MIDI_StreamSetFonts: preset must be -1 (the
 * whole font; other values are refused with BASS_ERROR_ILLPARAM), bank is
 * ignored.  The first record has the highest priority.  Stream 0 sets the
 * default fonts: of streams created later and of every stream never given
 * fonts of its own.  A stream given an empty set (NULL, 0) stays silent.
 * A file is loaded once (BASS_MIDI_FontInit on the same file again shares
 * it); every stream plays that one copy.  All samples load with the font:
 * BASS_MIDI_StreamLoadSamples and BASS_MIDI_FontCompact only check their
 * handle.  BASS_MIDI_FontGetPresets fills info.presets values of
 * bank << 16 | preset.  Names and texts stay valid until the font is freed. */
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

/* MIDI input: device 0 is a virtual input, always present ("Kestrune virtual
 * MIDI input"), that plays the file named by KESTRUNE_MIDI_IN_FILE in real
 * time from every BASS_MIDI_InStart; the procedure runs on the input's own
 * thread with the time in seconds since the start and one message's bytes.
 * Devices 1 and up: the machine's readable ALSA sequencer ports, named
 * "client: port"; the first device past the last fails with
 * BASS_ERROR_DEVICE. */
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
