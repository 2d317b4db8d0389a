/* zelpho.h: the compressor ("Zelpho.dll"), a thin forwarding library over
 * zlib's compress and uncompress.  Define ZELPHO_DYNAMIC for pointers. */
#ifndef ZELPHO_H
#define ZELPHO_H

#include "kruntime.h"

#define ZELPHO_OK 0
#define ZELPHO_BUF_ERROR (-5)
#define ZELPHO_MEM_ERROR (-4)
#define ZELPHO_DATA_ERROR (-3)

/* zlib's own calling convention, not the engine's __stdcall */
#define ZELPHO_ENTRY_POINTS(X)                                                                   \
    X(int, compress, (unsigned char* dest, unsigned long* dest_len, const unsigned char* source, unsigned long source_len)) \
    X(int, uncompress, (unsigned char* dest, unsigned long* dest_len, const unsigned char* source, unsigned long source_len))

#ifdef ZELPHO_DYNAMIC
KR_DECLARE_CDECL_POINTERS(ZELPHO_ENTRY_POINTS)
#endif

#endif
