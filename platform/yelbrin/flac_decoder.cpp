// FLAC decoding for the core's plug-in loader.  The decoder itself comes with
// the audio run-time; until then the table recognises nothing, so the core
// reports such files as an unknown format.
#include "yelbrin.h"

namespace {
void* OpenNothing(const void*, QWORD, HalvorDecoderInfo*) { return nullptr; }
void* OpenNoFile(const char*, HalvorDecoderInfo*) { return nullptr; }
long ReadNothing(void*, float*, DWORD) { return -1; }
int SeekNothing(void*, QWORD) { return -1; }
void CloseNothing(void*) {}
const HalvorDecoder kDecoder = {"FLAC", 0x10900, OpenNothing, OpenNoFile, ReadNothing, SeekNothing, CloseNothing};
}  // namespace

extern "C" KP_EXPORT const HalvorDecoder* WINAPI halvor_plugin_decoder(void) { return &kDecoder; }
