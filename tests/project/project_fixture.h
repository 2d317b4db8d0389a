// The engine's model (ModelFixture) with the analyser, the FLAC plug-in and a
// message window as the export window: what project saving and loading use.
// Helpers write packed and source files of known samples and read files back.
#pragma once

#include "../playback/model_fixture.h"
#include "kestrune_host.h"
#include "project/flac_blocks.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Turns known samples into WAV bytes, moves bytes to and from disk and sets up the surroundings of
// the project code. TestSamples gives the same samples for the same seed, WaveFileBytes puts the
// header of WaveHeaderBytes in front, and tests compare that with what ReadBytes finds.
// ProjectFixture hands its window to the engine through g.exportWindow; Messages() empties that
// window's queue, so each call returns only what was posted since the last one.
inline std::vector<uint8_t> WaveHeaderBytes(int channels, uint32_t dataBytes) {
    std::vector<uint8_t> h(44);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(&h[0], "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36 on top of the data.
    put(4, dataBytes + 36, 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, uint32_t(channels), 2);
    put(24, 44100, 4);
    put(28, 88200u * uint32_t(channels), 4);
    put(32, 2u * uint32_t(channels), 2);
    put(34, 16, 2);
    std::memcpy(&h[36], "data", 4);
    put(40, dataBytes, 4);
    return h;
}

// Samples that exercise every bit: a noisy ramp with both extremes.
inline std::vector<int16_t> TestSamples(size_t count, uint32_t seed) {
    std::vector<int16_t> s(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        // The ramp runs from -10000 to 9999 and the noise adds -128 to 127, so the sum fits 16
        // bits without wrapping.
        s[i] = int16_t(int32_t(i * 37 % 20000) - 10000 + int32_t(x >> 24) - 128);
    }
    if (count > 2) {
        s[1] = -32768;
        s[2] = 32767;
    }
    return s;
}

inline std::vector<uint8_t> WaveFileBytes(int channels, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b = WaveHeaderBytes(channels, uint32_t(samples.size() * 2));
    for (int16_t v : samples) {
        b.push_back(uint8_t(uint16_t(v)));
        b.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns; earlier contents are replaced.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    // A missing file reads as an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

class ProjectFixture : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        ASSERT_TRUE(LoadRuntimeLibrary(RuntimeLibrary::Analyser));
        BASS_PluginLoad(kFlacPluginFile, 0);
        window = kh_window_create();
        g.exportWindow = window;
    }
    void TearDown() override {
        // The engine's pointer goes first, so that it does not name a destroyed window during the
        // rest of the teardown.
        g.exportWindow = nullptr;
        kh_window_destroy(window);
        ModelFixture::TearDown();
        BASS_PluginFree(0);
    }
    // Every message posted so far, in order.
    std::vector<std::pair<uint32_t, uintptr_t>> Messages() {
        std::vector<std::pair<uint32_t, uintptr_t>> out;
        uint32_t msg = 0;
        uintptr_t wparam = 0;
        while (kh_window_wait(window, 0, &msg, &wparam, nullptr)) out.emplace_back(msg, wparam);
        return out;
    }
    int Count(const std::vector<std::pair<uint32_t, uintptr_t>>& messages, uint32_t id) {
        int n = 0;
        for (const auto& m : messages) n += m.first == id;
        return n;
    }
    void* window = nullptr;
};
