/* morrant.h: the MP3 encoder ("morrant.bin"), a thin forwarding library over
 * Debian's libmp3lame: the LAME calls the engine makes, bound by name.
 * Define MORRANT_DYNAMIC for function pointers. */
#ifndef MORRANT_H
#define MORRANT_H

#include "kruntime.h"

typedef struct lame_global_struct lame_global_flags;
typedef lame_global_flags* lame_t;

/* presets for lame_set_preset (LAME's own numbering) */
#define MORRANT_PRESET_V2 480 /* variable bit rate, about 190 kbit/s */
#define MORRANT_PRESET_STANDARD 1001
#define MORRANT_PRESET_EXTREME 1002
#define MORRANT_PRESET_INSANE 1003
#define MORRANT_PRESET_MEDIUM 1006

/* LAME's own calling convention, not the engine's __stdcall */
#define MORRANT_ENTRY_POINTS(X)                                                                  \
    X(lame_t, lame_init, (void))                                                                 \
    X(int, lame_init_params, (lame_t gf))                                                        \
    X(int, lame_set_preset, (lame_t gf, int preset))                                             \
    X(int, lame_set_in_samplerate, (lame_t gf, int rate))                                        \
    X(int, lame_set_num_channels, (lame_t gf, int channels))                                     \
    X(int, lame_encode_buffer, (lame_t gf, const short* left, const short* right, const int samples, unsigned char* mp3buf, const int mp3buf_size)) \
    X(int, lame_encode_buffer_interleaved, (lame_t gf, short* pcm, int samples, unsigned char* mp3buf, int mp3buf_size)) \
    X(int, lame_encode_flush, (lame_t gf, unsigned char* mp3buf, int size))                      \
    X(int, lame_close, (lame_t gf))                                                              \
    X(void, id3tag_init, (lame_t gf))                                                            \
    X(void, id3tag_v2_only, (lame_t gf))                                                         \
    X(void, id3tag_set_title, (lame_t gf, const char* title))                                    \
    X(void, id3tag_set_album, (lame_t gf, const char* album))                                    \
    X(void, id3tag_set_comment, (lame_t gf, const char* comment))

#ifdef MORRANT_DYNAMIC
KR_DECLARE_CDECL_POINTERS(MORRANT_ENTRY_POINTS)
#endif
/* The library itself has no code of its own: its dependency on libmp3lame
 * makes these names resolve through it. */

#endif
