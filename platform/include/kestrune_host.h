/* kestrune_host.h: what a host program needs besides kestrune.h to drive the
 * engine on this platform: message windows that the engine posts to, the
 * engine's debug output, and a MIDI file's own tempo and meter.  Exported by
 * the platform library (libkplatform.so).
 *
 * Include as <kestrune/kestrune_host.h>; C89 and C++.
 *
 * Messages: the engine posts progress and completion (KE_MSG_*, 0x501 ... 0x532) with
 * PostMessageA; each window holds a bounded queue of KH_WINDOW_QUEUE_CAPACITY
 * messages.  A post to a full queue is dropped and counted, never blocks.
 */
#ifndef KESTRUNE_HOST_H
#define KESTRUNE_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As in kestrune.h: a Windows compiler gets the DLL's import (export when
 * building it), any other compiler (also one given -D_WIN32) the visibility. */
#if defined(_WIN32) && (defined(_MSC_VER) || defined(__MINGW32__) || defined(__CYGWIN__))
#ifdef KESTRUNE_BUILDING_DLL
#define KH_API __declspec(dllexport)
#else
#define KH_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KH_API __attribute__((visibility("default")))
#else
#define KH_API
#endif

#define KH_WINDOW_QUEUE_CAPACITY 1024
#define KH_MAX_WINDOWS 128

/* A message window: the HWND the engine posts to.  NULL when all
 * KH_MAX_WINDOWS windows are in use. */
KH_API void* kh_window_create(void);
/* Takes the oldest message off the queue: 1 when one was taken, 0 on timeout
 * (timeout_ms < 0 waits for ever) or for an unknown window.  Any out pointer
 * may be NULL. */
KH_API int kh_window_wait(void* window, int timeout_ms, uint32_t* msg, uintptr_t* wparam,
                          intptr_t* lparam);
/* How many posts were lost because the queue was full. */
KH_API uint32_t kh_window_dropped(void* window);
/* Destroys the window; later posts to it return 0 and touch nothing. */
KH_API void kh_window_destroy(void* window);

/* Receives every OutputDebugStringA text (NULL removes the listener).  The
 * listener runs on the thread that logged, which may be an audio thread: it
 * must return quickly.  Setting a listener returns once no thread is still in
 * the one it replaces, so the old listener's data may be freed then.  The
 * environment variable KESTRUNE_DEBUG_OUTPUT =
 * "stderr" or a file path sends the debug output there as well. */
KH_API void kh_set_debug_listener(void (*fn)(const char* text, void* user), void* user);

/* A standard MIDI file's own time line, for a host that wants the song at
 * its file's tempo and meter: KE_SetTempo and KE_SetTimeSignature with these
 * values before KE_LoadCompose (the engine plays every compose at its own
 * tempo, 75 until set).  The first tempo is the earliest tempo event of any
 * track (120 when the file has none); the meter the earliest time signature
 * (4/4 when none). */
typedef struct KH_MIDI_TIMING {
    double bpm;         /* quarter notes a minute of the first tempo */
    int numerator;      /* the first time signature */
    int denominator;
    int division;       /* ticks per quarter note */
    uint32_t last_tick; /* the latest event of any track (end of track included) */
} KH_MIDI_TIMING;

#define KH_MIDI_OK 0
#define KH_MIDI_UNREADABLE 1 /* the file cannot be opened or read, or is over 64 MiB */
#define KH_MIDI_NOT_SMF 2    /* no MThd header */
#define KH_MIDI_TRUNCATED 3  /* the header or a track chunk runs past the end of the file */
#define KH_MIDI_MALFORMED 4  /* no track, or an event that runs past its track or lacks a status byte */
#define KH_MIDI_DIVISION 5   /* SMPTE or zero time division: not a time line in quarter notes */

/* Reads the file at `path`: its first tempo in quarter notes a minute and
 * its first meter.  Returns KH_MIDI_OK, or one of the codes above with the
 * outputs untouched.  Any output pointer may be NULL. */
KH_API int kh_midi_file_tempo(const char* path, double* bpm, int* numerator, int* denominator);
/* The same from an image in memory, with the division and the last tick;
 * `timing` may be NULL (a check only). */
KH_API int kh_midi_image_timing(const void* image, size_t size, KH_MIDI_TIMING* timing);

#ifdef __cplusplus
}
#endif
#endif
