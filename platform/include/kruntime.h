/* kruntime.h: how each run-time library header declares its entry points.
 *
 * A library header lists its entry points once, as an X-macro of
 * X(return type, name, (parameters)).  KR_DECLARE_FUNCTIONS turns the list
 * into prototypes for the library itself and for programs that link it;
 * KR_DECLARE_POINTERS turns it into function-pointer globals of the same
 * names for the engine, which binds them by name at initialisation.
 */
#ifndef KRUNTIME_H
#define KRUNTIME_H

#include "kplatform.h"

#define KR_PROTOTYPE(ret, name, params) KP_API ret WINAPI name params;
#define KR_POINTER(ret, name, params) \
    typedef ret(WINAPI* name##_fn) params; \
    extern name##_fn name;
#define KR_DECLARE_FUNCTIONS(list) list(KR_PROTOTYPE)
#define KR_DECLARE_POINTERS(list) list(KR_POINTER)
/* For libraries with the C calling convention (LAME, zlib). */
#define KR_CDECL_POINTER(ret, name, params) \
    typedef ret (*name##_fn) params; \
    extern name##_fn name;
#define KR_DECLARE_CDECL_POINTERS(list) list(KR_CDECL_POINTER)

#endif
