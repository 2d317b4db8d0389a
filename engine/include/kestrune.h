/* kestrune.h: the Kestrune audio engine's exported functions.
 *
 * A host loads libkestrune.so (kestrune.dll on Windows), calls
 * KE_InitialObjects once, drives the engine with the other KE_* calls from one
 * thread at a time, and ends with KE_DestroyObjects.  Results: 0 = success,
 * other values as each function says.  No function throws.  Long operations
 * post their progress to host windows (see kestrune_host.h on this platform):
 *   0x501 song end during a take     0x505 operation ended, wParam = status
 *   0x506 progress, wParam = percent 0x507 export finished
 *   0x509 take processed             0x50A input volume changed, wParam = percent
 *   0x532 plug-in editor request
 * Calls made before KE_InitialObjects succeeded return KE_NOT_READY.
 */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include <stdint.h>

#if defined(_WIN32)
#define KE_API extern "C" __declspec(dllexport)
#define KE_CALL __stdcall
#else
#define KE_API_VIS __attribute__((visibility("default")))
#ifdef __cplusplus
#define KE_API extern "C" KE_API_VIS
#else
#define KE_API KE_API_VIS
#endif
#define KE_CALL
#endif

typedef void* KE_HWND; /* a host window: an HWND, or a kh_window_create() handle */

#define KE_VERSION 0x00020002u
/* Result of a call made while the engine is not initialised. */
#define KE_NOT_READY 0x80004005u

#define KE_MSG_SONG_END 0x501u
#define KE_MSG_DONE 0x505u
#define KE_MSG_PROGRESS 0x506u
#define KE_MSG_EXPORT_FINISHED 0x507u
#define KE_MSG_TAKE_PROCESSED 0x509u
#define KE_MSG_INPUT_VOLUME 0x50Au
#define KE_MSG_VST_EDITOR 0x532u

/* ---- lifecycle ---- */
/* 0x00020002: major version 2 (high 16 bits), minor 2; valid at any time. */
KE_API uint32_t KE_CALL KE_GetVersion(void);
/* Binds the run-time libraries, creates the workspace "temp/" under
 * working_dir (which should end with a separator; at most 474 characters),
 * opens the default devices.  0 = ready, 1 = failed (see the debug output).
 * A second call without KE_DestroyObjects is refused with 1. */
KE_API uint32_t KE_CALL KE_InitialObjects(KE_HWND main_window, const char* working_dir);
/* Stops everything, frees devices and libraries, deletes the workspace's
 * audio files (keeping the take, packed and report files).  Always 0. */
KE_API uint32_t KE_CALL KE_DestroyObjects(void);

/* ---- export ---- */
/* Mixes the song down without a device into path, posting 0x506 progress
 * (0 first, each new whole percent once, 100 last), then 0x507, or 0x505 with
 * the status of a failure, to window.  kind: 0x200 = accompaniment only,
 * 0x4NN = audio tracks only (NN = track + 1, 0 = tracks 1 to the last),
 * other = accompaniment and tracks.  format: 1 = MP3, 2 = WAV (track export:
 * low byte; low byte 0 = the track's melody as MIDI).  Returns 0, 1 (file not
 * creatable, no compose), 0x8009 (cancelled) or the status posted with 0x505.
 * The file appears under path only when complete. */
KE_API uint32_t KE_CALL KE_Save(KE_HWND window, uint32_t kind, const char* path, uint32_t format);
/* From any thread: cancels a running export or audio load (0x8009); ignored
 * when none runs.  Always 0. */
KE_API uint32_t KE_CALL KE_UserCanceled(void);

#endif
