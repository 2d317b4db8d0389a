// Effect chains: order by priority, parameter records kept and returned,
// refusals, and effects going with their channel.
#include "fixtures.h"
#include "halvor_internal.h"
#include "saltrup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::vector<HFX> Chain(DWORD channel) {
    HFX list[16];
    DWORD n = halvor_channel_fx_list(channel, list, 16);
    return std::vector<HFX>(list, list + n);
}

TEST(EffectChain, OrderedByPriorityThenByWhenSet) {
    EnsureNoSound();
    ASSERT_NE(BASS_FX_GetVersion(), 0u);  // the add-on's kinds (rotate, compressor) come with saltrup.bin
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    HFX echo = BASS_ChannelSetFX(s, BASS_FX_DX8_ECHO, 0);
    HFX reverb = BASS_ChannelSetFX(s, BASS_FX_DX8_REVERB, 5);
    HFX eq = BASS_ChannelSetFX(s, BASS_FX_DX8_PARAMEQ, 0);
    HFX rotate = BASS_ChannelSetFX(s, BASS_FX_BFX_ROTATE, -3);
    ASSERT_TRUE(echo && reverb && eq && rotate);
    EXPECT_EQ(Chain(s), (std::vector<HFX>{reverb, echo, eq, rotate}));
    ASSERT_TRUE(BASS_FXSetPriority(rotate, 10));
    ASSERT_TRUE(BASS_FXSetPriority(echo, 0));  // re-set: goes after the others of priority 0
    EXPECT_EQ(Chain(s), (std::vector<HFX>{rotate, reverb, eq, echo}));
    ASSERT_TRUE(BASS_ChannelRemoveFX(s, reverb));
    EXPECT_FALSE(BASS_ChannelRemoveFX(s, reverb));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(Chain(s), (std::vector<HFX>{rotate, eq, echo}));
    EXPECT_EQ(BASS_ChannelSetFX(s, 0x12345, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    BASS_StreamFree(s);
    EXPECT_FALSE(BASS_FXSetPriority(eq, 1));  // the chain went with its channel
}

TEST(EffectChain, ParametersStartAtDefaultsAndAreKeptAsSet) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    HFX fx = BASS_ChannelSetFX(s, BASS_FX_DX8_ECHO, 0);
    BASS_DX8_ECHO echo{};
    ASSERT_TRUE(BASS_FXGetParameters(fx, &echo));
    EXPECT_EQ(echo.fLeftDelay, 500.0f);
    echo.fWetDryMix = 30;
    echo.fLeftDelay = 120;
    echo.lPanDelay = TRUE;
    ASSERT_TRUE(BASS_FXSetParameters(fx, &echo));
    BASS_DX8_ECHO bad = echo;
    bad.fFeedback = 150;  // out of range: refused, the record stays
    EXPECT_FALSE(BASS_FXSetParameters(fx, &bad));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    BASS_DX8_ECHO back{};
    ASSERT_TRUE(BASS_FXGetParameters(fx, &back));
    EXPECT_EQ(back.fWetDryMix, 30.0f);
    EXPECT_EQ(back.fLeftDelay, 120.0f);
    EXPECT_EQ(back.fFeedback, 50.0f);
    EXPECT_EQ(back.lPanDelay, TRUE);

    HFX comp = BASS_ChannelSetFX(s, BASS_FX_BFX_COMPRESSOR2, 0);
    BASS_BFX_COMPRESSOR2 c{};
    ASSERT_TRUE(BASS_FXGetParameters(comp, &c));
    EXPECT_EQ(c.lChannel, BASS_BFX_CHANALL);
    c.fThreshold = -20;
    ASSERT_TRUE(BASS_FXSetParameters(comp, &c));
    BASS_BFX_COMPRESSOR2 c2{};
    BASS_FXGetParameters(comp, &c2);
    EXPECT_EQ(c2.fThreshold, -20.0f);
    BASS_StreamFree(s);
}

TEST(ChannelLock, HeldLockKeepsOtherThreadsOut) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    ASSERT_TRUE(BASS_ChannelLock(s, TRUE));
    std::atomic<bool> done{false};
    std::thread other([&] {
        BASS_ChannelSetFX(s, BASS_FX_DX8_CHORUS, 0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    BASS_ChannelSetFX(s, BASS_FX_DX8_CHORUS, 1);  // the holder itself goes on
    ASSERT_TRUE(BASS_ChannelLock(s, FALSE));
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(BASS_ChannelLock(s, FALSE));  // not held
    BASS_StreamFree(s);
}

// A thread marked real-time (a device's callback thread) never waits for the
// core lock: while a host holds it, reading the mix, its position and pushing
// captured data are answered busy at once; once it is free they work.
TEST(ChannelLock, ARealtimeThreadIsAnsweredBusyAtOnceWhileAHostHoldsTheLock) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    const std::vector<int16_t> data(100, 1000);
    ASSERT_EQ(BASS_StreamPutData(s, data.data(), 200), 200u);
    struct Answers {
        DWORD got = 0, pushed = 0;
        QWORD position = 0;
        int gotError = 0, pushError = 0, positionError = 0;
    };
    auto ask = [s, &data] {
        Answers a;
        std::thread device([&] {
            halvor_realtime_thread(TRUE);
            int16_t out[10];
            a.got = BASS_ChannelGetData(s, out, sizeof out);
            a.gotError = BASS_ErrorGetCode();
            a.position = BASS_ChannelGetPosition(s, BASS_POS_BYTE);
            a.positionError = BASS_ErrorGetCode();
            a.pushed = BASS_StreamPutData(s, data.data(), 20);
            a.pushError = BASS_ErrorGetCode();
        });
        device.join();  // with the lock held here: the thread ends only if it never waits
        return a;
    };
    ASSERT_TRUE(BASS_ChannelLock(s, TRUE));
    const Answers busy = ask();
    ASSERT_TRUE(BASS_ChannelLock(s, FALSE));
    EXPECT_EQ(busy.got, 0u);
    EXPECT_EQ(busy.gotError, BASS_ERROR_BUSY);
    EXPECT_EQ(busy.position, QWORD(-1));
    EXPECT_EQ(busy.positionError, BASS_ERROR_BUSY);
    EXPECT_EQ(busy.pushed, DWORD(-1));
    EXPECT_EQ(busy.pushError, BASS_ERROR_BUSY);

    const Answers free = ask();
    EXPECT_EQ(free.got, 20u);
    EXPECT_EQ(free.position, 20u);
    EXPECT_EQ(free.pushed, 200u);  // 180 left of the first push, and 20 more
    EXPECT_EQ(free.pushError, BASS_OK);
    BASS_StreamFree(s);
}

// A host that asks while a real-time thread holds the lock (inside a read)
// waits until that read is over; and a host taking the lock in a loop
// cannot keep a real-time thread out.
std::atomic<bool> g_inside{false}, g_finished{false};
DWORD WINAPI SlowProc(HSTREAM, void* buffer, DWORD length, void*) {
    if (!g_inside.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_finished = true;
    }
    std::memset(buffer, 0, length);
    return length;
}

TEST(ChannelLock, HostsWaitForARealtimeHolderAndCannotKeepItOut) {
    EnsureNoSound();
    g_inside = g_finished = false;
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, SlowProc, nullptr);
    ASSERT_NE(s, 0u);
    std::thread device([s] {
        halvor_realtime_thread(TRUE);
        int16_t out[64];
        EXPECT_EQ(BASS_ChannelGetData(s, out, sizeof out), sizeof out);
    });
    while (!g_inside.load()) std::this_thread::yield();
    EXPECT_NE(BASS_ChannelGetPosition(s, BASS_POS_BYTE), QWORD(-1));
    EXPECT_TRUE(g_finished.load()) << "the host took the lock inside the real-time thread's read";
    device.join();

    std::atomic<bool> stop{false};
    std::thread host([&] {
        int16_t out[64];
        while (!stop.load()) BASS_ChannelGetData(s, out, sizeof out);
    });
    int reads = 0, tries = 0;
    std::thread realtime([&] {
        halvor_realtime_thread(TRUE);
        int16_t out[64];
        for (; tries < 5000 && reads < 10; ++tries) {
            if (BASS_ChannelGetData(s, out, sizeof out) == sizeof out) ++reads;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    realtime.join();
    stop = true;
    host.join();
    EXPECT_EQ(reads, 10) << "a looping host kept the real-time thread out in " << tries << " tries";
    BASS_StreamFree(s);
}

}  // namespace

namespace {

void WINAPI Halve(HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* f = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) f[i] *= 0.5f;
}
void WINAPI AddTenth(HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* f = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) f[i] += 0.1f;
}

TEST(DspChain, ProceduresRunInPriorityOrderOnFloatBlocks) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);  // 16-bit stream
    std::vector<int16_t> data(100, 16384);  // 0.5
    BASS_StreamPutData(s, data.data(), 200);
    HDSP halve = BASS_ChannelSetDSP(s, Halve, nullptr, 1);
    HDSP add = BASS_ChannelSetDSP(s, AddTenth, nullptr, 2);  // runs first
    HFX echo = BASS_ChannelSetFX(s, BASS_FX_DX8_ECHO, 3);
    ASSERT_TRUE(halve && add && echo);
    const BASS_DX8_ECHO dry{0, 50, 500, 500, FALSE};  // all dry: the procedures alone change the block
    ASSERT_TRUE(BASS_FXSetParameters(echo, &dry));
    EXPECT_EQ(Chain(s), (std::vector<HFX>{echo, add, halve}));
    float out[10];
    ASSERT_EQ(BASS_ChannelGetData(s, out, sizeof out | BASS_DATA_FLOAT), sizeof out);
    EXPECT_FLOAT_EQ(out[0], (0.5f + 0.1f) * 0.5f);
    EXPECT_FALSE(BASS_ChannelRemoveFX(s, halve));  // a DSP is not an effect
    ASSERT_TRUE(BASS_ChannelRemoveDSP(s, add));
    ASSERT_EQ(BASS_ChannelGetData(s, out, sizeof out | BASS_DATA_FLOAT), sizeof out);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    BASS_StreamFree(s);
    EXPECT_FALSE(BASS_ChannelRemoveDSP(s, halve));
}

}  // namespace
