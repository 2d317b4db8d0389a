// Takes recorded on the virtual devices from a known capture signal, checked
// on the audio that ends up in the track and in the take file.
#include "kestrune.h"
#include "kestrune_host.h"
#include "recording_fixtures.h"
#include "halvor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The virtual devices' clock runs this many times faster than real time.
constexpr double kSpeed = 4.0;

void WaitSongSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / kSpeed));
}

// Where `window` (a stretch of the capture signal) begins in the reference
// noise, searched over [0, limit); -1 when it is not there.
int64_t FindInNoise(const std::vector<int16_t>& a, uint64_t at, uint64_t length, uint64_t limit) {
    for (uint64_t p = 0; p < limit; ++p) {
        bool match = true;
        for (uint64_t k = 0; k < 16 && match; ++k) match = std::abs(a[at + k] - Noise(p + k)) <= 1;
        if (!match) continue;
        for (uint64_t k = 0; k < length && match; ++k) match = a[at + k] == Noise(p + k);
        if (match) return int64_t(p);
    }
    return -1;
}

// The sum of the counts that follow `head` in the log's lines (-1 when no line has it).
int64_t LoggedCount(const LogCapture& log, const std::string& head) {
    int64_t count = -1;
    for (const std::string& line : log.Lines()) {
        const std::string m = LogMessage(line);
        if (m.rfind(head, 0) == 0) count = std::max<int64_t>(count, 0) + std::strtoll(m.c_str() + head.size(), nullptr, 10);
    }
    return count;
}

// The frames of the "Output underrun" lines of the log (-1 when there is none).
int64_t LoggedUnderrun(const LogCapture& log) { return LoggedCount(log, "Output underrun: "); }

// The frames of the capture that the endpoint input's backlog lost ("Input
// backlog full" counts bytes of the endpoint's format: 44,100 Hz stereo
// 32-bit float on the virtual endpoints, the take's rate); 0 when none.
int64_t LoggedEndpointInputLoss(const LogCapture& log) {
    constexpr int64_t kEndpointBytesPerFrame = 2 * 4;
    const int64_t bytes = LoggedCount(log, "Input backlog full: ");
    return bytes > 0 ? (bytes + kEndpointBytesPerFrame - 1) / kEndpointBytesPerFrame : 0;
}

// The log's lines about audio a take lost or played as silence, for the
// message of a failed check.
std::string DropoutLines(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.Lines()) {
        const std::string m = LogMessage(line);
        if (m.rfind("Output underrun", 0) == 0 || m.rfind("Input backlog", 0) == 0 || m.rfind("Record device lost", 0) == 0 ||
            m.rfind("Capture lost", 0) == 0)
            text += m;
    }
    return text.empty() ? "no dropout logged" : text;
}

class Takes : public ::testing::Test {
protected:
    void SetUp() override {
        capture = scratch.path + "capture.wav";
        WriteWav(capture, NoiseFrames(0, 60 * 44100), 1);
        setenv("KESTRUNE_CAPTURE_WAV", capture.c_str(), 1);
        setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
        engine = std::make_unique<Engine>(12);
        ASSERT_TRUE(engine->ready);
        take = engine->dir.path + "temp/~0FCBC24501511d1AFC700C04FB99436";
        if (!normalDevices) return;  // the defaults: the virtual endpoints
        int32_t out = 1, outCh = -1, in = 0, inCh = -1;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
        ASSERT_EQ(in, 0);
    }
    // A busy machine plays the song late or with dropouts, so a stop after a
    // fixed time may come before the take has what a test checks.  This
    // waits until `songSeconds` after `started`, and until `after` seconds of
    // song have passed since the running take's file first held `bytes` of
    // audio (up to a minute in all).  The file grows in batches of a second
    // (less the block that did not fit).
    void WaitForTake(std::chrono::steady_clock::time_point started, double songSeconds, uint64_t bytes, double after) const {
        using Clock = std::chrono::steady_clock;
        auto song = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s / kSpeed)); };
        const auto due = started + song(songSeconds), deadline = started + std::chrono::seconds(60);
        std::optional<Clock::time_point> held;
        for (;;) {
            const auto now = Clock::now();
            std::error_code ec;
            if (!held && fs::file_size(take, ec) >= 44u + bytes && !ec) held = now;
            if ((now >= due && held && now >= *held + song(after)) || now >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits up to `ms` for message `id`; the wParams of those seen on the way.
    bool WaitFor(uint32_t id, int ms, std::vector<uintptr_t>* seen = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint32_t m;
        uintptr_t w;
        while (std::chrono::steady_clock::now() < end) {
            if (!kh_window_wait(engine->window, 50, &m, &w, nullptr)) continue;
            if (seen) seen->push_back(m);
            if (m == id) return true;
        }
        return false;
    }
    // `meanwhile` runs on the test's thread while the take plays.
    void ExpectPunchedTake(const char* family, const std::function<void()>& meanwhile = {});
    // The virtual endpoint pair in place of the normal devices.
    void OpenEndpoints() {
        int32_t out = 0x10000, outCh = -1, in = 0x10001, inCh = -1;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    }
    bool normalDevices = true;
    TempDir scratch;
    std::string capture, take;
    // Outlives the engine: the recognition worker still logs after it posts
    // the take's end, until the engine's teardown has waited for it.
    LogCapture log;
    std::unique_ptr<Engine> engine;
};

}  // namespace

TEST_F(Takes, FreeTakeIntoEmptyTrack0StartsWithHalfABarOfSilenceThenTheCapture) {
    ASSERT_EQ(KE_AudioRecord(engine->window, 0, 0, 0, 0, 0), 0u);
    const auto started = std::chrono::steady_clock::now();
    WaitForTake(started, 4.5, 88200u, 0);
    // While it runs the take file is a valid WAV of what was written.
    int channels = 0, rate = 0;
    const std::vector<int16_t> partial = ReadWav(take, &channels, &rate);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 44100);
    EXPECT_GE(partial.size(), 44100u);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 10000)) << "the take was not processed";
    EXPECT_TRUE(log.HasLine("Record ON\n"));

    const std::vector<int16_t> track = engine->RenderTrack(0);
    ASSERT_GT(track.size(), 3 * 44100u);
    // Half a bar (1 s at 120 BPM) of silence, then one unbroken stretch of the
    // captured signal up to the stop.
    EXPECT_EQ(Rms(track, 0, 44100 - 64), 0.0);
    const int64_t p = FindInNoise(track, 44100, 2 * 44100, 20 * 44100);
    EXPECT_GE(p, 0) << "the take does not hold the captured signal contiguously";
}

// A take from bar 2 with the punch-in at bar 3 and the punch-out at bar 5
// (bars of 2 s): exactly those two bars, one unbroken stretch of the capture.
void Takes::ExpectPunchedTake(const char* family, const std::function<void()>& meanwhile) {
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 2, 3, 5, 0), 0u) << family;
    const auto started = std::chrono::steady_clock::now();
    if (meanwhile) meanwhile();
    // The punch-out (and the slack after it) comes 1.25 s of song after the
    // take's third second.
    WaitForTake(started, 4 * 2.0 + 1.0, 3 * (88200u - 2000u), 2.5);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 5000)) << family;
    EXPECT_TRUE(log.HasLine("Record ON\n")) << family;
    EXPECT_TRUE(log.HasLine("Record OFF\n")) << family;

    const std::vector<int16_t> track = engine->RenderTrack(1);
    ASSERT_GE(track.size(), 6 * kBarFrames) << family;
    EXPECT_LT(Rms(track, 0, 3 * kBarFrames - 64), 1.0) << family << ": audio before the punch-in";
    EXPECT_LT(Rms(track, 5 * kBarFrames + 64, 6 * kBarFrames), 1.0) << family << ": audio after the punch-out";
    const int64_t p = FindInNoise(track, 3 * kBarFrames + 64, 1024, 30 * 44100);
    ASSERT_GE(p, 0) << family << ": the take does not hold the capture";
    for (uint64_t k = 0; k < 2 * kBarFrames - 128; ++k)
        if (std::abs(track[3 * kBarFrames + 64 + k] - Noise(uint64_t(p) + k)) > 1) {
            ADD_FAILURE() << family << ": the capture breaks off " << k << " frames into the take, "
                          << (Rms(track, 3 * kBarFrames + 64 + k, 5 * kBarFrames - 64) < 1.0 ? "silent after it" : "other audio after it")
                          << "; " << DropoutLines(log);
            break;
        }
}

TEST_F(Takes, AccompaniedTakeHoldsExactlyThePunchedBarsAtTheirSongPosition) { ExpectPunchedTake("normal input"); }

// The song's own tempo (90) is not the engine's (120): the take runs on the
// engine's time line all the same, as the song plays at it.
TEST_F(Takes, ATakeOverASongOfAnotherFileTempoHoldsThePunchedBarsToo) {
    KE_FreeComposes();
    const std::vector<uint8_t> song = SilentSong(12, 90);
    ASSERT_EQ(KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2"), 0u);
    ExpectPunchedTake("a 90-bpm song");
}

// The engine's defaults here are the virtual endpoint pair.
class EndpointTakes : public Takes {
protected:
    void SetUp() override {
        normalDevices = false;
        Takes::SetUp();
    }
};

TEST_F(EndpointTakes, AnEndpointTakeHoldsThePunchedBarsToo) { ExpectPunchedTake("endpoint input"); }

// The virtual ASIO driver's inputs play the capture file too.
TEST_F(Takes, ADriverTakeHoldsThePunchedBarsToo) {
    int32_t out = 0x20000, outCh = -1, in = 0x20000, inCh = -1;
    ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    ASSERT_EQ(in, 0x20000);
    ExpectPunchedTake("driver input");
}

// Switching from the normal devices to the endpoints frees the normal
// output; the take, its merge and the track's export must still work.
TEST_F(Takes, AnEndpointTakeAfterASwitchFromTheNormalDevices) {
    int32_t out = 0x10000, outCh = -1, in = 0x10001, inCh = -1;
    ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    ASSERT_EQ(in, 0x10001);
    ExpectPunchedTake("endpoint input after a switch");
}

// A take that starts in the song's first bar gets a count-in bar of clicks
// first: the song, and with it the punch-in at bar 0.5, comes one bar later,
// so the capture the take holds from bar 0.5 was taken 1.5 bars after the
// capture started (give or take the output buffer), not half a bar.
TEST_F(Takes, ATakeInTheFirstBarIsPrecededByACountInBar) {
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 0, 0.5, 2, 0), 0u);
    WaitSongSeconds(3 * 2.0 + 1.0);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 5000));
    const std::vector<int16_t> track = engine->RenderTrack(1);
    ASSERT_GE(track.size(), 2 * kBarFrames);
    EXPECT_LT(Rms(track, 0, kBarFrames / 2 - 64), 1.0) << "audio before the punch-in";
    const int64_t p = FindInNoise(track, kBarFrames / 2 + 64, 1024, 30 * 44100);
    ASSERT_GE(p, 0) << "the take does not hold the capture";
    const double capturedAt = double(p - 64) / kBarFrames;  // bars after the capture started
    EXPECT_GT(capturedAt, 1.3) << "no count-in bar before the song";
    // An output dropout before the punch (a starved machine) puts the song,
    // and the punch with it, that much later against the capture.
    const double dropped = double(std::max<int64_t>(0, LoggedUnderrun(log))) / kBarFrames;
    EXPECT_LT(capturedAt, 1.7 + dropped) << "more than a count-in bar and the latency before the song; " << DropoutLines(log);
}

// The capture device goes away 1.4 s into the punched bar (bars of 2 s,
// the capture started at bar 2): the take keeps what came before, the rest
// of the punched bars stays silent, and the stop reports the loss.
TEST_F(Takes, ACaptureWhoseDeviceGoesKeepsWhatItTook) {
    setenv("KESTRUNE_CAPTURE_UNPLUG_MS", "3400", 1);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 2, 3, 5, 0), 0u);
    unsetenv("KESTRUNE_CAPTURE_UNPLUG_MS");
    WaitSongSeconds(4 * 2.0 + 1.0);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 5000));
    EXPECT_EQ(log.CountStartingWith("Record device lost during the take: "), 1);
    const std::vector<int16_t> track = engine->RenderTrack(1);
    ASSERT_GE(track.size(), 4 * kBarFrames);
    const int64_t p = FindInNoise(track, 3 * kBarFrames + 64, 1024, 30 * 44100);
    ASSERT_GE(p, 0) << "what was captured before the loss is not in the take";
    EXPECT_GT(Rms(track, 3 * kBarFrames, 3 * kBarFrames + 44100), 1000.0);
    EXPECT_LT(Rms(track, 3 * kBarFrames + 2 * 44100, 5 * kBarFrames), 1.0) << "audio after the device went";
}

TEST_F(Takes, BadArgumentsAreRefusedAndAStartThatFailsLeavesNothingOpen) {
    EXPECT_EQ(KE_AudioRecord(engine->window, 5, 0, 1, 2, 0), 1u);
    EXPECT_EQ(KE_AudioRecord(engine->window, -1, 0, 1, 2, 0), 1u);
    EXPECT_EQ(KE_AudioRecord(engine->window, 0, 0, 3, 2, 0), 1u) << "punch-out before the punch-in";
    // Nothing was left open by the refusals: a take still starts.
    ASSERT_EQ(KE_AudioRecord(engine->window, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 5000));
}

TEST_F(Takes, ATakeThatCannotBeMovedIntoPlaceMakesNoClipAndIsKept) {
    // The mono source file's name is taken by a directory: the first take
    // cannot be renamed into it.
    const std::string source = engine->work + "temp/0010890E8789413CADBC48F5B511B3AF";
    fs::create_directories(source + "/blocked");
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 0, 1, 2, 0), 0u);
    const auto started = std::chrono::steady_clock::now();
    WaitForTake(started, 2 * 2.0 + 1.0, 88200u, 1.0);
    const uint32_t r = KE_Stop();
    EXPECT_NE(r, 0u) << "the failed rename was reported as success";
    EXPECT_EQ(KE_AudioGetLength(1), 0u) << "a clip points at audio that is not there";
    EXPECT_TRUE(fs::exists(take)) << "the take was lost";
    EXPECT_GT(fs::file_size(take), 44u + 88200u);
}

// The run-time the engine bound (the fixture loaded it by path, so the same
// object): the test plays a channel of its own on the engine's output.
// (The declarations of halvor.h give the types only: decltype never odr-uses them.)
template <typename F>
F* Runtime(const char* name) {
    static void* lib = dlopen((BuildLibDir() + "/halvor.bin").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<F*>(dlsym(lib, name)) : nullptr;
}
#define RUNTIME(name) Runtime<decltype(name)>(#name)

// The endpoint library the engine bound: the test's thread takes an
// endpoint's lock, as a device thread held up would find it.
struct EndpointLock {
    EndpointLock() : lib(dlopen((BuildLibDir() + "/drovenn.bin").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (!lib) return;
        setDevice = reinterpret_cast<BOOL(WINAPI*)(DWORD)>(dlsym(lib, "BASS_WASAPI_SetDevice"));
        lock = reinterpret_cast<BOOL(WINAPI*)(BOOL)>(dlsym(lib, "BASS_WASAPI_Lock"));
    }
    ~EndpointLock() {
        if (lib) dlclose(lib);
    }
    bool Bound() const { return setDevice && lock; }
    void* lib;
    BOOL(WINAPI* setDevice)(DWORD) = nullptr;
    BOOL(WINAPI* lock)(BOOL) = nullptr;
};

// The input's callbacks held back across the punch-out, and the core busy
// as they come back: the periods the input missed come all at once and wait
// in the input's backlog until the core takes them, so what was captured
// before the punch-out reaches the take only after it fired, and the take
// still keeps it up to the punch-out.  Bars of 2 s from bar 2: the
// punch-out's sync fires about 6.3 s of song after the start; the endpoint's
// lock holds the input's thread from 4.6 s to 7.4 s (0.7 s of real time,
// short of the 1 s after which the endpoint counts its periods as lost), and
// the core's lock is held from just before the input's comes back until
// 0.6 s of song later: 3.4 s of capture then wait in the backlog, more than
// the input stream's queue (3 s) takes at once.  A backlog of two seconds of
// the format lost over a second of the capture here.
TEST_F(Takes, ACaptureHeldBackAcrossThePunchOutStillFillsTheTake) {
    ASSERT_NO_FATAL_FAILURE(OpenEndpoints());
    EndpointLock endpoint;
    ASSERT_TRUE(endpoint.Bound());
    auto coreLock = Runtime<void(BOOL)>("halvor_lock");
    ASSERT_TRUE(coreLock);
    ExpectPunchedTake("endpoint input held back", [&] {
        WaitSongSeconds(4.6);
        ASSERT_TRUE(endpoint.setDevice(1));  // the input endpoint, on this thread
        ASSERT_TRUE(endpoint.lock(TRUE));
        WaitSongSeconds(2.8);
        coreLock(TRUE);
        endpoint.lock(FALSE);
        WaitSongSeconds(0.6);
        coreLock(FALSE);
    });
    EXPECT_EQ(log.CountStartingWith("Input backlog full"), 0) << DropoutLines(log);
}

// An input held up past the second after which the endpoint counts its
// periods as lost (its lock held across 1.2 s of real time, 4.8 s of song,
// from 2.4 s of song after the start, the punch-in at 2 s): the capture lost
// that stretch, which nothing counted, and the take's end must say how much.
TEST_F(Takes, ACaptureThatLostPeriodsIsToldAtTheTakesEnd) {
    ASSERT_NO_FATAL_FAILURE(OpenEndpoints());
    EndpointLock endpoint;
    ASSERT_TRUE(endpoint.Bound());
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 2, 3, 7, 0), 0u);
    WaitSongSeconds(2.4);
    ASSERT_TRUE(endpoint.setDevice(1));  // the input endpoint, on this thread
    ASSERT_TRUE(endpoint.lock(TRUE));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    endpoint.lock(FALSE);
    WaitSongSeconds(1.0);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 10000));
    int64_t lost = -1;
    const std::string head = "Capture lost: ";
    for (const std::string& line : log.Lines())
        if (const std::string m = LogMessage(line); m.rfind(head, 0) == 0) lost = std::strtoll(m.c_str() + head.size(), nullptr, 10);
    ASSERT_GE(lost, 0) << "the capture's gap was not told; " << DropoutLines(log);
    // More than a second of real time late (4 s of song at 44,100 Hz, less a
    // period or two) and no more than the song time the take ran.
    EXPECT_GE(lost, 170000);
    EXPECT_LE(lost, int64_t(20 * 44100));
    EXPECT_GT(KE_AudioGetLength(1), 0u) << "the take around the gap was lost";
}

// A host holding the core for longer than the endpoint input's backlog holds
// (2.6 s of real time, 10.4 s of capture from 0.6 s into the take, against
// its 8.7 s of the endpoint's format) makes the backlog drop blocks: the
// frames after them were captured that much later than the ones before.  The take must keep the gap as silence, so that what was captured
// after it stays at its place: one offset into the capture throughout (it
// was off by the dropped frames).
TEST_F(Takes, BlocksTheInputsBacklogDroppedLeaveSilenceAndTheRestInPlace) {
    ASSERT_NO_FATAL_FAILURE(OpenEndpoints());
    auto channelLock = RUNTIME(BASS_ChannelLock);
    auto streamCreate = RUNTIME(BASS_StreamCreate);
    auto streamFree = RUNTIME(BASS_StreamFree);
    ASSERT_TRUE(channelLock && streamCreate && streamFree);
    const HSTREAM held = streamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(held, 0u);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    // From bar 2, punch-in at bar 3 (2 s of song after the start), punch-out
    // at bar 10: the take runs on past the gap's end (11 s into it).
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 2, 3, 10, 0), 0u);
    const auto started = std::chrono::steady_clock::now();
    WaitSongSeconds(2.6);
    ASSERT_TRUE(channelLock(held, TRUE));  // the channel lock is the core's
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    channelLock(held, FALSE);
    streamFree(held);
    // The song was held too: its punch-out comes that much later.
    WaitForTake(started, 16.0 + 10.4 + 1.0, 13 * 88200u + 4096u, 1.5);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 10000));
    ASSERT_NE(DropoutLines(log).find("Input backlog full"), std::string::npos)
        << "the hold did not fill the input's backlog, which this test needs; " << DropoutLines(log);
    const std::vector<int16_t> track = engine->RenderTrack(1);
    ASSERT_GE(track.size(), 10 * kBarFrames);
    // Before the hold (0.1 s into the take) and well after it (12.5 s in).
    const uint64_t before = 3 * kBarFrames + 4410, after = 3 * kBarFrames + 12 * 44100 + 22050;
    const int64_t p = FindInNoise(track, before, 1024, 30 * 44100), q = FindInNoise(track, after, 1024, 30 * 44100);
    ASSERT_GE(p, 0) << "the take does not hold the capture before the gap";
    ASSERT_GE(q, 0) << "the take does not hold the capture after the gap";
    EXPECT_EQ(q - int64_t(after), p - int64_t(before))
        << "the capture after the gap is " << (q - int64_t(after)) - (p - int64_t(before)) << " frames off its place; "
        << DropoutLines(log);
}

// A dropout of the output while a take runs is told: the log says how many
// frames the output played as silence, as far as the run-time counted them.
TEST_F(Takes, AnOutputDropoutDuringATakeIsLogged) {
    auto getConfig = RUNTIME(BASS_GetConfig);
    auto setDevice = RUNTIME(BASS_SetDevice);
    auto streamCreate = RUNTIME(BASS_StreamCreate);
    auto play = RUNTIME(BASS_ChannelPlay);
    auto streamFree = RUNTIME(BASS_StreamFree);
    ASSERT_TRUE(getConfig && setDevice && streamCreate && play && streamFree);
    const DWORD before = getConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioRecord(engine->window, 1, 2, 3, 5, 0), 0u);
    MixStall stall;
    ASSERT_TRUE(setDevice(1));
    const HSTREAM s = streamCreate(44100, 2, 0, StallOnceProc, &stall);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(play(s, FALSE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stall.done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stall.done) << "the output never mixed the stalling channel";
    // Past the punch-out, which the dropout put off by its length.
    WaitSongSeconds(4 * 2.0 + 1.0 + 2.0);
    EXPECT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(0x509, 5000));
    streamFree(s);
    const DWORD total = getConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before;
    // The stall held the mix 400 ms of real time, at most the output's
    // buffer (500 ms of song time, 125 ms real at 4x) was ready: at least
    // 275 ms real (48,510 frames of song) played as silence.
    const int64_t logged = LoggedUnderrun(log);
    ASSERT_GE(logged, 0) << "the dropout during the take was not logged";
    EXPECT_GE(logged, 48000);
    EXPECT_LE(logged, int64_t(total)) << "more logged than the output counted";
    // The take is still kept: the capture did not drop, only the output.
    const std::vector<int16_t> track = engine->RenderTrack(1);
    ASSERT_GE(track.size(), 5 * kBarFrames);
    EXPECT_GT(Rms(track, 3 * kBarFrames + 64, 5 * kBarFrames - 64), 1000.0) << "the take was lost";
}

// On the loopback the input hears the output one output and one input
// latency late.  A take recorded while a track plays a known signal must
// hold that signal at the same song position, to the frame: the audio clip
// is placed sample-exactly, so any error is the take's.  The families share
// the check; each row opens its own output and input.
struct LoopbackFamily {
    const char* name;
    int32_t out, outCh, in, inCh;  // 99 = keep the engine's defaults
    // Mid-take, the output endpoint's thread is kept from its buffer (the
    // endpoint's lock, which its WASAPIPROC calls hold) for 0.4 s of song,
    // four times what the buffer holds, as a starved core keeps it: the
    // device plays silence meanwhile, and that must be a logged dropout.
    bool holdOutput = false;
};

class LoopbackTakes : public ::testing::TestWithParam<LoopbackFamily> {
protected:
    void SetUp() override {
        setenv("KESTRUNE_VIRTUAL_LOOPBACK", "1", 1);
        setenv("KESTRUNE_VIRTUAL_LATENCY_MS", "12,7", 1);
        setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
        unsetenv("KESTRUNE_CAPTURE_WAV");
    }
    void TearDown() override {
        unsetenv("KESTRUNE_VIRTUAL_LOOPBACK");
        unsetenv("KESTRUNE_VIRTUAL_LATENCY_MS");
    }
    TempDir scratch;
    LogCapture log;  // outlives the test's engine
};

// Where a take leaves the played signal: the first and last frame that
// differ, how many do, and how many of those are silent, so that a failure
// tells a gap from a shift.
std::string BadStretch(const std::vector<int16_t>& heard, uint64_t from, uint64_t to, int64_t lag) {
    // Against the signal at full scale, as the loopback carries it: a gap
    // would pull a fitted gain down and make every frame differ.
    const std::vector<int16_t> played = NoiseFrames(0, 8 * kBarFrames);
    const double gain = 1.0;
    int64_t first = -1, last = -1, bad = 0, silent = 0;
    for (uint64_t i = from; i < to; ++i) {
        if (std::fabs(heard[i] - gain * played[uint64_t(int64_t(i) + lag)]) < 2.0) continue;
        if (first < 0) first = int64_t(i);
        last = int64_t(i);
        ++bad;
        if (heard[i] == 0) ++silent;
    }
    return "frames " + std::to_string(first) + " to " + std::to_string(last) + " differ, " + std::to_string(bad) +
           " of them, " + std::to_string(silent) + " silent";
}

TEST_P(LoopbackTakes, ATakeHoldsWhatPlayedAtTheSameSongPosition) {
    const LoopbackFamily f = GetParam();
    const std::string clip = scratch.path + "played.wav";
    WriteWav(clip, NoiseFrames(0, 8 * kBarFrames), 1);
    Engine engine(12);
    ASSERT_TRUE(engine.ready);
    if (f.out != 99) {
        int32_t out = f.out, outCh = f.outCh, in = f.in, inCh = f.inCh;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u) << f.name;
    }
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    ASSERT_GT(KE_AudioLoad(2, 0, 0, clip.c_str()), 0.0);
    // From bar 1, punch-in at bar 2, punch-out at bar 4 (bars of 2 s).
    ASSERT_EQ(KE_AudioRecord(engine.window, 1, 1, 2, 4, 0), 0u) << f.name;
    if (f.holdOutput) {
        void* endpoints = dlopen((BuildLibDir() + "/drovenn.bin").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(endpoints, nullptr);
        auto setDevice = reinterpret_cast<BOOL(WINAPI*)(DWORD)>(dlsym(endpoints, "BASS_WASAPI_SetDevice"));
        auto lock = reinterpret_cast<BOOL(WINAPI*)(BOOL)>(dlsym(endpoints, "BASS_WASAPI_Lock"));
        ASSERT_TRUE(setDevice && lock);
        WaitSongSeconds(5.0);
        ASSERT_TRUE(setDevice(0));  // the output endpoint, on this thread
        ASSERT_TRUE(lock(TRUE));
        WaitSongSeconds(0.4);
        lock(FALSE);
        WaitSongSeconds(1.6);
        dlclose(endpoints);
    } else {
        WaitSongSeconds(3 * 2.0 + 1.0);
    }
    EXPECT_EQ(KE_Stop(), 0u);
    const std::vector<int16_t> heard = engine.RenderTrack(1);
    if (f.holdOutput) {
        // Held 0.4 s with at most 0.1 s buffered: 0.3 s of song or more
        // played as silence.
        EXPECT_GE(LoggedUnderrun(log), 13000) << f.name << ": the output held past its buffer played silence uncounted";
    }
    ASSERT_GE(heard.size(), 4 * kBarFrames) << f.name;
    // Where the take's signal sits against the song, searched a tenth of a
    // second either way, and whether it is the played signal throughout.
    const uint64_t at = 2 * kBarFrames + 2000;
    const int64_t p = FindInNoise(heard, at, 4096, at + 4410);
    const int64_t lag = p >= 0 ? p - int64_t(at) : 0;
    const double mismatch = p < 0 ? 1e9
                                  : MaxMismatch(heard, 2 * kBarFrames + 64, 4 * kBarFrames - 64,
                                                NoiseFrames(0, 8 * kBarFrames), uint64_t(int64_t(2 * kBarFrames + 64) + lag));
    const bool exact = p >= 0 && std::abs(lag) <= 44 && mismatch < 2.0;
    const int64_t dropped = std::max<int64_t>(0, LoggedUnderrun(log));
    const int64_t lost = LoggedEndpointInputLoss(log);
    if (!exact && (dropped > 0 || lost > 0)) {
        // The take is not sample-exact and a logged loss explains it (a
        // starved machine).  The output ran dry for `dropped` frames: the
        // loopback heard silence and everything after the gap comes that much
        // later, as on real hardware.  The input's backlog dropped `lost`
        // frames of the capture: everything after them comes that much
        // earlier.  The sample-exact comparison says nothing about placement
        // then; what still holds: the take is there, and each stretch of it
        // is the played signal at its song position, later by no more than
        // the dropout or earlier by no more than the lost capture.
        RecordProperty("output_underrun_frames", std::to_string(dropped));
        RecordProperty("input_lost_frames", std::to_string(lost));
        std::printf("[   NOTE   ] %s: the output dropped %lld frames and the input lost %lld frames during the take; "
                    "placement checked on the stretches the losses spare\n",
                    f.name, static_cast<long long>(dropped), static_cast<long long>(lost));
        int found = 0, inPlace = 0;
        for (uint64_t from = 2 * kBarFrames + 2000; from + 4096 + 64 < 4 * kBarFrames; from += kBarFrames / 4) {
            const int64_t q = FindInNoise(heard, from, 4096, from + 4410 + uint64_t(lost));
            if (q < 0) continue;  // a stretch a gap falls into
            ++found;
            const int64_t off = q - int64_t(from);
            if (std::abs(off) <= 44) ++inPlace;
            EXPECT_TRUE(off >= -dropped - 44 && off <= lost + 44)
                << f.name << ": a stretch at frame " << from << " is " << off << " frames off the song, more than the "
                << dropped << "-frame dropout and the " << lost << " frames of lost capture explain";
        }
        EXPECT_GE(found, 1) << f.name << ": the take does not hold what played anywhere";
        if (inPlace == 0)
            std::printf("[   NOTE   ] %s: no stretch at its exact position (a loss came before them all)\n", f.name);
        return;
    }
    ASSERT_GE(p, 0) << f.name << ": the take does not hold what played (found "
                    << FindInNoise(heard, at, 4096, 8 * kBarFrames - 4096) - int64_t(at) << " frames off; "
                    << BadStretch(heard, 2 * kBarFrames + 64, 4 * kBarFrames - 64, 0) << "; " << DropoutLines(log) << ")";
    EXPECT_LE(std::abs(lag), 44) << f.name << ": the take is " << lag << " frames off the song";
    EXPECT_LT(mismatch, 2.0) << f.name << ": the take is not the played signal throughout the punched bars ("
                             << BadStretch(heard, 2 * kBarFrames + 64, 4 * kBarFrames - 64, lag) << "; "
                             << DropoutLines(log) << ")";
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackTakes,
                         ::testing::Values(LoopbackFamily{"normal", 1, -1, 0, -1},
                                           LoopbackFamily{"driver", 0x20000, -1, 0x20000, -1},
                                           LoopbackFamily{"endpoint", 99, -1, 99, -1},
                                           LoopbackFamily{"endpoint_held_up", 99, -1, 99, -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });
