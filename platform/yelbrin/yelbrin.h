/* yelbrin.h: the FLAC decoding plug-in ("yelbrin.bin") for BASS_PluginLoad.
 * It binds through halvor_plugin.h and has no other entry point. */
#ifndef YELBRIN_H
#define YELBRIN_H

#include "halvor_plugin.h"

KP_API const HalvorDecoder* WINAPI halvor_plugin_decoder(void);

#endif
