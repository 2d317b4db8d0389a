// Reading what the null output played (its KESTRUNE_NULL_OUTPUT_WAV
// capture: 44,100 Hz stereo 16-bit after a 44-byte header) for the playback
// tests: the frames so far, the mono mix, and sample-exact onsets; and the
// fixture that opens the null output with its capture and the small GM font
// (unless the fixture says otherwise).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrune.h"
#include "devices/device_state.h"
#include "test_support.h"
#include <chrono>
#include <cstdlib>
#include <thread>

constexpr int kRate = 44100;

inline std::vector<float> CapturedMono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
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
    auto size = static_cast<long long>(in.tellg());
    return size > 44 ? size_t(size - 44) / 4 : 0;
}

// Sample-exact onsets: the first sample above `threshold` after at least
// `quiet` samples whose 1 ms peaks stayed under half the threshold (tails of
// reverb keep single samples from ever being silent).
inline std::vector<long> Onsets(const std::vector<float>& x, size_t from, float threshold, size_t quiet = kRate / 20) {
    constexpr size_t kBlock = kRate / 1000;
    std::vector<long> out;
    size_t calm = quiet;
    for (size_t b = from; b + kBlock <= x.size(); b += kBlock) {
        float peak = 0;
        size_t first = 0;
        for (size_t i = b; i < b + kBlock; ++i) {
            float a = std::fabs(x[i]);
            if (a > threshold && !first) first = i;
            peak = std::max(peak, a);
        }
        if (first && calm >= quiet) out.push_back(long(first));
        // A block on the way up (a ramp, a sine's first cycle) keeps the calm.
        if (first) calm = 0;
        else if (peak < threshold / 2) calm += kBlock;
    }
    return out;
}

constexpr const char* kCaptureFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class NullOutputPlay : public ::testing::Test {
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
        std::strncpy(slot.data(), kCaptureFont, slot.size() - 1);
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
    bool withFont = true;      // the default fonts set at the start
};

