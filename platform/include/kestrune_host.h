/* kestrune_host.h: what a host program needs besides kestrune.h to drive the
 * engine on this platform: message windows that the engine posts to, and the
 * engine's debug output.  Exported by the platform library (libkplatform.so).
 *
 * Messages: the engine posts progress and completion (0x501 ... 0x532) with
 * PostMessageA; each window holds a bounded queue of KH_WINDOW_QUEUE_CAPACITY
 * messages.  A post to a full queue is dropped and counted, never blocks.
 */
#ifndef KESTRUNE_HOST_H
#define KESTRUNE_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KH_API __declspec(dllexport)
#else
#define KH_API __attribute__((visibility("default")))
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

#ifdef __cplusplus
}
#endif
#endif
