// The engine started through its exports on the null output, whose capture
// file (KESTRUNE_NULL_OUTPUT_WAV) the playback tests read, with the virtual
// clock at `speed` times real time and the default fonts set (unless the
// fixture says otherwise).
#pragma once

#include "kestrune.h"

#include "devices/device_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kRate = 44100;

// The capture as mono floats (it is 16-bit stereo).
inline std::vector<float> CapturedMono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    std::vector<float> mono;
    for (size_t i = 44; i + 3 < data.size(); i += 4) {
        int16_t l, r;
        std::memcpy(&l, &data[i], 2);
        std::memcpy(&r, &data[i + 2], 2);
        mono.push_back((l + r) / 65536.0f);
    }
    return mono;
}

inline size_t CapturedFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<long long>(in.tellg());
    return size > 44 ? size_t(size - 44) / 4 : 0;
}

class NullOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoadRuntimeLibrariesByPath();
        capture = dir.path + "out.wav";
        setenv("KESTRUNE_NULL_OUTPUT_WAV", capture.c_str(), 1);
        setenv("KESTRUNE_VIRTUAL_SPEED", speed, 1);
        ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
        int32_t out = 1, outCh = -1, in = -1, inCh = -1;
        KE_SetIODevice(&out, &outCh, &in, &inCh);
        unsetenv("KESTRUNE_NULL_OUTPUT_WAV");
        unsetenv("KESTRUNE_VIRTUAL_SPEED");
        if (gDevices.outputDevice != 1 || (CapturedFrames(capture) == 0 && !WaitFrames(1)))
            GTEST_SKIP() << "no null output capture on this build";
        if (withFont) SetFont();
    }
    void TearDown() override { KE_DestroyObjects(); }

    void SetFont() {
        std::vector<char> slot(kFontPathSlotBytes, 0);
        std::strncpy(slot.data(), kFont, slot.size() - 1);
        ASSERT_EQ(KE_SetDefaultFont(1, slot.data()), 0u);
    }

    static constexpr size_t kFontPathSlotBytes = 256;

    // Waits until the capture holds `frames` more frames than now (at most as
    // long as real time would take, and 5 s more).
    bool WaitFrames(size_t frames) {
        const size_t target = CapturedFrames(capture) + frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) +
                              std::chrono::milliseconds(frames * 1000 / kRate);
        while (std::chrono::steady_clock::now() < deadline) {
            if (CapturedFrames(capture) >= target) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    size_t Seconds(double s) const { return size_t(s * kRate); }

    TempDir dir;
    std::string capture;
    const char* speed = "25";  // the virtual clock against real time
    bool withFont = true;
};
