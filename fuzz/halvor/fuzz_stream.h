// What the halvor fuzz targets share: the core started once (with the FLAC
// plug-in from KESTRUNE_LIB_DIR or the build's library directory), and a
// bounded decode of a stream that opened.
#pragma once

#include "halvor.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifndef HALVOR_FUZZ_LIB_DIR
#define HALVOR_FUZZ_LIB_DIR "."
#endif

inline void FuzzStartCore() {
    static bool ready = [] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        const char* dir = std::getenv("KESTRUNE_LIB_DIR");
        BASS_PluginLoad((std::string(dir ? dir : HALVOR_FUZZ_LIB_DIR) + "/yelbrin.bin").c_str(), 0);
        return true;
    }();
    (void)ready;
    BASS_SetDevice(0);
}

// Reads the stream's facts, decodes a bounded part of it (a tiny image may
// still claim a long stream), seeks back and reads again, then frees it.
inline void FuzzDecodeAndFree(HSTREAM s) {
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(s, &info);
    BASS_ChannelGetLength(s, BASS_POS_BYTE);
    std::vector<float> buf(4096);
    for (int i = 0; i < 256; ++i) {
        DWORD n = BASS_ChannelGetData(s, buf.data(), static_cast<DWORD>(buf.size() * 4));
        if (n == 0 || n == static_cast<DWORD>(-1)) break;
    }
    BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE);
    BASS_ChannelGetData(s, buf.data(), 64);
    BASS_StreamFree(s);
}
