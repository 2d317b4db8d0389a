/* dastrel.h: the simple melody library ("Dastrel.dll"): reads the melody out
 * of a standard MIDI file image, collects notes from raw MIDI input, and
 * writes a melody as a standard MIDI file.
 * Define DASTREL_DYNAMIC for function pointers.
 *
 * Notes.  The layout of nolvari.h: two parallel arrays, a pitch byte per note
 * (MIDI key 1..127, 0 = rest) and a 16-bit duration in ticks at 192 ticks per
 * quarter note.  Notes follow one another without gaps; the first note
 * starts at tick 0 of the melody (a leading rest covers the time before the
 * first sounding note).  A note or rest longer than 65535 ticks is split
 * into pieces of 65535 ticks and a remainder, so a very long note reads as
 * repeated notes of the same pitch.  Key 0 (C-1) cannot be told from a rest
 * and is dropped when read.
 *
 * The current melody.  The library holds one melody: the one of the last
 * successful DS_LoadMelody, or the MIDI take begun by the last DS_NewMidi.
 * DS_GetMelodyNotes and DS_GetMelodyFile read it; a failed call leaves it
 * as it was.  DS_GenerateMidiFile writes the notes it is given and does not
 * touch it.
 *
 * Threads.  DS_DecodeRaw runs on the MIDI input thread: it never allocates,
 * locks or does I/O (the take's note store is a fixed block of
 * DS_TAKE_CAPACITY notes made once).  Every other call runs on the host's
 * thread, one at a time; DS_NewMidi must not overlap DS_DecodeRaw (the
 * engine opens its record gate only after DS_NewMidi).  Reading the take
 * while DS_DecodeRaw still runs is safe and gives a consistent snapshot.
 *
 * Results.  0 = success; otherwise one of the DS_ERROR_* codes below, or,
 * for DS_GenerateMidiFile, the system's error number (errno) of a file that
 * cannot be created, written or renamed.  No call throws.
 *
 * Reading a standard MIDI file (DS_LoadMelody).  Formats 0, 1 and 2; the
 * division must be ticks per quarter note (1..32767).  Reading is strict:
 * an image cut short anywhere, a chunk length past the image, a variable
 * length number of more than 4 bytes, running status before any channel
 * status byte of its track, a system common or real-time status byte in a
 * track, a data byte with its top bit set, zero tracks or a header that
 * claims more tracks than the image holds are refused.  Chunks of other
 * types than "MTrk" are skipped; bytes after the end-of-track event of a
 * track are ignored; a track without one ends at its chunk's end.  Running
 * status survives meta and system exclusive events (as many writers use
 * it).  A track longer than 2^40 ticks, more than DS_MAX_NOTES notes, or a
 * melody longer than 2^32 ticks at 192 per quarter is refused as too large.
 *
 * Finding the melody.  Candidates are the (track, channel) pairs with notes,
 * outside channel 10 (index 9, drums); so format 0 files are split by
 * channel.  Times are converted to 192 ticks per quarter by rounding each
 * note's start and end; notes that become zero-length are dropped.
 *   1. A candidate whose track name or instrument name (meta 3 or 4, any
 *      case) contains "melody", "melodie", "vocal", "voice", "vox", "sing",
 *      or the Chinese "旋律", "人声", "主唱", "歌" (GBK or UTF-8) outranks
 *      one whose name contains "lead", "solo" or "main", which outranks the
 *      rest.
 *   2. Within a rank the highest score wins: the notes in the singing range
 *      (MIDI 45..84, A2..C6) times the square of the monophony (the share
 *      of notes that start no more than a 32nd note before the end of an
 *      earlier note of the candidate); ties go to the higher mean pitch,
 *      then to the earlier track and channel.
 *   3. An unnamed candidate with no note in the singing range, or with a
 *      monophony below 0.5 (chords), is not a melody: a file whose
 *      candidates are all so, or that has none, gives DS_ERROR_NO_MELODY.
 * The chosen notes become a monophonic line: sorted by start, at equal
 * starts the highest key wins and the others are dropped; a note still
 * sounding when the next starts ends there (no note resumes).  Gaps become
 * rests; the line ends at its track's end-of-track time, so a trailing
 * rest reaches there.
 * Tempo out: the earliest set-tempo meta event of the file (any track) of a
 * value that gives 4 to 1000 quarter notes per minute, rounded; a tempo of
 * 0 microseconds is not applied; 120 without one.  Later tempo changes are
 * ignored (the melody is kept in ticks).  Meter code out: from the earliest
 * time signature: 4/4 and 2/2 -> 0, 3/4 -> 1, 2/4 -> 2, 6/8 -> 3; others
 * by quarter notes per bar (4 -> 0, 3 -> 1, 2 -> 2), else 0; 0 without one.
 * The program of the melody is its channel's first program change (0 if
 * none); DS_GetMelodyFile writes it back.
 *
 * Writing (DS_GetMelodyFile, DS_GenerateMidiFile).  Format 0 (one track) or,
 * with DS_FLAG_FORMAT1, format 1 (a tempo track, then the melody track named
 * "Melody").  Tempo meta 60,000,000 / tempo microseconds (integer division),
 * time signature from the meter code: 0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8,
 * and any other code 6/8, as the engine counts 3 beats for it.  Notes on
 * channel 1 (index 0) with velocity 100, note-offs as note-on velocity 0
 * under running status (the smallest image: about 6 to 8 bytes a note);
 * rests advance time; the end-of-track event comes after the last note or
 * rest.  Zero-length entries are skipped.  A gap between two events of
 * more than 0x0FFFFFFF file ticks cannot be written (DS_ERROR_TOO_LARGE).
 *
 * MIDI take (DS_NewMidi, DS_DecodeRaw).  Raw bytes are parsed as a MIDI
 * stream across calls: running status (also across calls), messages split
 * across calls, real-time bytes (0xF8..0xFF) anywhere, system exclusive up
 * to 0xF7 and system common messages skipped; data bytes before any status
 * byte are ignored.  Note-on with velocity 0 is a note-off.  Every channel
 * counts.  Times are seconds since the input started (the engine restarts
 * the input at the take's start); a time converts to the tick
 * round(time x tempo x 192 / 60); negative times count as 0, a time earlier
 * than one already seen (or not finite) as the latest seen.  The take is a
 * monophonic line with last-note priority: a new note-on ends the sounding
 * note; a note-off ends the sounding note only when it is for that key and
 * channel; several note-ons at one tick keep the highest key.  When read, a
 * note still held ends at the latest time seen, but lasts at least one beat
 * (192 ticks); a rest shorter than a 32nd note (24 ticks) between two
 * notes is given to the note before it (the small gaps of legato playing);
 * a leading rest from tick 0 is kept exactly.
 */
#ifndef DASTREL_H
#define DASTREL_H

#include "kruntime.h"

/* Result codes.  1 follows the engine's "bad argument"; the others lie
 * above every system error number and audio library code. */
#define DS_OK 0
#define DS_ERROR_ARGUMENT 1         /* null pointer, negative count or size, value out of range */
#define DS_ERROR_NOT_MIDI 0x1001    /* no "MThd" header chunk (also an empty image) */
#define DS_ERROR_TRUNCATED 0x1002   /* image, chunk, event or meta data ends early */
#define DS_ERROR_BAD_EVENT 0x1003   /* long number, running status without status, bad status or data byte */
#define DS_ERROR_BAD_HEADER 0x1004  /* header shorter than 6 bytes, format above 2, zero tracks */
#define DS_ERROR_DIVISION 0x1005    /* division 0 or SMPTE time code */
#define DS_ERROR_NO_MELODY 0x1006   /* no melody track in the file, or no current melody */
#define DS_ERROR_CAPACITY 0x1007    /* the caller's buffer or the take's note store is too small */
#define DS_ERROR_TOO_LARGE 0x1008   /* over DS_MAX_NOTES notes or over the length limits */
#define DS_ERROR_NO_TAKE 0x1009     /* DS_DecodeRaw without a MIDI take begun by DS_NewMidi */
#define DS_ERROR_IO 0x100A          /* a file operation failed without a system error number */

#define DS_MAX_NOTES 1000000    /* notes a file may hold, and entries DS_GenerateMidiFile takes */
#define DS_TAKE_CAPACITY 65536  /* notes one MIDI take stores */
#define DS_FLAG_FORMAT1 1       /* DS_GenerateMidiFile: format 1 instead of format 0 */

/* DS_LoadMelody(image, size, meter_code, tempo): finds the melody of a
 *   standard MIDI file image (see above) and makes it the current melody;
 *   fills *meter_code and *tempo (quarter notes per minute).  A null image
 *   with size 0 is an empty image (DS_ERROR_NOT_MIDI).  On failure nothing
 *   is changed, the two outputs included.
 * DS_GetMelodyNotes(pitches, durations, count): the current melody's notes.
 *   *count is the capacity of both arrays on entry and the notes written on
 *   return.  Both arrays null: *count := the number of notes, result 0.  A
 *   melody with more notes than the capacity: the first *count notes are
 *   written and the result is DS_ERROR_CAPACITY.  No current melody:
 *   *count := 0, DS_ERROR_NO_MELODY.
 * DS_GetMelodyFile(buffer, size): the current melody as a format 0 file at
 *   192 ticks per quarter with its tempo, meter and program.  *size is the
 *   capacity on entry and the image size on return.  A null buffer asks for
 *   the size (result 0).  An image that does not fit is not written: *size
 *   := 0 and DS_ERROR_CAPACITY, so a caller that ignores the result reads
 *   nothing past its buffer.
 * DS_GenerateMidiFile(path, flags, meter_code, tempo, ticks_per_quarter,
 *   pitches, durations, count): writes count notes (192 ticks per quarter)
 *   as a standard MIDI file at path.  flags: 0 or DS_FLAG_FORMAT1 (other
 *   bits refused).  tempo 4..60000.  ticks_per_quarter: the file's
 *   division, 1..32767, 0 meaning 192; note times are scaled to it with
 *   rounding.  Pitches above 127 are refused.  The image goes to a new file
 *   beside path, which is then renamed over path: a failure leaves path as
 *   it was and no temporary file.
 * DS_NewMidi(meter_code, tempo, input_channel): begins a MIDI take as the
 *   current melody, empty, at tempo (4..1000; else DS_ERROR_ARGUMENT and
 *   nothing changes).  input_channel is the program the MIDI input plays;
 *   outside 0..127 it counts as 0.  The meter code is kept for the file.
 * DS_DecodeRaw(length, buffer, time): adds raw MIDI input bytes received at
 *   time (seconds) to the take.  DS_ERROR_NO_TAKE without a take;
 *   DS_ERROR_CAPACITY when a note was dropped because the take holds
 *   DS_TAKE_CAPACITY notes (the notes before stay). */
#define DASTREL_ENTRY_POINTS(X)                                                                  \
    X(int, DS_LoadMelody, (const void* image, int size, int* meter_code, int* tempo))            \
    X(int, DS_GetMelodyNotes, (BYTE * pitches, WORD * durations, int* count))                    \
    X(int, DS_GetMelodyFile, (void* buffer, int* size))                                          \
    X(int, DS_GenerateMidiFile, (const char* path, int flags, int meter_code, int tempo, int ticks_per_quarter, const BYTE* pitches, const WORD* durations, int count)) \
    X(int, DS_NewMidi, (int meter_code, int tempo, int input_channel))                           \
    X(int, DS_DecodeRaw, (int length, const BYTE* buffer, double time))

#ifdef DASTREL_DYNAMIC
KR_DECLARE_POINTERS(DASTREL_ENTRY_POINTS)
#else
KR_DECLARE_FUNCTIONS(DASTREL_ENTRY_POINTS)
#endif

#endif
