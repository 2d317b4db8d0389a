/* halvor_plugin.h: the interface between the core and a decoding plug-in given
 * to BASS_PluginLoad (for example yelbrin.bin, FLAC).  A plug-in exports one
 * function, halvor_plugin_decoder, returning a table of plain functions; the
 * core tries each loaded plug-in's decoder for a file or memory image that its
 * own decoders do not recognise.  Decoders deliver interleaved float frames. */
#ifndef HALVOR_PLUGIN_H
#define HALVOR_PLUGIN_H

#include "kplatform.h"

typedef struct {
    DWORD freq;     /* sample rate of the source */
    DWORD chans;    /* 1..8 */
    DWORD origres;  /* bits per sample of the source */
    QWORD frames;   /* total frames, 0 = unknown */
} HalvorDecoderInfo;

typedef struct {
    const char* name;  /* format name, for BASS_CHANNELINFO */
    DWORD ctype;       /* channel type value reported for such streams */
    /* Opens a decoder over a memory image that the caller keeps alive; returns
     * its state, or NULL when the data is not this format or is damaged. */
    void* (*open_memory)(const void* data, QWORD size, HalvorDecoderInfo* info);
    /* Opens a decoder over a file; NULL as above. */
    void* (*open_file)(const char* path, HalvorDecoderInfo* info);
    /* Reads up to `frames` frames; returns the count read, 0 at the end, -1 on a damaged stream. */
    long (*read)(void* state, float* out, DWORD frames);
    /* Moves to a frame; 0 on success. */
    int (*seek)(void* state, QWORD frame);
    void (*close)(void* state);
} HalvorDecoder;

typedef const HalvorDecoder*(WINAPI* halvor_plugin_decoder_fn)(void);
#define HALVOR_PLUGIN_ENTRY "halvor_plugin_decoder"

#endif
