// The automatic input level, the record test, the record input settings and
// the level and volume exports.
#include "core/module_state.h"
#include "devices/device_state.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "recording/input_control.h"
#include "recording/take_state.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Builds 441 mono samples, 10 ms at 44100 Hz, silent except for the peak and a half-size sample of
// the opposite sign, so the loudest value has to be found by magnitude. Negating -32768 happens in
// int, so halving it gives 16384 without overflow, and a peak of 0 gives pure silence.
std::vector<int16_t> Block(int16_t peak) {
    std::vector<int16_t> b(441, 0);
    b[100] = peak;
    b[200] = int16_t(-peak / 2);
    return b;
}

// Waits in slices of 20 ms until the deadline. Messages with another id are taken off the queue
// and dropped, so a later wait can't find them; wparam is written only on a match.
bool NextMessage(void* window, uint32_t id, uintptr_t* wparam, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint32_t m;
    uintptr_t w;
    while (std::chrono::steady_clock::now() < end) {
        if (!kh_window_wait(window, 20, &m, &w, nullptr)) continue;
        if (m == id) {
            *wparam = w;
            return true;
        }
    }
    return false;
}

}  // namespace

// The level control on its own, without devices: volume, take peak and
// posted percent for each block.
TEST(AutoLevel, LowersClippingBlocksAndRaisesQuietTakes) {
    void* window = kh_window_create();
    // Lowering scales the volume by 31744 / peak: full scale at 1.0 gives about 0.9688, posted as
    // 97. Raising goes by the take's peak, not the block's: 15360 is half of 30720, so 0.5 doubles
    // to 1.0.
    struct Case {
        const char* what;
        float volume;
        uint32_t takePeak;
        int16_t blockPeak;
        float expectVolume;
        int expectPosted;  // -1: nothing posted
    } cases[] = {
        {"full scale at 1.0", 1.0f, 0, 32767, 31744.0f / 32767.0f, 97},
        {"-32768 counts as 32768", 1.0f, 0, -32768, 31744.0f / 32768.0f, 97},
        {"exactly 31744 is kept", 1.0f, 0, 31744, 1.0f, -1},
        {"quiet take doubled", 0.5f, 15360, 100, 1.0f, 100},
        {"take peak 30720 is loud enough", 0.5f, 30720, 100, 0.5f, -1},
        {"silence never raises", 0.5f, 0, 0, 0.5f, -1},
        {"never below 0.01", 0.0102f, 0, 32767, 0.0102f, 0},
    };
    for (const Case& c : cases) {
        // Volume, take peak and the adjust switch are globals that MeasureInput works on, so each
        // row sets them afresh.
        gDevices.inputDevice = -1;
        gDevices.inputVolume = c.volume;
        gTake.takePeak.store(c.takePeak);
        gTake.autoAdjust.store(1);
        g.playWindow = window;
        const std::vector<int16_t> b = Block(c.blockPeak);
        MeasureInput(b.data(), uint32_t(b.size() * 2));
        // The tolerance is tight enough for the 0.01 floor: 0.0102 lowered once would be about
        // 0.00988, which is 0.0003 away and fails.
        EXPECT_NEAR(gDevices.inputVolume, c.expectVolume, 1e-4) << c.what;
        // The capture thread only asks for the device's volume; a host applies it.
        const float asked = gTake.inputVolumeRequest.exchange(-1.0f);
        // The exchange also puts back -1, the value for no request, so one row's request can't
        // pass for the next one's.
        EXPECT_FLOAT_EQ(asked, c.expectVolume != c.volume ? c.expectVolume : -1.0f) << c.what;
        EXPECT_GE(gTake.takePeak.load(), uint32_t(std::abs(int(c.blockPeak)))) << c.what;
        uint32_t m = 0;
        uintptr_t w = 0;
        const bool posted = kh_window_wait(window, 0, &m, &w, nullptr) != 0;
        // An expectation of 0 matches neither branch: the floor row accepts a message or none.
        if (c.expectPosted < 0) {
            EXPECT_FALSE(posted) << c.what;
        } else if (c.expectPosted > 0) {
            ASSERT_TRUE(posted) << c.what;
            EXPECT_EQ(m, 0x50Au);
            EXPECT_EQ(int(w), c.expectPosted) << c.what;
        }
        // Empties the queue, so that a leftover message isn't read as the next row's result.
        while (kh_window_wait(window, 0, &m, &w, nullptr)) {
        }
    }
    gTake.autoAdjust.store(0);
    g.playWindow = nullptr;
    kh_window_destroy(window);
}

class InputControl : public ::testing::Test {
protected:
    void SetUp() override {
        capture = scratch.path + "loud.wav";
        std::vector<int16_t> loud(10 * 44100);
        // A square wave of 50 samples low and 50 high, so every 10 ms of it holds full-scale
        // samples of both signs, above the 31744 limit.
        for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 50) % 2 ? 32767 : -32767;
        WriteWav(capture, loud, 1);
        // Both variables are set before the engine is built, so they already hold during its
        // start.
        setenv("KESTRUNE_CAPTURE_WAV", capture.c_str(), 1);
        setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
        engine = std::make_unique<Engine>(8);
        ASSERT_TRUE(engine->ready);
        int32_t out = 1, outCh = -1, in = 0, inCh = -1;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    }
    // Members are destroyed in reverse order, so the engine goes before the directory that holds
    // its capture file.
    TempDir scratch;
    std::string capture;
    std::unique_ptr<Engine> engine;
};

TEST_F(InputControl, RecordTestMetersAndLowersAClippingInputWithoutWritingATake) {
    const std::string take = engine->work + "temp/~0FCBC24501511d1AFC700C04FB99436";
    std::error_code ec;
    // Clears any earlier take, so the check after the stop speaks for this test alone; with the
    // error code a missing file doesn't throw.
    fs::remove(take, ec);
    EXPECT_EQ(KE_SetRecordAutoAdjust(1), 0u);
    ASSERT_EQ(KE_RecordTest(engine->window), 0u);
    uintptr_t percent = 0;
    ASSERT_TRUE(NextMessage(engine->window, 0x50A, &percent, 3000)) << "no automatic level message";
    EXPECT_EQ(percent, 97u);
    // A record test does not switch type 1 to the level.
    EXPECT_LE(KE_GetStreamVolume(1), 97);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_FALSE(fs::exists(take)) << "a record test wrote a take";
    EXPECT_EQ(KE_AudioGetLength(0), 0u);
}

TEST_F(InputControl, SettingsKeepTheirValuesAndRefuseBadOnes) {
    EXPECT_EQ(KE_SetRecordBlank(-1), 1u);
    EXPECT_EQ(KE_SetRecordBlank(25), 0u);
    EXPECT_EQ(KE_SetRecordBlank(-5), 1u);
    EXPECT_FLOAT_EQ(gDevices.recordLatency, 25.0f) << "a refused value changed the latency";
    EXPECT_EQ(KE_SetRecordChannels(5), 0u);
    EXPECT_EQ(KE_SetRecordChannels(2), 0u);
    EXPECT_EQ(KE_SetRecordChannels(2), 0u);
    const int32_t buffer = KE_GetMidiInBuffer();
    // The offset makes the request differ from the current value whatever that is; the call
    // reports success all the same.
    EXPECT_EQ(KE_SetMidiInBuffer(buffer + 40), 0u);
    EXPECT_EQ(KE_GetMidiInBuffer(), buffer) << "stored without a MIDI input";
    EXPECT_EQ(KE_SetRecordMoniter(1), 0u);
}

TEST_F(InputControl, VolumesReadBackInPercentAndBadTypesAreLogged) {
    LogCapture log;
    EXPECT_EQ(KE_SetStreamVolume(0, 0.8f), 0u);
    EXPECT_EQ(KE_GetStreamVolume(0), 80);
    // Shows that the percentage is rounded: 99.5 reads as 100, where truncation would give 99.
    EXPECT_EQ(KE_SetStreamVolume(0, 0.995f), 0u);
    EXPECT_EQ(KE_GetStreamVolume(0), 100);
    EXPECT_EQ(KE_SetStreamVolume(1, 0.5f), 0u);
    EXPECT_EQ(KE_GetStreamVolume(1), 50);
    for (int type : {3, 7, -1}) EXPECT_EQ(KE_GetStreamVolume(type), 0) << type;
    EXPECT_EQ(log.CountStartingWith("Invalid channel type."), 3);
    for (int type : {2, 4, 5}) EXPECT_EQ(KE_GetStreamVolume(type), 0) << type;
    EXPECT_EQ(KE_SetStreamVolume(4, 0.3f), 0x80004005u);
    EXPECT_EQ(KE_SetStreamVolume(2, 0.3f), 0x80004005u);
    // The call returns the failure code and still changes the accompaniment volume. Both results
    // fit 2 * (1 - value) capped at 1: 0.75 gives 0.5, and 0.2 gives 1.6, held at 1.0.
    EXPECT_EQ(KE_SetVolumeBanlance(0.75f), 0x80004005u);
    EXPECT_FLOAT_EQ(gDevices.accompanimentVolume, 0.5f);
    EXPECT_EQ(KE_SetVolumeBanlance(0.2f), 0x80004005u);
    EXPECT_FLOAT_EQ(gDevices.accompanimentVolume, 1.0f);
    // Latency: a remeasure gives output plus input; the plain read the output alone.
    const float total = KE_GetLatency(1);
    EXPECT_GE(total, 0.0f);
    const float output = KE_GetLatency(0);
    // The input share may be zero, so equality passes, with a small margin for float rounding.
    EXPECT_LE(output, total + 1e-3f);
}
