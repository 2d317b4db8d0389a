// libFuzzer target: a memory image given to BASS_StreamCreateFile, and, when
// a stream opens, everything it decodes.  The FLAC plug-in is loaded from
// KESTRUNE_LIB_DIR (or the build's library directory) when present.
#include "halvor.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef HALVOR_FUZZ_LIB_DIR
#define HALVOR_FUZZ_LIB_DIR "."
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        const char* dir = std::getenv("KESTRUNE_LIB_DIR");
        BASS_PluginLoad((std::string(dir ? dir : HALVOR_FUZZ_LIB_DIR) + "/yelbrin.bin").c_str(), 0);
        return true;
    }();
    (void)ready;
    BASS_SetDevice(0);
    HSTREAM s = BASS_StreamCreateFile(TRUE, data, 0, size, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!s) return 0;
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(s, &info);
    BASS_ChannelGetLength(s, BASS_POS_BYTE);
    std::vector<float> buf(4096);
    // Bounded: a tiny image may still claim a long stream.
    for (int i = 0; i < 256; ++i) {
        DWORD n = BASS_ChannelGetData(s, buf.data(), static_cast<DWORD>(buf.size() * 4));
        if (n == 0 || n == static_cast<DWORD>(-1)) break;
    }
    BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE);
    BASS_ChannelGetData(s, buf.data(), 64);
    BASS_StreamFree(s);
    return 0;
}
