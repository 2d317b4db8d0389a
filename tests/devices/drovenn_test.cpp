// The shared-endpoint add-on: the virtual pair (clock-paced null output with
// its capture file, input fed from a WAV file, the loopback of the output),
// the mix format setting, errors, and the endpoints of a real PulseAudio
// server with a null sink.
#include "drovenn.h"
#include "halvor.h"
#include "sound_servers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Feed {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> calls{0};
    std::atomic<float> peak{0};
    float amplitude = 0.5f;
    DWORD chans = 2;
    int stopAfter = -1;  // input: return 0 on this call
};

// Output: a square wave at the feed's amplitude.  Input: records the peak.
DWORD WINAPI OutputFeed(void* buffer, DWORD length, void* user) {
    auto* f = static_cast<Feed*>(user);
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) s[i] = ((i / f->chans) / 32) % 2 ? f->amplitude : -f->amplitude;
    f->bytes += length;
    f->calls++;
    return length;
}

DWORD WINAPI InputFeed(void* buffer, DWORD length, void* user) {
    auto* f = static_cast<Feed*>(user);
    auto* s = static_cast<const float*>(buffer);
    float p = f->peak;
    for (DWORD i = 0; i < length / 4; ++i) p = std::max(p, std::fabs(s[i]));
    f->peak = p;
    f->bytes += length;
    int n = ++f->calls;
    return n == f->stopAfter ? 0 : 1;
}

void WriteToneWav(const std::string& path, int rate, int chans, double seconds, float amplitude) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = chans;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(static_cast<size_t>(rate * seconds) * chans);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * (i / chans) / rate));
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / chans));
    sf_close(f);
}

void Wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct EndpointGuard {
    explicit EndpointGuard(DWORD d) : device(d) {}
    ~EndpointGuard() {
        if (BASS_WASAPI_SetDevice(device)) BASS_WASAPI_Free();
    }
    DWORD device;
};

// An endpoint whose source stops handing over audio plays silence once its
// buffer runs dry, and counts those frames into the run-time's underrun
// count, where the engine reads a take's dropouts; a source that keeps up
// adds nothing.
std::atomic<int> g_starve_after{-1};  // calls that give audio, then none (-1: always)
std::atomic<int> g_starve_calls{0};
DWORD WINAPI StarvingOutput(void* buffer, DWORD length, void*) {
    const int call = g_starve_calls.fetch_add(1);
    if (g_starve_after.load() >= 0 && call >= g_starve_after.load()) return 0;
    std::memset(buffer, 0, length);
    return length;
}

TEST(VirtualEndpoints, AnOutputThatRunsDryCountsItsSilenceAsUnderrun) {
    IsolateFromSystemServers();
    setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
    for (const int starveAfter : {-1, 5}) {
        SCOPED_TRACE(starveAfter < 0 ? "a source that keeps up" : "a source that stops");
        g_starve_after = starveAfter;
        g_starve_calls = 0;
        // A buffer of 0.4 s (0.1 s of real time at 4x): a device thread kept
        // from it longer by a loaded core does play silence, and counts it.
        ASSERT_TRUE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.4f, 0.01f, StarvingOutput, nullptr));
        EndpointGuard guard(0);
        const DWORD before = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
        ASSERT_EQ(BASS_ErrorGetCode(), BASS_OK);
        ASSERT_TRUE(BASS_WASAPI_Start());
        Wait(200);  // 0.8 s of the device's time, 8 buffers
        ASSERT_TRUE(BASS_WASAPI_Stop(TRUE));
        const DWORD silent = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before;
        if (starveAfter < 0) EXPECT_EQ(silent, 0u);
        else EXPECT_GE(silent, 4410u) << "at least a tenth of a second of silence";
    }
    unsetenv("KESTRUNE_VIRTUAL_SPEED");
}

// An endpoint output pulls its mix through the run-time's core while a host
// thread reads another stream in a loop, each read holding the core for
// 2 ms: the device's tries are answered busy, but it must still get its
// turns and keep its buffer filled.  (With the host standing back for a
// fixed 2 ms after a single busy answer, and the device asking again only a
// quarter period later, it played silence for 80 to 90 % of the time.)
HSTREAM g_device_mix = 0;
DWORD WINAPI PullDeviceMix(void* buffer, DWORD length, void*) {
    const DWORD got = BASS_ChannelGetData(g_device_mix, buffer, length);
    return got == DWORD(-1) ? 0 : got;
}
DWORD WINAPI SilentSource(HSTREAM, void* buffer, DWORD length, void*) {
    std::memset(buffer, 0, length);
    return length;
}
DWORD WINAPI SlowSource(HSTREAM, void* buffer, DWORD length, void*) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < end) {
    }
    std::memset(buffer, 0, length);
    return length;
}

TEST(VirtualEndpoints, ALoopingHostCannotKeepAnOutputFromItsMix) {
    IsolateFromSystemServers();
    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the no-sound device of decoding streams (may be open already)
    g_device_mix = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, SilentSource, nullptr);
    const HSTREAM hostStream = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, SlowSource, nullptr);
    ASSERT_TRUE(g_device_mix && hostStream);
    ASSERT_TRUE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, PullDeviceMix,
                                 nullptr));
    EndpointGuard guard(0);
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(150);  // the first fill
    const DWORD before = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread host([&] {
        std::vector<float> block(2048);
        while (!stop.load()) BASS_ChannelGetData(hostStream, block.data(), DWORD(block.size() * sizeof(float)));
    });
    Wait(600);
    stop = true;
    host.join();
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 44100;
    ASSERT_TRUE(BASS_WASAPI_Stop(TRUE));
    const DWORD silent = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before;
    EXPECT_LT(silent, played / 2) << "the device played silence for " << silent << " of " << played << " frames";
    BASS_StreamFree(hostStream);
    BASS_StreamFree(g_device_mix);
}

TEST(VirtualEndpoints, CatalogueFlagsAndMixFormat) {
    IsolateFromSystemServers();
    setenv("KESTRUNE_WASAPI_FORMAT", "48000x2", 1);
    setenv("KESTRUNE_WASAPI_UNPLUGGED", "1", 1);
    struct Expect {
        const char* name;
        DWORD flags;
    } expected[] = {
        {"Virtual output", BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT},
        {"Virtual input", BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | BASS_DEVICE_INPUT},
        {"Virtual output (loopback)", BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK},
        {"Virtual headphones", BASS_DEVICE_ENABLED | BASS_DEVICE_UNPLUGGED},
    };
    for (DWORD i = 0; i < 4; ++i) {
        BASS_WASAPI_DEVICEINFO info{};
        ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(i, &info)) << i;
        EXPECT_STREQ(info.name, expected[i].name);
        EXPECT_EQ(info.flags, expected[i].flags) << expected[i].name;
        EXPECT_EQ(info.mixfreq, 48000u);
        EXPECT_EQ(info.mixchans, 2u);
    }
    BASS_WASAPI_DEVICEINFO info{};
    EXPECT_FALSE(BASS_WASAPI_GetDeviceInfo(4, &info)) << "no sound server in this test";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);

    Feed feed;
    EXPECT_FALSE(BASS_WASAPI_Init(3, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.03f, OutputFeed, &feed));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE) << "an unplugged endpoint does not open";

    for (const char* bad : {"48000", "x2", "48000x0", "100x2", "48000x2junk"}) {
        setenv("KESTRUNE_WASAPI_FORMAT", bad, 1);
        ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(0, &info));
        EXPECT_EQ(info.mixfreq, 44100u) << bad << " falls back to the default";
    }
    unsetenv("KESTRUNE_WASAPI_FORMAT");
    unsetenv("KESTRUNE_WASAPI_UNPLUGGED");
}

TEST(VirtualEndpoints, OutputIsClockPacedCapturedAndScaledBySessionVolume) {
    TempDir dir;
    std::string wav = dir.path + "out.wav";
    setenv("KESTRUNE_WASAPI_FORMAT", "48000x2", 1);
    setenv("KESTRUNE_NULL_OUTPUT_WAV", wav.c_str(), 1);
    Feed feed;
    ASSERT_TRUE(BASS_WASAPI_Init(-1, 44100, 2, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, OutputFeed,
                                 &feed));
    EXPECT_EQ(BASS_WASAPI_GetDevice(), 0u) << "the default output is the virtual one";
    BASS_WASAPI_INFO info{};
    ASSERT_TRUE(BASS_WASAPI_GetInfo(&info));
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_EQ(info.buflen, 4800u * 8);
    EXPECT_EQ(BASS_WASAPI_GetLevel(), static_cast<DWORD>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
    {
        EndpointGuard guard(0);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(BASS_WASAPI_Start());
        Wait(300);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The device consumed about `seconds` of audio plus the buffer it keeps full.
        double fed = feed.bytes.load() / 8.0 / 48000.0;
        EXPECT_NEAR(fed, seconds + 0.1, 0.08);
        DWORD level = BASS_WASAPI_GetLevel();
        EXPECT_NEAR((level & 0xFFFF) / 32768.0, 0.5, 0.01);
        EXPECT_NEAR((level >> 16) / 32768.0, 0.5, 0.01);
        DWORD buffered = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE);
        EXPECT_GT(buffered, 0u);
        EXPECT_LE(buffered, info.buflen);
        ASSERT_TRUE(BASS_WASAPI_SetVolume(BASS_WASAPI_VOL_SESSION, 0.5f));
        Wait(100);
        EXPECT_NEAR((BASS_WASAPI_GetLevel() & 0xFFFF) / 32768.0, 0.25, 0.01);
        EXPECT_FALSE(BASS_WASAPI_SetVolume(BASS_WASAPI_VOL_SESSION, 1.5f));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        ASSERT_TRUE(BASS_WASAPI_Stop(TRUE));
        EXPECT_EQ(BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE), 0u) << "a reset empties the buffer";
    }
    unsetenv("KESTRUNE_NULL_OUTPUT_WAV");
    unsetenv("KESTRUNE_WASAPI_FORMAT");

    SF_INFO sf{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &sf);
    ASSERT_NE(f, nullptr) << "the null output wrote its capture file";
    EXPECT_EQ(sf.samplerate, 48000);
    EXPECT_GT(sf.frames, 48000 * 2 / 10);
    std::vector<float> frames(static_cast<size_t>(sf.frames) * 2);
    sf_readf_float(f, frames.data(), sf.frames);
    sf_close(f);
    float peak = 0;
    for (float v : frames) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5, 0.01) << "what the callback gave is what the device played";
}

TEST(VirtualEndpoints, InputDeliversTheCaptureFileAndStopsWhenAsked) {
    TempDir dir;
    std::string wav = dir.path + "in.wav";
    WriteToneWav(wav, 22050, 1, 0.2, 0.25f);  // short: it loops
    setenv("KESTRUNE_CAPTURE_WAV", wav.c_str(), 1);
    Feed feed;
    feed.stopAfter = 8;
    ASSERT_TRUE(BASS_WASAPI_Init(-2, 44100, 2, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, InputFeed,
                                 &feed));
    EndpointGuard guard(1);
    EXPECT_EQ(BASS_WASAPI_GetDevice(), 1u);
    ASSERT_TRUE(BASS_WASAPI_Start());
    for (int i = 0; i < 200 && feed.calls.load() < 8; ++i) Wait(10);
    Wait(150);
    EXPECT_EQ(feed.calls.load(), 8) << "returning 0 stops the input";
    EXPECT_EQ(feed.bytes.load(), 8u * 1323 * 2 * 4) << "periods of 30 ms at 44,100 Hz stereo float";
    EXPECT_NEAR(feed.peak.load(), 0.25, 0.01);
    unsetenv("KESTRUNE_CAPTURE_WAV");

    // Without a capture file the input is silent.
    ASSERT_TRUE(BASS_WASAPI_Free());
    Feed silent;
    ASSERT_TRUE(BASS_WASAPI_Init(1, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.03f, InputFeed, &silent));
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(100);
    EXPECT_GT(silent.calls.load(), 0);
    EXPECT_EQ(silent.peak.load(), 0.0f);
}

TEST(VirtualEndpoints, LoopbackHearsTheOutputAndBothOpenAtOnce) {
    Feed out, in;
    out.amplitude = 0.3f;
    ASSERT_TRUE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, OutputFeed, &out));
    EndpointGuard outGuard(0);
    ASSERT_TRUE(BASS_WASAPI_Init(2, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, InputFeed, &in));
    EndpointGuard inGuard(2);
    BASS_WASAPI_DEVICEINFO info{};
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(0, &info));
    EXPECT_TRUE(info.flags & BASS_WASAPI_DEVICE_INIT);
    ASSERT_TRUE(BASS_WASAPI_Start());  // the loopback, current after its Init
    ASSERT_TRUE(BASS_WASAPI_SetDevice(0));
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(250);
    EXPECT_NEAR(in.peak.load(), 0.3, 0.01);

    Feed again;
    EXPECT_FALSE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, OutputFeed, &again));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_FALSE(BASS_WASAPI_Init(9, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, OutputFeed, &again));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASS_WASAPI_Init(1, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(BASS_WASAPI_SetDevice(1)) << "not open";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    ASSERT_TRUE(BASS_WASAPI_Lock(TRUE));
    int calls = out.calls.load();
    Wait(80);
    EXPECT_EQ(out.calls.load(), calls) << "the lock holds the callback off";
    ASSERT_TRUE(BASS_WASAPI_Lock(FALSE));
    Wait(80);
    EXPECT_GT(out.calls.load(), calls);
}

// The take recorder measures the output's buffered data from the capture
// thread; the host freeing the input meanwhile must not deadlock with it.
std::atomic<int> g_measured{0};
DWORD WINAPI MeasuringInput(void*, DWORD, void*) {
    if (BASS_WASAPI_SetDevice(0) && BASS_WASAPI_Lock(TRUE)) {
        if (BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE) != static_cast<DWORD>(-1)) g_measured++;
        BASS_WASAPI_Lock(FALSE);
    }
    return 1;
}

TEST(VirtualEndpoints, CaptureCallbacksMayQueryTheOutputWhileTheHostStops) {
    Feed out;
    ASSERT_TRUE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.05f, 0.005f, OutputFeed, &out));
    EndpointGuard outGuard(0);
    ASSERT_TRUE(BASS_WASAPI_Start());
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(BASS_WASAPI_Init(1, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.05f, 0.005f, MeasuringInput, nullptr));
        ASSERT_TRUE(BASS_WASAPI_Start());
        Wait(12);
        ASSERT_TRUE(BASS_WASAPI_SetDevice(1));
        ASSERT_TRUE(BASS_WASAPI_Free());
    }
    EXPECT_GT(g_measured.load(), 0);
    EXPECT_EQ(BASS_WASAPI_GetDevice(), static_cast<DWORD>(-1)) << "the host's current endpoint was freed";
}

// On the loopback the virtual input hears the virtual output one output and
// one input latency late, placed by the two clocks: output frame f carries
// its own number, so each captured sample tells which output frame it was.
constexpr DWORD kStamp = 1 << 16;
std::atomic<uint64_t> g_stamped{0};
DWORD WINAPI StampingOutput(void* buffer, DWORD length, void*) {
    auto* s = static_cast<float*>(buffer);
    const uint64_t first = g_stamped.load();
    for (DWORD f = 0; f < length / 8; ++f) s[2 * f] = s[2 * f + 1] = float((first + f) % kStamp) / kStamp;
    g_stamped += length / 8;
    return length;
}

struct Heard {
    static constexpr size_t kFrames = 44100;
    float frames[kFrames];
    std::atomic<size_t> count{0};
};
Heard g_heard;
DWORD WINAPI HearingInput(void* buffer, DWORD length, void*) {
    const auto* s = static_cast<const float*>(buffer);
    size_t n = g_heard.count.load();
    for (DWORD f = 0; f < length / 8 && n < Heard::kFrames; ++f) g_heard.frames[n++] = s[2 * f];
    g_heard.count.store(n);
    return 1;
}

TEST(VirtualEndpoints, LoopbackInputHearsTheOutputOneLatencyLateOnTheClocks) {
    setenv("KESTRUNE_VIRTUAL_LOOPBACK", "1", 1);
    setenv("KESTRUNE_VIRTUAL_LATENCY_MS", "12,7", 1);
    setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
    ASSERT_TRUE(BASS_WASAPI_Init(0, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, StampingOutput, nullptr));
    EndpointGuard outGuard(0);
    ASSERT_TRUE(BASS_WASAPI_Init(1, 0, 0, BASS_WASAPI_AUTOFORMAT, 0.1f, 0.01f, HearingInput, nullptr));
    EndpointGuard inGuard(1);
    unsetenv("KESTRUNE_VIRTUAL_LOOPBACK");
    unsetenv("KESTRUNE_VIRTUAL_LATENCY_MS");
    unsetenv("KESTRUNE_VIRTUAL_SPEED");
    EXPECT_EQ(BASS_WASAPI_GetPosition(), static_cast<QWORD>(-1)) << "not started";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
    EXPECT_EQ(BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE), 309u * 8) << "7 ms at 44,100 Hz";
    ASSERT_TRUE(BASS_WASAPI_SetDevice(0));
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(20);
    ASSERT_TRUE(BASS_WASAPI_SetDevice(1));
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(10);
    ASSERT_TRUE(BASS_WASAPI_SetDevice(0));
    const DWORD ahead = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE) / 8;
    EXPECT_GE(ahead, 529u) << "12 ms of output latency, then the buffer";
    EXPECT_LE(ahead, 529u + 4410u);
    // The input started `lead` output frames after the output: its clock read
    // between two reads of the output's (the closest pair of some tries, as
    // the clocks run on while they are read).
    double lead = 0, spread = 1e9;
    for (int i = 0; i < 50; ++i) {
        BASS_WASAPI_SetDevice(0);
        const QWORD before = BASS_WASAPI_GetPosition();
        BASS_WASAPI_SetDevice(1);
        const QWORD in = BASS_WASAPI_GetPosition();
        BASS_WASAPI_SetDevice(0);
        const QWORD after = BASS_WASAPI_GetPosition();
        ASSERT_NE(before, static_cast<QWORD>(-1));
        ASSERT_NE(in, static_cast<QWORD>(-1));
        if (double(after - before) < spread) {
            spread = double(after - before);
            lead = (double(before) + double(after)) / 2 - double(in);
        }
    }
    EXPECT_GT(lead, 0);
    for (int i = 0; i < 400 && g_heard.count.load() < Heard::kFrames; ++i) Wait(5);
    ASSERT_EQ(g_heard.count.load(), Heard::kFrames);

    // Input frame j holds output frame j + lead - 19 ms, a frame either way
    // for the rounding of the two clocks and the spread of their reading.
    // A machine too busy to run the output's thread in time makes it drop
    // out, as a real device does: the input then hears silence (an exact 0,
    // which no stamped frame past the first carries), and the frames after
    // the dropout are on time again.  The timing is checked on the rest.
    const double delay = 19 * 44.1;
    int wrong = 0, first = -1;
    size_t silent = 0;
    for (size_t j = 0; j < Heard::kFrames; ++j) {
        const double f = double(j) + lead - delay;
        if (f < 2) continue;
        const double wrap = std::fmod(f, double(kStamp));
        if (g_heard.frames[j] == 0.f && wrap > 2 && wrap < kStamp - 2) {
            ++silent;
            continue;
        }
        const double heard = double(g_heard.frames[j]) * kStamp;
        const double miss = std::fabs(std::remainder(heard - std::floor(f), double(kStamp)));
        if (miss > 1.5 + spread / 2 && wrong++ == 0) first = int(j);
    }
    EXPECT_LT(silent, Heard::kFrames / 4) << "dropouts";
    EXPECT_EQ(wrong, 0) << "first at input frame " << first << ": heard output frame "
                        << (first >= 0 ? g_heard.frames[first] * kStamp : 0) << ", expected about "
                        << (first >= 0 ? first + lead - delay : 0);
}

// A host that never plays (the CLI's offline commands) asks no server.
TEST(PulseEndpoints, KestruneSoundServersZeroListsTheVirtualEndpointsAlone) {
    PulseServer server("kestrune_null", 48000);
    if (!server.running()) GTEST_SKIP() << "pulseaudio could not start here";
    auto listed = [] {
        std::vector<std::string> ids;
        BASS_WASAPI_DEVICEINFO info{};
        for (DWORD i = 0; BASS_WASAPI_GetDeviceInfo(i, &info); ++i) ids.push_back(info.id);
        return ids;
    };
    setenv("KESTRUNE_SOUND_SERVERS", "0", 1);
    const std::vector<std::string> alone = listed();
    unsetenv("KESTRUNE_SOUND_SERVERS");
    EXPECT_EQ(alone, (std::vector<std::string>{"virtual-output", "virtual-input", "virtual-output-loopback"}));
    BASS_WASAPI_DEVICEINFO info{};
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(0, &info));
    const std::vector<std::string> all = listed();
    EXPECT_NE(std::find(all.begin(), all.end(), "kestrune_null"), all.end()) << "the next scan asks the server again";
    setenv("KESTRUNE_SOUND_SERVERS", "0", 1);
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(0, &info));
    unsetenv("KESTRUNE_SOUND_SERVERS");
    EXPECT_TRUE(info.flags & BASS_DEVICE_DEFAULT) << "without the server the virtual output is the default";
}

TEST(PulseEndpoints, NullSinkAndItsMonitorAreListedAndPlay) {
    PulseServer server("kestrune_null", 48000);
    if (!server.running()) GTEST_SKIP() << "pulseaudio could not start here";
    int sink = -1, monitor = -1;
    BASS_WASAPI_DEVICEINFO info{};
    for (DWORD i = 0; BASS_WASAPI_GetDeviceInfo(i, &info); ++i) {
        if (std::strcmp(info.id, "kestrune_null") == 0) sink = static_cast<int>(i);
        if (std::strcmp(info.id, "kestrune_null.monitor") == 0) monitor = static_cast<int>(i);
    }
    ASSERT_GE(sink, 3) << "server endpoints follow the virtual ones";
    ASSERT_GE(monitor, 3);
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(sink, &info));
    EXPECT_EQ(info.flags, static_cast<DWORD>(BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT));
    EXPECT_EQ(info.mixfreq, 48000u);
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(monitor, &info));
    EXPECT_TRUE(info.flags & BASS_DEVICE_LOOPBACK);
    EXPECT_TRUE(info.flags & BASS_DEVICE_INPUT);
    ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(0, &info));
    EXPECT_FALSE(info.flags & BASS_DEVICE_DEFAULT) << "the server's default sink is the default";

    Feed feed;
    ASSERT_TRUE(BASS_WASAPI_Init(-1, 44100, 2, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, OutputFeed,
                                 &feed));
    EndpointGuard guard(static_cast<DWORD>(sink));
    EXPECT_EQ(BASS_WASAPI_GetDevice(), static_cast<DWORD>(sink));
    BASS_WASAPI_INFO wi{};
    ASSERT_TRUE(BASS_WASAPI_GetInfo(&wi));
    EXPECT_EQ(wi.freq, 48000u);
    ASSERT_TRUE(BASS_WASAPI_Start());
    Wait(400);
    EXPECT_GT(feed.bytes.load(), 48000u * 8 / 10) << "the server took the audio";
    EXPECT_NEAR((BASS_WASAPI_GetLevel() & 0xFFFF) / 32768.0, 0.5, 0.01);
}

}  // namespace
