/* kplatform.h: the operating-system calls that the engine and its run-time
 * libraries make, written over POSIX.  On Windows the real system calls take
 * the place of this header and the library compiles away.
 *
 * Threads: every function here may be called from any thread.  The ones marked
 * "real-time safe" never block on a lock a host thread may hold and never
 * allocate: PostMessageA, ReleaseSemaphore, GetLastError.
 */
#ifndef KPLATFORM_H
#define KPLATFORM_H

#include <stdint.h>
#include <stddef.h>
#include <stdio.h>

/* A Windows compiler gets the DLL's export and calling convention; any other
 * compiler, also one given -D_WIN32 to check the header, the ELF visibility. */
#if defined(_WIN32) && (defined(_MSC_VER) || defined(__MINGW32__) || defined(__CYGWIN__))
#define KP_EXPORT __declspec(dllexport)
#define WINAPI __stdcall
#elif defined(__GNUC__)
#define KP_EXPORT __attribute__((visibility("default")))
#define WINAPI
#else
#define KP_EXPORT
#define WINAPI
#endif

#ifdef __cplusplus
#define KP_EXTERN_C extern "C"
#else
#define KP_EXTERN_C
#endif
#define KP_API KP_EXTERN_C KP_EXPORT

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t BOOL;
typedef uint64_t QWORD;
typedef uint32_t UINT;
typedef long LONG;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef void* (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 0x102u
#define WAIT_FAILED 0xFFFFFFFFu
#define WM_USER 0x400u
#define MAX_PATH 260

/* ---- dynamic libraries ---------------------------------------------------
 * A bare file name is looked for first in the directory of the module that
 * calls LoadLibraryA (for the engine: the directory holding libkestrune.so),
 * then in the directory of this platform library, each time as DIR/FILE and
 * then DIR/kestrune/FILE (where the run-time libraries are installed), then
 * along the usual search path.  On failure GetLastError() gives a
 * non-zero number and the loader's own text goes to the debug output. */
KP_API HMODULE WINAPI LoadLibraryA(const char* file);
KP_API FARPROC WINAPI GetProcAddress(HMODULE module, const char* name);
KP_API BOOL WINAPI FreeLibrary(HMODULE module);
/* Last failure of a platform call on the calling thread (0 = none). */
KP_API DWORD WINAPI GetLastError(void);
/* Path of a loaded module; module 0 = the host executable.  Returns the length
 * written (without the zero), truncated to size - 1; 0 on failure. */
KP_API DWORD WINAPI GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

/* ---- windows and messages -------------------------------------------------
 * Windows are made by the host through kestrune_host.h.  Posting never blocks
 * and never allocates (real-time safe); an unknown or destroyed window gives 0. */
KP_API BOOL WINAPI PostMessageA(HWND window, UINT msg, WPARAM wparam, LPARAM lparam);
typedef BOOL (WINAPI* WNDENUMPROC)(HWND window, LPARAM lparam);
/* Calls fn for each live message window made on thread `thread_id`. */
KP_API BOOL WINAPI EnumThreadWindows(DWORD thread_id, WNDENUMPROC fn, LPARAM lparam);
KP_API DWORD WINAPI GetCurrentThreadId(void);

/* ---- threads and semaphores ------------------------------------------------
 * Handles from CreateThread and CreateSemaphoreA are released by CloseHandle.
 * WaitForSingleObject on a thread waits for it to end; on a semaphore it takes
 * one count.  Timeouts in milliseconds, INFINITE waits for ever. */
typedef DWORD (WINAPI* LPTHREAD_START_ROUTINE)(void* param);
KP_API HANDLE WINAPI CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE fn,
                                  void* param, DWORD flags, DWORD* thread_id);
KP_API HANDLE WINAPI CreateSemaphoreA(void* security, LONG initial, LONG maximum, const char* name);
KP_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);
KP_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD timeout_ms);
KP_API BOOL WINAPI CloseHandle(HANDLE object);
KP_API void WINAPI Sleep(DWORD ms);
/* Milliseconds since an arbitrary start, monotonic. */
KP_API DWORD WINAPI GetTickCount(void);

/* ---- debugger output --------------------------------------------------------
 * Goes to the listener set with kh_set_debug_listener and, when the environment
 * variable KESTRUNE_DEBUG_OUTPUT is "stderr" or a file path, there as well. */
KP_API void WINAPI OutputDebugStringA(const char* text);

/* ---- render settings ----------------------------------------------------------
 * Threads the MIDI synthesis of an offline export may use (the MIDI add-on's
 * BASS_ATTRIB_MIDI_JOBS), from KESTRUNE_RENDER_JOBS: 1..8, and 1 when unset
 * or not a number in that range.  Playback always renders on one. */
KP_API int kp_render_jobs(void);

/* ---- files and directories ----------------------------------------------------
 * The CRT names the engine uses; each returns 0 on success and -1 with errno set
 * (EEXIST, ENOENT, EACCES, ... from <cerrno>) on failure. */
KP_API int _mkdir(const char* path);
/* 0 when `path` exists and is a directory, -1 otherwise. */
KP_API int kp_directory_exists(const char* path);
/* Flushes the file at `path` to the storage device (fsync), so that a rename
 * over an older file can never leave a file whose data was lost. */
KP_API int kp_sync_file(const char* path);
/* The same for the directory holding `path`, so that a rename in it lasts. */
KP_API int kp_sync_parent_directory(const char* path);
/* Thread-safe local time: fills the nine fields of struct tm from <ctime>
 * for `seconds` since the epoch (a time_t; int64_t keeps the header C89). */
struct tm;
KP_API int kp_localtime(int64_t seconds, struct tm* out);

/* Opens an existing file for reading without ever waiting on it: the open
 * does not block (a FIFO without a writer, a device), and anything but a
 * regular file is refused with EISDIR (a directory) or EINVAL (a FIFO,
 * socket or device).  The stream blocks normally once open.  Null with errno
 * set on failure. */
KP_API FILE* kp_open_regular_file(const char* path);
/* Bytes an unprivileged writer may still put on the file system that holds
 * `path` (a file or directory that exists).  0, or -1 with errno set. */
KP_API int kp_free_space(const char* path, uint64_t* bytes);

/* An advisory lock on a whole file, for one process at a time: opens or
 * creates `path` (left empty: it costs no room on a full disk) and takes an
 * exclusive lock without waiting.  Returns a handle (0 or more) for
 * kp_unlock_file, or -1 with errno: EWOULDBLOCK when another process holds
 * the lock.  The lock ends with kp_unlock_file or with the process (also
 * after kill -9); it is not inherited by programs the process starts. */
KP_API int kp_lock_file(const char* path);
/* Drops the lock; a negative handle is ignored. */
KP_API void kp_unlock_file(int handle);

/* ---- real-time sections ---------------------------------------------------
 * KESTRUNE_REALTIME_SCOPE at the top of a block marks it (and everything it
 * calls) as real-time: in the build for the real-time sanitizer
 * (KESTRUNE_REALTIME_CHECKS, scripts/rtsan.sh) every allocation, lock, sleep or
 * file call made inside is reported.  Elsewhere it compiles away.  The
 * sanitizer's entry points are weak, so the shared libraries link on their own
 * and the host program (linked with -fsanitize=realtime) brings the run-time. */
#if defined(__cplusplus) && defined(KESTRUNE_REALTIME_CHECKS)
extern "C" __attribute__((weak)) void __rtsan_realtime_enter(void);
extern "C" __attribute__((weak)) void __rtsan_realtime_exit(void);
struct KpRealtimeScope {
    KpRealtimeScope() {
        if (__rtsan_realtime_enter) __rtsan_realtime_enter();
    }
    ~KpRealtimeScope() {
        if (__rtsan_realtime_exit) __rtsan_realtime_exit();
    }
    KpRealtimeScope(const KpRealtimeScope&) = delete;
    KpRealtimeScope& operator=(const KpRealtimeScope&) = delete;
};
#define KESTRUNE_REALTIME_SCOPE KpRealtimeScope kp_realtime_scope_
#endif
#ifndef KESTRUNE_REALTIME_SCOPE
#define KESTRUNE_REALTIME_SCOPE (void)0
#endif

#endif
