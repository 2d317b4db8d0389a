// The multichannel driver add-on on its virtual driver and on a real JACK
// server (dummy backend): channels, the per-buffer callback, formats, errors,
// private drivers and a server that dies under a running driver.
#include "halvor.h"
#include "sound_servers.h"
#include "test_support.h"
#include "vindeck.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// The driver's thread writes these counts while the test thread polls them, hence the atomics.
// Declare a log before its DriverGuard: locals are destroyed in reverse order, so the driver stops
// before the log goes away.
struct CallbackLog {
    std::atomic<int> outputCalls{0}, inputCalls{0};
    std::atomic<DWORD> lastOutputLength{0}, lastInputLength{0};
};

// Writes a half-scale square wave in the channel's 16-bit or float format.
DWORD WINAPI ToneProc(BOOL input, DWORD, void* buffer, DWORD length, void* user) {
    auto* log = static_cast<CallbackLog*>(user);
    if (input) {
        log->inputCalls++;
        log->lastInputLength = length;
        return 0;
    }
    log->outputCalls++;
    log->lastOutputLength = length;
    auto* s = static_cast<int16_t*>(buffer);
    // A peak of 16384 out of 32768 is the 0.5 that the level checks expect. The sign changes after
    // 64 samples, an even number, so both samples of an interleaved stereo frame match and each
    // half wave of a pair lasts 32 frames.
    for (DWORD i = 0; i < length / 2; ++i) s[i] = (i / 64) % 2 ? 16384 : -16384;
    return length;
}

// Polls at 10 ms steps for about 3 seconds at most, then returns without failing the test, so the
// caller has to check the count itself.
void WaitForCalls(const std::atomic<int>& calls, int n) {
    for (int i = 0; i < 300 && calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Closes the driver when a test ends, also when a failed ASSERT returns early. One driver is open
// per process, and one left open would make the next BASS_ASIO_Init fail with
// BASS_ASIO_ERROR_ALREADY. The results are ignored because a test may have stopped or freed the
// driver itself.
struct DriverGuard {
    ~DriverGuard() {
        BASS_ASIO_Stop();
        BASS_ASIO_Free();
    }
};

TEST(VirtualDriver, ListsItselfWithNamedChannelsAndOneUnnamed) {
    IsolateFromSystemServers();
    BASS_ASIO_DEVICEINFO info{};
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(0, &info));
    EXPECT_STREQ(info.name, "Virtual multichannel driver");
    EXPECT_STREQ(info.driver, "vindeck:virtual");
    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    BASS_ASIO_CHANNELINFO ch{};
    // Each loop ends at the first index that is refused, so the counter is left at the number of
    // channels: 0 to 7 are accepted, 8 is refused, and the count is 8.
    int outputs = 0, inputs = 0;
    while (BASS_ASIO_ChannelGetInfo(FALSE, outputs, &ch)) ++outputs;
    while (BASS_ASIO_ChannelGetInfo(TRUE, inputs, &ch)) ++inputs;
    EXPECT_EQ(outputs, 8);
    EXPECT_EQ(inputs, 8);
    ASSERT_TRUE(BASS_ASIO_ChannelGetInfo(FALSE, 3, &ch));
    EXPECT_STREQ(ch.name, "") << "output 3 is the unnamed one";
    // Indexes count from 0 but the names from 1, so input 2 is "Mic 3".
    ASSERT_TRUE(BASS_ASIO_ChannelGetInfo(TRUE, 2, &ch));
    EXPECT_STREQ(ch.name, "Mic 3");
    EXPECT_EQ(BASS_ASIO_ChannelGetInfo(FALSE, 8, &ch), FALSE);
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_ILLPARAM);
}

TEST(VirtualDriver, CallsBackOncePerBufferWithTheJoinedPairInItsFormat) {
    CallbackLog log;
    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    ASSERT_TRUE(BASS_ASIO_SetRate(44100));
    // Joining output 3 to output 2 lets the one callback on 2 fill both with interleaved samples.
    // Input 1 shares the log but is paused before the start, so its call count must stay 0 until
    // the pause is lifted below.
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 2, ToneProc, &log));
    ASSERT_TRUE(BASS_ASIO_ChannelJoin(FALSE, 3, 2));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(FALSE, 2, BASS_ASIO_FORMAT_16BIT));
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, 1, ToneProc, &log));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(TRUE, 1, BASS_ASIO_FORMAT_FLOAT));
    ASSERT_TRUE(BASS_ASIO_ChannelPause(TRUE, 1));
    // Taken before the start so that the wait for the first buffer is part of the measured time. A
    // driver that ran its callbacks as fast as it could would finish far below the bound.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_ASIO_Start(0, 1));
    WaitForCalls(log.outputCalls, 20);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(log.outputCalls.load(), 20);
    // Clock-paced: 20 buffers of 256 frames take about 116 ms.
    EXPECT_GT(seconds, 0.08);
    EXPECT_EQ(log.lastOutputLength.load(), 256u * 2 * 2) << "256 frames, 2 channels, 16-bit";
    EXPECT_EQ(log.inputCalls.load(), 0) << "a paused input is not called";
    EXPECT_NEAR(BASS_ASIO_ChannelGetLevel(FALSE, 2), 0.5, 0.01);
    EXPECT_NEAR(BASS_ASIO_ChannelGetLevel(FALSE, 3), 0.5, 0.01);
    // Output 0 was not enabled, so it has to stay silent while the pair plays.
    EXPECT_EQ(BASS_ASIO_ChannelGetLevel(FALSE, 0), 0.0f);
    EXPECT_EQ(BASS_ASIO_GetLatency(FALSE), 256u);

    // Lifts the pause on the running driver: the input has to join in without a stop and a new
    // start.
    ASSERT_TRUE(BASS_ASIO_ChannelReset(TRUE, 1, BASS_ASIO_RESET_PAUSE));
    WaitForCalls(log.inputCalls, 3);
    EXPECT_GE(log.inputCalls.load(), 3);
    EXPECT_EQ(log.lastInputLength.load(), 256u * 4) << "one float channel";
    // Channel -1 addresses the master volume. The 30 ms pause covers about five buffers of 5.8 ms,
    // so the level is measured again at the new volume: 0.5 * 0.5 = 0.25.
    ASSERT_TRUE(BASS_ASIO_ChannelSetVolume(FALSE, -1, 0.5f));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_NEAR(BASS_ASIO_ChannelGetLevel(FALSE, 2), 0.25, 0.01) << "the master volume scales the pair";
}

// A capture callback measures the latency as it goes (the take recorder
// does); the host stopping the driver meanwhile must not wait for it forever.
std::atomic<int> g_latencyAsks{0};
DWORD WINAPI MeasuringProc(BOOL input, DWORD, void*, DWORD length, void*) {
    if (input) {
        // Both calls go back into the library from its own callback, which is where a lock held by
        // BASS_ASIO_Stop could block. The counter shows that the calls really were answered.
        if (BASS_ASIO_GetLatency(FALSE) > 0 && BASS_ASIO_ChannelGetLevel(TRUE, 0) >= 0) g_latencyAsks++;
        return 0;
    }
    // Claims a full buffer without writing to it; this test does not look at the sound.
    return length;
}

TEST(VirtualDriver, CallbacksMayAskForLatencyWhileTheHostStops) {
    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, 0, MeasuringProc, nullptr));
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 0, MeasuringProc, nullptr));
    // Twenty short runs give the stop many chances to land inside a callback. A deadlock would
    // show as a test that hangs, not as a failed check. The channels stay enabled over a stop, so
    // each round can start again without new setup.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(BASS_ASIO_Start(64, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_TRUE(BASS_ASIO_Stop());
    }
    EXPECT_GT(g_latencyAsks.load(), 0);
}

// An output whose callback comes short plays silence for the rest of the
// buffer and counts those frames into the run-time's underrun count, where
// the engine reads a take's dropouts.  Silence before the output's first
// audio is no dropout.  The proc answers by its call number: nothing before
// call `from`, full buffers up to call `until`, nothing after it; or half a
// buffer each call.
struct ShortOutput {
    // 1 << 30 is a call number no run gets near, so by default the source never ends.
    int from = 0, until = 1 << 30;
    bool half = false;
    std::atomic<int> calls{0};
};
DWORD WINAPI ShortOutputProc(BOOL input, DWORD, void* buffer, DWORD length, void* user) {
    auto* o = static_cast<ShortOutput*>(user);
    if (input) return 0;
    // fetch_add returns the count before this call, so calls are numbered from 0. With from = 0
    // and until = 5, calls 0 to 4 give a full buffer and call 5 is the first to give nothing.
    const int call = o->calls.fetch_add(1);
    if (call < o->from || call >= o->until) return 0;
    const DWORD given = o->half ? length / 2 : length;
    // The samples are zeros on purpose: an underrun is judged by the length returned, not by how
    // the buffer sounds, so delivered silence must not be counted.
    std::memset(buffer, 0, given);
    return given;
}

TEST(VirtualDriver, AnOutputThatComesShortCountsItsSilenceAsUnderrun) {
    IsolateFromSystemServers();
    struct Case {
        const char* name;
        int from, until;
        bool half;
    };
    const Case cases[] = {
        {"a source that keeps up", 0, 1 << 30, false},
        {"a source that starts late", 5, 1 << 30, false},
        {"a source that stops after 5 buffers", 0, 5, false},
        {"a source that gives half of each buffer", 0, 1 << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made afresh for each case and declared before the guard, so the driver has stopped
        // calling the proc by the time this object is destroyed. The guard also frees the driver,
        // which lets the next case open it.
        ShortOutput o;
        o.from = c.from;
        o.until = c.until;
        o.half = c.half;
        ASSERT_TRUE(BASS_ASIO_Init(0, 0));
        DriverGuard guard;
        // A joined 16-bit pair: the count is in frames, not bytes or channels.
        ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 0, ShortOutputProc, &o));
        ASSERT_TRUE(BASS_ASIO_ChannelJoin(FALSE, 1, 0));
        ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_16BIT));
        // The count runs on across drivers and cases, so only its growth during this run is
        // compared. The error code is checked because the returned number alone does not show
        // whether the option is known.
        const DWORD before = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
        ASSERT_EQ(BASS_ErrorGetCode(), BASS_OK);
        ASSERT_TRUE(BASS_ASIO_Start(256, 1));
        WaitForCalls(o.calls, 12);
        // Stop comes before both counts are read; otherwise another buffer could arrive between
        // the two readings and they would no longer match.
        ASSERT_TRUE(BASS_ASIO_Stop());
        const int calls = o.calls.load();
        ASSERT_GE(calls, 12);
        // With 14 calls, the source that stops after 5 buffers is (14 - 5) * 256 = 2304 frames
        // short, and the half source (14 - 1) * 128 = 1664, since its first buffer is not counted.
        // The other two cases expect 0, also for the late start.
        const DWORD silent = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before;
        // After the first audio: each empty buffer is 256 frames short, each half one 128.
        const DWORD expected = c.half ? DWORD(calls - 1) * 128 : DWORD(std::max(0, calls - c.until)) * 256;
        EXPECT_EQ(silent, expected) << calls << " buffers";
    }
}

TEST(VirtualDriver, RefusesWhatItCannotDo) {
    CallbackLog log;
    struct Case {
        const char* what;
        BOOL result;
        int error;
    };
    // Before a driver is open.
    std::vector<Case> cases = {
        {"enable without init", BASS_ASIO_ChannelEnable(FALSE, 0, ToneProc, &log), BASS_ASIO_ERROR_INIT},
        {"panel without init", BASS_ASIO_ControlPanel(), BASS_ASIO_ERROR_INIT},
        {"start without init", BASS_ASIO_Start(0, 1), BASS_ASIO_ERROR_INIT},
        {"bad device", BASS_ASIO_Init(99, 0), BASS_ASIO_ERROR_DEVICE},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.what;
    }
    // Must come before the BASS_ASIO_Init below: freeing is refused as well while no driver is
    // open.
    EXPECT_FALSE(BASS_ASIO_Free());
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_INIT);

    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    // The tested call is an argument, so it has finished before the body runs, and the error code
    // read here is the one it left. Do not put another library call in between.
    auto check = [](const char* what, BOOL result, int error) {
        EXPECT_FALSE(result) << what;
        EXPECT_EQ(BASS_ASIO_ErrorGetCode(), error) << what;
    };
    check("second init", BASS_ASIO_Init(0, 0), BASS_ASIO_ERROR_ALREADY);
    // Has to stay ahead of the successful enable further down, because it needs a driver that is
    // open with no channel enabled.
    check("start with no channel", BASS_ASIO_Start(0, 1), BASS_ASIO_ERROR_NOCHAN);
    check("no panel here", BASS_ASIO_ControlPanel(), BASS_ASIO_ERROR_NOTAVAIL);
    check("24-bit", BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_24BIT), BASS_ASIO_ERROR_FORMAT);
    // The virtual driver has outputs 0 to 7, so 8 is the first index past the end, here and in the
    // join below.
    check("channel past the end", BASS_ASIO_ChannelEnable(FALSE, 8, ToneProc, &log), BASS_ASIO_ERROR_ILLPARAM);
    check("join past the end", BASS_ASIO_ChannelJoin(FALSE, 8, 7), BASS_ASIO_ERROR_ILLPARAM);
    check("join to itself", BASS_ASIO_ChannelJoin(FALSE, 1, 1), BASS_ASIO_ERROR_ILLPARAM);
    check("channel rate other than the driver's", BASS_ASIO_ChannelSetRate(FALSE, 0, 22050), BASS_ASIO_ERROR_FORMAT);
    check("pause a disabled channel", BASS_ASIO_ChannelPause(TRUE, 0), BASS_ASIO_ERROR_ILLPARAM);
    check("negative volume", BASS_ASIO_ChannelSetVolume(FALSE, 0, -1.0f), BASS_ASIO_ERROR_ILLPARAM);
    // From here a valid channel is enabled and the driver runs, which the remaining checks need:
    // they are about calls made in the wrong state, not about bad arguments.
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 0, ToneProc, &log));
    ASSERT_TRUE(BASS_ASIO_Start(0, 1));
    check("enable while started", BASS_ASIO_ChannelEnable(FALSE, 2, ToneProc, &log), BASS_ASIO_ERROR_START);
    check("second start", BASS_ASIO_Start(0, 1), BASS_ASIO_ERROR_ALREADY);
    ASSERT_TRUE(BASS_ASIO_Stop());
    check("second stop", BASS_ASIO_Stop(), BASS_ASIO_ERROR_START);
}

// The loopback: every input hears the playing outputs one output and one
// input latency late on the driver's frame count, bit for bit in 16-bit,
// and the positions tell which driver frames a callback's buffer holds.
struct LoopbackLog {
    std::atomic<QWORD> outputFrames{0};  // output frames written so far
    std::atomic<int> outputPositionErrors{0}, inputCalls{0}, mismatches{0}, heardSignal{0};
    // QWORD(-1) means that no input callback has come yet; 0 would not do, as it is a real frame
    // number.
    std::atomic<QWORD> firstInput{QWORD(-1)};
    // A plain field, because the test sets it while the input is still paused, and only the input
    // branch of LoopbackProc reads it.
    QWORD roundTrip = 0;
    // Each run of the test starts from an empty log (gtest_repeat runs it
    // again in the same process, and the driver counts from 0 again).
    void Reset() {
        outputFrames = 0;
        outputPositionErrors = inputCalls = mismatches = heardSignal = 0;
        firstInput = QWORD(-1);
        roundTrip = 0;
    }
};
LoopbackLog g_loopback;

// A fixed function of the frame number, so the input side can work out what was played without
// keeping a copy. It takes 16 bits from bit 13 up: frame 0 gives 0, and frame 1 gives 324027, cut
// to 61883, which is -3653 as a signed sample.
int16_t SignalAt(QWORD frame) { return static_cast<int16_t>(((frame * 2654435761u) >> 13) & 0xFFFF); }

DWORD WINAPI LoopbackProc(BOOL input, DWORD, void* buffer, DWORD length, void*) {
    LoopbackLog& l = g_loopback;
    auto* s = static_cast<int16_t*>(buffer);
    if (!input) {
        // Inside an output callback the position is the first frame of the buffer being filled, so
        // it must equal the frames written by the calls before. A skipped or repeated buffer shows
        // up as a difference.
        const QWORD first = BASS_ASIO_GetPosition(FALSE);
        if (first != l.outputFrames.load()) l.outputPositionErrors++;
        // Four bytes make one frame here: two channels of 16 bits, both given the same sample.
        for (DWORD i = 0; i < length / 4; ++i) s[2 * i] = s[2 * i + 1] = SignalAt(first + i);
        l.outputFrames += length / 4;
        return length;
    }
    const DWORD frames = length / 2;
    // The input position stands at the end of the buffer just captured, so the buffer's length is
    // taken off: position 320 with 64 frames means that the buffer holds frames 256 to 319.
    const QWORD first = BASS_ASIO_GetPosition(TRUE) - frames;
    if (l.firstInput.load() == QWORD(-1)) l.firstInput = first;
    l.inputCalls++;
    for (DWORD i = 0; i < frames; ++i) {
        const QWORD j = first + i;
        // Before one round trip has passed nothing can have come back. With a round trip of 348,
        // frame 347 must be silent and frame 348 must hold SignalAt(0). Matches on a zero sample
        // are not counted as heard, so a silent loopback cannot pass.
        const int16_t expected = j >= l.roundTrip ? SignalAt(j - l.roundTrip) : 0;
        if (s[i] != expected) l.mismatches++;
        else if (expected != 0) l.heardSignal++;
    }
    return 0;
}

TEST(VirtualDriver, LoopbackInputsHearTheOutputsOneRoundTripLate) {
    g_loopback.Reset();
    EXPECT_EQ(BASS_ASIO_GetPosition(TRUE), QWORD(-1));
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_INIT);
    // The configured latency in every form the variable takes.
    struct LatencyCase {
        // The latency expected on top of the buffer, for outputs and for inputs; a single number
        // in the variable sets both.
        const char* value;
        DWORD out, in;  // frames at 44,100 Hz beside the 256-frame buffer
    };
    // Milliseconds become frames by rounding: 12 ms is 529.2 and gives 529, 7 ms is 308.7 and
    // gives 309. A negative part, a value as large as 20000 and text that is no number all count
    // as 0, and a bad first part leaves the second in force.
    for (const LatencyCase& c : {LatencyCase{"", 0, 0}, LatencyCase{"10", 441, 441}, LatencyCase{"12,7", 529, 309},
                                 LatencyCase{"-5,3", 0, 132}, LatencyCase{"20000", 0, 0}, LatencyCase{"x", 0, 0}}) {
        setenv("KESTRUNE_VIRTUAL_LATENCY_MS", c.value, 1);
        ASSERT_TRUE(BASS_ASIO_Init(0, 0));
        EXPECT_EQ(BASS_ASIO_GetLatency(FALSE), 256 + c.out) << "'" << c.value << "'";
        EXPECT_EQ(BASS_ASIO_GetLatency(TRUE), 256 + c.in) << "'" << c.value << "'";
        // Frees the driver in every round so that the next value meets a newly opened one; a
        // second BASS_ASIO_Init on an open driver is refused.
        ASSERT_TRUE(BASS_ASIO_Free());
    }

    setenv("KESTRUNE_VIRTUAL_LATENCY_MS", "3,2", 1);
    setenv("KESTRUNE_VIRTUAL_LOOPBACK", "1", 1);
    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 0, LoopbackProc, nullptr));
    ASSERT_TRUE(BASS_ASIO_ChannelJoin(FALSE, 1, 0));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_16BIT));
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, 2, LoopbackProc, nullptr));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(TRUE, 2, BASS_ASIO_FORMAT_16BIT));
    // Paused before the start so that the outputs run alone first and the input joins a clock that
    // is already moving.
    ASSERT_TRUE(BASS_ASIO_ChannelPause(TRUE, 2));
    // Open but not started is a different error from not open at all, which was checked at the top
    // of the test.
    EXPECT_EQ(BASS_ASIO_GetPosition(FALSE), QWORD(-1));
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_START);
    ASSERT_TRUE(BASS_ASIO_Start(64, 1));
    // Cleared once the driver runs, so that later tests do not inherit the settings. The latencies
    // read next must still be the configured ones: 3 ms is 132 frames and 2 ms is 88.
    unsetenv("KESTRUNE_VIRTUAL_LOOPBACK");
    unsetenv("KESTRUNE_VIRTUAL_LATENCY_MS");
    EXPECT_EQ(BASS_ASIO_GetLatency(FALSE), 64u + 132u);
    EXPECT_EQ(BASS_ASIO_GetLatency(TRUE), 64u + 88u);
    // 64 + 132 + 64 + 88 = 348 frames. This has to be set before the pause is lifted, since the
    // input callback compares against it from its first buffer.
    g_loopback.roundTrip = BASS_ASIO_GetLatency(FALSE) + BASS_ASIO_GetLatency(TRUE);
    // The input joins late: its first frame is wherever the clock stands
    // (once the output has played a few buffers, however late a busy machine
    // starts the driver's thread).
    for (int i = 0; i < 1000 && g_loopback.outputFrames.load() < 4 * 64; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(g_loopback.outputFrames.load(), 4u * 64) << "the output never played";
    ASSERT_TRUE(BASS_ASIO_ChannelReset(TRUE, 2, BASS_ASIO_RESET_PAUSE));
    WaitForCalls(g_loopback.inputCalls, 60);
    ASSERT_TRUE(BASS_ASIO_Stop());
    EXPECT_GE(g_loopback.inputCalls.load(), 60);
    EXPECT_GT(g_loopback.firstInput.load(), 0u) << "the input joined at the clock's frame, not at 0";
    // The clock moves by whole buffers, so the input can join only at a multiple of 64.
    EXPECT_EQ(g_loopback.firstInput.load() % 64, 0u);
    EXPECT_EQ(g_loopback.outputPositionErrors.load(), 0) << "the output position is not the frames written before";
    EXPECT_EQ(g_loopback.mismatches.load(), 0) << "input frames that are not the output one round trip before";
    // 60 calls bring 3840 frames. Taking off up to 348 silent ones at the start leaves 3492, so
    // 3200 still has room for samples that happen to be zero.
    EXPECT_GT(g_loopback.heardSignal.load(), 50 * 64);
}

// Without the loopback the inputs play the capture file from the driver's
// frame 0, looped, its channels mixed to one, bit for bit in 16-bit.
std::atomic<int> g_captureCalls{0}, g_captureMismatches{0};
// Not a multiple of the 128-frame buffer, so the loop point falls inside one: the buffer from
// frame 4992 wraps after 8 samples.
constexpr QWORD kCaptureFrames = 5000;
DWORD WINAPI CaptureProc(BOOL input, DWORD, void* buffer, DWORD length, void*) {
    if (!input) return length;
    const auto* s = static_cast<const int16_t*>(buffer);
    const QWORD first = BASS_ASIO_GetPosition(TRUE) - length / 2;
    for (DWORD i = 0; i < length / 2; ++i)
        if (s[i] != SignalAt((first + i) % kCaptureFrames)) g_captureMismatches++;
    g_captureCalls++;
    return 0;
}

TEST(VirtualDriver, InputsPlayTheCaptureFileWithoutTheLoopback) {
    g_captureCalls = g_captureMismatches = 0;  // a repeated run counts afresh
    TempDir dir;
    const std::string wav = dir.path + "capture.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Both channels carry the same sample, so mixing them to one gives that sample back and the
    // comparison can be exact.
    std::vector<int16_t> frames(2 * kCaptureFrames);
    for (QWORD k = 0; k < kCaptureFrames; ++k) frames[2 * k] = frames[2 * k + 1] = SignalAt(k);
    sf_writef_short(f, frames.data(), kCaptureFrames);
    // Closing completes the WAV header, so it has to come before the driver opens the file.
    sf_close(f);
    setenv("KESTRUNE_CAPTURE_WAV", wav.c_str(), 1);
    ASSERT_TRUE(BASS_ASIO_Init(0, 0));
    DriverGuard guard;
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, 5, CaptureProc, nullptr));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(TRUE, 5, BASS_ASIO_FORMAT_16BIT));
    ASSERT_TRUE(BASS_ASIO_Start(128, 1));
    unsetenv("KESTRUNE_CAPTURE_WAV");
    // 60 buffers of 128 are 7680 frames, more than the 5000 in the file.
    WaitForCalls(g_captureCalls, 60);  // past the file's end: it loops
    ASSERT_TRUE(BASS_ASIO_Stop());
    EXPECT_GE(g_captureCalls.load(), 60);
    EXPECT_EQ(g_captureMismatches.load(), 0);
}

TEST(PrivateDriver, DriverFilesAreAcceptedOrRefused) {
    TempDir dir;
    std::string good = dir.path + "asio4all.dll", noFloat = dir.path + "nofloat.drv", other = dir.path + "other.dll";
    std::ofstream(good) << "vindeck-driver\ninputs=4\noutputs=6\n";
    std::ofstream(noFloat) << "vindeck-driver\nfloat=0\n";
    std::ofstream(other) << "MZ\x90\x00 not a driver file";
    BASS_ASIO_GUID clsid{0x232685C6, 0x6548, 0x49D8, {0x84, 0x6D, 0x41, 0x41, 0xA3, 0xEF, 0x75, 0x60}};

    // Failure is all bits set, not 0, because 0 is a valid device index.
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    EXPECT_EQ(BASS_ASIO_AddDevice(&clsid, other.c_str(), "Other"), kFailed);
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_DRIVER);
    EXPECT_EQ(BASS_ASIO_AddDevice(&clsid, (dir.path + "missing.dll").c_str(), "Missing"), kFailed);
    EXPECT_EQ(BASS_ASIO_AddDevice(nullptr, good.c_str(), "No class"), kFailed);
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_ILLPARAM);

    DWORD added = BASS_ASIO_AddDevice(&clsid, good.c_str(), "ASIO4ALL v2 built-in");
    ASSERT_NE(added, kFailed);
    EXPECT_EQ(BASS_ASIO_AddDevice(&clsid, good.c_str(), "ASIO4ALL v2 built-in"), added) << "adding again finds it";
    BASS_ASIO_DEVICEINFO info{};
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(added, &info));
    EXPECT_STREQ(info.name, "ASIO4ALL v2 built-in");
    EXPECT_EQ(std::string(info.driver), good);
    ASSERT_TRUE(BASS_ASIO_Init(static_cast<int>(added), 0));
    BASS_ASIO_CHANNELINFO ch{};
    // The file asks for 6 outputs and 4 inputs, so output 5 is the last one accepted, and output 6
    // and input 4 are the first refused.
    EXPECT_TRUE(BASS_ASIO_ChannelGetInfo(FALSE, 5, &ch));
    EXPECT_FALSE(BASS_ASIO_ChannelGetInfo(FALSE, 6, &ch));
    EXPECT_FALSE(BASS_ASIO_ChannelGetInfo(TRUE, 4, &ch));
    ASSERT_TRUE(BASS_ASIO_Free());

    DWORD plain = BASS_ASIO_AddDevice(&clsid, noFloat.c_str(), "No float");
    ASSERT_NE(plain, kFailed);
    ASSERT_TRUE(BASS_ASIO_Init(static_cast<int>(plain), 0));
    DriverGuard guard;
    // float=0 takes away the float format but must leave 16-bit usable.
    EXPECT_TRUE(BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_16BIT));
    EXPECT_FALSE(BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_FLOAT));
    EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ASIO_ERROR_FORMAT);
}

TEST(JackDriver, KestruneSoundServersZeroLeavesTheServerOut) {
    JackServer server(44100, 256);
    ASSERT_TRUE(server.running()) << "jackd -d dummy did not start";
    BASS_ASIO_DEVICEINFO info{};
    setenv("KESTRUNE_SOUND_SERVERS", "0", 1);
    // Index 0 goes first because listing from 0 is what asks for the drivers again. The results
    // are kept and checked only after the variable is cleared, so a failed check cannot leave it
    // set for later tests.
    const bool virtualListed = BASS_ASIO_GetDeviceInfo(0, &info);
    const bool jackListed = BASS_ASIO_GetDeviceInfo(1, &info) && std::strcmp(info.name, "JACK Audio Connection Kit") == 0;
    unsetenv("KESTRUNE_SOUND_SERVERS");
    EXPECT_TRUE(virtualListed);
    EXPECT_FALSE(jackListed) << "no JACK client is opened when the servers are left out";
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(0, &info));
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(1, &info)) << "the next listing asks the server again";
    EXPECT_STREQ(info.name, "JACK Audio Connection Kit");
}

TEST(JackDriver, RunsOnTheServerAndSurvivesItsDeath) {
    JackServer server(44100, 256);
    ASSERT_TRUE(server.running()) << "jackd -d dummy did not start";
    BASS_ASIO_DEVICEINFO info{};
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(0, &info)) << "listing from 0 asks for the drivers again";
    ASSERT_TRUE(BASS_ASIO_GetDeviceInfo(1, &info)) << "the JACK driver follows the virtual one";
    EXPECT_STREQ(info.name, "JACK Audio Connection Kit");
    ASSERT_TRUE(BASS_ASIO_Init(1, 0));
    EXPECT_TRUE(BASS_ASIO_SetRate(44100));
    EXPECT_FALSE(BASS_ASIO_SetRate(48000)) << "the server's rate is fixed";
    BASS_ASIO_CHANNELINFO ch{};
    ASSERT_TRUE(BASS_ASIO_ChannelGetInfo(FALSE, 0, &ch));
    EXPECT_STREQ(ch.name, "playback_1");
    ASSERT_TRUE(BASS_ASIO_ChannelGetInfo(TRUE, 1, &ch));
    EXPECT_STREQ(ch.name, "capture_2");

    CallbackLog log;
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(FALSE, 0, ToneProc, &log));
    ASSERT_TRUE(BASS_ASIO_ChannelJoin(FALSE, 1, 0));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(FALSE, 0, BASS_ASIO_FORMAT_16BIT));
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, 0, ToneProc, &log));
    ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(TRUE, 0, BASS_ASIO_FORMAT_16BIT));
    ASSERT_TRUE(BASS_ASIO_Start(0, 1));
    WaitForCalls(log.outputCalls, 10);
    EXPECT_GE(log.outputCalls.load(), 10);
    EXPECT_GE(log.inputCalls.load(), 10);
    EXPECT_EQ(log.lastOutputLength.load(), 256u * 2 * 2);
    EXPECT_EQ(log.lastInputLength.load(), 256u * 2);
    EXPECT_GE(BASS_ASIO_GetLatency(FALSE), 256u);
    EXPECT_NEAR(BASS_ASIO_ChannelGetLevel(FALSE, 0), 0.5, 0.01);

    server.Kill();
    // Gives the client time to notice the death. The next 100 ms would hold about 17 buffers of
    // 5.8 ms, so a driver still calling back would change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int before = log.outputCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.outputCalls.load(), before) << "no callbacks from a dead server";
    // The result is not checked, as the driver may already count as stopped once its server is
    // gone; freeing it must still succeed.
    BASS_ASIO_Stop();
    EXPECT_TRUE(BASS_ASIO_Free());
    ASSERT_TRUE(BASS_ASIO_Init(0, 0)) << "another driver opens after the server died";
    EXPECT_TRUE(BASS_ASIO_Free());
}

}  // namespace
