// Devices: the null output plays a decoding mixer of WAV, MP3 and FLAC
// streams pulled by a user stream and writes exactly that mix to its WAV;
// the virtual capture delivers its file at the period asked for.
#include "fixtures.h"
#include "halvor_internal.h"
#include "quamber.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

HSTREAM g_output_mixer = 0;

DWORD WINAPI PullOutputProc(HSTREAM, void* buffer, DWORD length, void*) {
    DWORD n = BASS_ChannelGetData(g_output_mixer, buffer, length);
    return n == static_cast<DWORD>(-1) ? 0 : n;
}

std::vector<int16_t> ReadWav(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, info);
    if (!sf) return {};
    std::vector<int16_t> data(static_cast<size_t>(info->frames) * info->channels);
    sf_read_short(sf, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(sf);
    return data;
}

TEST(NullOutput, WritesTheMixOfWavMp3AndFlacStreamsItPlays) {
    TempDir dir;
    const std::string out_wav = dir.path + "played.wav";
    setenv("KESTRUNE_NULL_OUTPUT_WAV", out_wav.c_str(), 1);
    setenv("KESTRUNE_VIRTUAL_SPEED", "40", 1);
    EnsureNoSound();
    ASSERT_NE(EnsureFlacPlugin(), 0u);
    const DWORD rate = 44100;
    ASSERT_TRUE(WriteWav16(dir.path + "a.wav", ToS16(Sine(440, rate, 2, rate, 0.25f)), rate, 2));
    ASSERT_TRUE(WriteMp3(dir.path + "b.mp3", ToS16(Sine(660, rate, 2, rate / 2, 0.25f)), rate, 2));
    ASSERT_TRUE(WriteFlac16(dir.path + "c.flac", ToS16(Sine(880, rate, 1, rate * 3 / 4, 0.25f)), rate, 1));
    const char* files[] = {"a.wav", "b.mp3", "c.flac"};

    // What the mix must be: the three decoded on their own and summed.
    std::vector<float> expect;
    for (const char* f : files) {
        HSTREAM s = BASS_StreamCreateFile(FALSE, (dir.path + f).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_NE(s, 0u) << f << " " << BASS_ErrorGetCode();
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(s, &info);
        std::vector<float> d = DrainFloat(s);
        size_t frames = d.size() / info.chans;
        if (expect.size() < frames * 2) expect.resize(frames * 2, 0.0f);
        for (size_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c) expect[i * 2 + c] += d[i * info.chans + (info.chans == 2 ? c : 0)];
        BASS_StreamFree(s);
    }

    ASSERT_TRUE(BASS_Init(1, rate, BASS_DEVICE_LATENCY, nullptr, nullptr));
    BASS_INFO bi;
    ASSERT_TRUE(BASS_GetInfo(&bi));
    EXPECT_GT(bi.minbuf, 0u);
    EXPECT_EQ(bi.freq, rate);
    BASS_DEVICEINFO di;
    ASSERT_TRUE(BASS_GetDeviceInfo(1, &di));
    EXPECT_EQ(di.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | BASS_DEVICE_INIT), 7u);

    BASS_SetDevice(0);
    g_output_mixer = BASS_Mixer_StreamCreate(rate, 2, BASS_STREAM_DECODE);
    std::vector<HSTREAM> sources;
    for (const char* f : files) {
        HSTREAM s = BASS_StreamCreateFile(FALSE, (dir.path + f).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_ASYNCFILE);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(g_output_mixer, s, BASS_MIXER_CHAN_BUFFER | BASS_MIXER_CHAN_NORAMPIN));
        sources.push_back(s);
    }
    BASS_SetDevice(1);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 30);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
    HSTREAM pull = BASS_StreamCreate(rate, 2, 0, PullOutputProc, nullptr);
    ASSERT_NE(pull, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(pull, TRUE));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (BASS_ChannelIsActive(sources[0]) != BASS_ACTIVE_STOPPED && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(BASS_ChannelIsActive(pull), static_cast<DWORD>(BASS_ACTIVE_STALLED));  // the mix ran dry
    ASSERT_TRUE(BASS_Free());  // device 1: closes the WAV

    SF_INFO info;
    std::vector<int16_t> played = ReadWav(out_wav, &info);
    ASSERT_EQ(info.samplerate, static_cast<int>(rate));
    ASSERT_EQ(info.channels, 2);
    ASSERT_GE(played.size(), expect.size());
    size_t worst = 0;
    for (size_t i = 0; i < expect.size(); ++i) {
        long e = std::lrint(expect[i] * 32768.0f);
        e = e > 32767 ? 32767 : (e < -32768 ? -32768 : e);
        worst = std::max<size_t>(worst, static_cast<size_t>(std::labs(e - played[i])));
    }
    EXPECT_LE(worst, 1u);
    for (size_t i = expect.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
    BASS_SetDevice(0);
    BASS_StreamFree(g_output_mixer);
    for (HSTREAM s : sources) BASS_StreamFree(s);
}

// The segment swap of the engine on the device's thread: a mix-time sync of
// the playing source takes it out and puts another in, while the host thread
// keeps adding, removing and changing a third source of the same mixer.
struct Swap {
    HSTREAM mixer = 0, next = 0;
    std::atomic<int> calls{0};
};

void WINAPI SwapOnDeviceThread(HSYNC, DWORD channel, DWORD, void* user) {
    auto* s = static_cast<Swap*>(user);
    BASS_Mixer_ChannelRemove(channel);
    BASS_Mixer_StreamAddChannel(s->mixer, s->next, BASS_MIXER_CHAN_NORAMPIN);
    ++s->calls;
}

TEST(NullOutput, MixtimeSwapOnTheDeviceThreadWhileTheHostChangesTheMixer) {
    TempDir dir;
    const std::string out_wav = dir.path + "played.wav";
    setenv("KESTRUNE_NULL_OUTPUT_WAV", out_wav.c_str(), 1);
    setenv("KESTRUNE_VIRTUAL_SPEED", "20", 1);
    EnsureNoSound();
    ASSERT_TRUE(BASS_Init(1, 44100, 0, nullptr, nullptr));
    BASS_SetDevice(0);
    g_output_mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    auto push = [](float value, size_t frames) {
        HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
        std::vector<float> data(frames * 2, value);
        BASS_StreamPutData(s, data.data(), static_cast<DWORD>(data.size() * 4));
        return s;
    };
    HSTREAM a = push(0.25f, 44100 * 4), b = push(0.5f, 44100 * 4), extra = push(0.125f, 44100 * 4);
    BASS_ChannelSetAttribute(extra, BASS_ATTRIB_VOL, 0);  // takes part, adds nothing
    Swap swap;
    swap.mixer = g_output_mixer;
    swap.next = b;
    const DWORD at = 2 * 44100 + 3001;  // 2 s in: the host loop below is running by then
    ASSERT_NE(BASS_ChannelSetSync(a, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, at * 8,
                                  SwapOnDeviceThread, &swap),
              0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(g_output_mixer, a, BASS_MIXER_CHAN_NORAMPIN));
    BASS_SetDevice(1);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
    HSTREAM pull = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT, PullOutputProc, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(pull, FALSE));
    int rounds = 0;
    for (; rounds < 1000000 && swap.calls == 0; ++rounds) {
        BASS_Mixer_StreamAddChannel(g_output_mixer, extra, BASS_MIXER_CHAN_NORAMPIN);
        BASS_ChannelGetLevel(extra);
        BASS_Mixer_ChannelRemove(extra);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (swap.calls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(swap.calls, 1);
    EXPECT_GT(rounds, 10);
    SF_INFO info;
    std::vector<int16_t> played = ReadWav(out_wav, &info);
    ASSERT_GT(played.size(), (at + 100) * 2);
    EXPECT_EQ(played[(at - 1) * 2], 8192);   // 0.25
    EXPECT_EQ(played[at * 2], 16384);        // 0.5 from the exact sample on
    EXPECT_EQ(played[(at + 99) * 2 + 1], 16384);
    BASS_SetDevice(0);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(b), g_output_mixer);
    BASS_StreamFree(g_output_mixer);
    for (HSTREAM s : {a, b, extra}) BASS_StreamFree(s);
}

TEST(NullOutput, CountsTheFramesItPlaysAsSilenceWhenTheMixIsLate) {
    unsetenv("KESTRUNE_NULL_OUTPUT_WAV");
    setenv("KESTRUNE_VIRTUAL_SPEED", "1", 1);
    EnsureNoSound();
    ASSERT_TRUE(BASS_Init(1, 44100, 0, nullptr, nullptr));
    const DWORD kept_buffer = BASS_GetConfig(BASS_CONFIG_BUFFER);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
    const DWORD before = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    ASSERT_EQ(BASS_ErrorGetCode(), BASS_OK);
    MixStall stall;
    stall.ms = 400;
    stall.armed = false;
    HSTREAM s = BASS_StreamCreate(44100, 2, 0, StallOnceProc, &stall);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
    // The silence before the device's first block is its start, not a
    // dropout: the stall waits until the device has played past its
    // 100 ms buffer (a busy machine may start it late).
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (BASS_ChannelGetPosition(s, BASS_POS_BYTE) < 250 * 44100 / 1000 * 4 &&
           std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stall.armed = true;
    // The device had at most its 100 ms buffer written when the mix stalled
    // for 400 ms: at least 300 ms of it played as silence, counted at the
    // update thread's next wake.
    const DWORD least = 300 * 44100 / 1000;
    DWORD dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        dropped = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before;
        if (stall.done && dropped >= least) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stall.done);
    EXPECT_GE(dropped, least) << "the dropout was not counted";
    // Read-only, and kept across the device's close: a host's difference of
    // two reads stays right whatever happens between them.
    EXPECT_FALSE(BASS_SetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    const DWORD at_close = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    ASSERT_TRUE(BASS_Free());
    EXPECT_GE(BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES) - before, at_close - before);
    BASS_SetConfig(BASS_CONFIG_BUFFER, kept_buffer);
}

struct Captured {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<int16_t> data;
    DWORD bytes_per_call = 0;
};

BOOL WINAPI OnRecord(HRECORD, const void* buffer, DWORD length, void* user) {
    auto* c = static_cast<Captured*>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->times.push_back(std::chrono::steady_clock::now());
    c->bytes_per_call = length;
    auto* p = static_cast<const int16_t*>(buffer);
    c->data.insert(c->data.end(), p, p + length / 2);
    return TRUE;
}

TEST(VirtualCapture, DeliversItsFileAtThePeriodAskedFor) {
    TempDir dir;
    std::vector<int16_t> ramp = Ramp16(1, 44100);
    ASSERT_TRUE(WriteWav16(dir.path + "in.wav", ramp, 44100, 1));
    setenv("KESTRUNE_CAPTURE_WAV", (dir.path + "in.wav").c_str(), 1);
    unsetenv("KESTRUNE_VIRTUAL_SPEED");
    ASSERT_TRUE(BASS_RecordInit(-1));
    BASS_RECORDINFO ri;
    ASSERT_TRUE(BASS_RecordGetInfo(&ri));
    EXPECT_EQ(ri.inputs, 2u);
    EXPECT_FALSE(ri.singlein);
    EXPECT_STREQ(BASS_RecordGetInputName(0), "Microphone");
    EXPECT_STREQ(BASS_RecordGetInputName(1), "Line In");
    EXPECT_EQ(BASS_RecordGetInputName(2), nullptr);
    EXPECT_EQ(BASS_RecordGetInput(0, nullptr) & BASS_INPUT_TYPE_MASK, static_cast<DWORD>(BASS_INPUT_TYPE_MIC));
    EXPECT_EQ(BASS_RecordGetInput(1, nullptr), static_cast<DWORD>(BASS_INPUT_TYPE_LINE | BASS_INPUT_OFF));
    ASSERT_TRUE(BASS_RecordSetInput(1, BASS_INPUT_ON, 0.5f));
    float v = 0;
    EXPECT_EQ(BASS_RecordGetInput(1, &v) & BASS_INPUT_OFF, 0u);
    EXPECT_EQ(v, 0.5f);
    ASSERT_TRUE(BASS_RecordSetInput(1, BASS_INPUT_OFF, -1));

    Captured cap;
    const DWORD period_ms = 40;
    HRECORD rec = BASS_RecordStart(44100, 1, period_ms << 16, OnRecord, &cap);
    ASSERT_NE(rec, 0u);
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(rec, &info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 1u);
    EXPECT_EQ(info.flags & (BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(BASS_ChannelPause(rec));
    EXPECT_EQ(BASS_ChannelIsActive(rec), static_cast<DWORD>(BASS_ACTIVE_PAUSED));
    size_t calls_at_pause;
    {
        std::lock_guard<std::mutex> lock(cap.mutex);
        calls_at_pause = cap.times.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(BASS_RecordFree());
    EXPECT_FALSE(BASS_ChannelIsActive(rec) == BASS_ACTIVE_PLAYING);

    std::lock_guard<std::mutex> lock(cap.mutex);
    // Nothing while paused, but for a call already under way when the pause
    // came (the pause never waits for the recording thread).
    EXPECT_LE(cap.times.size(), calls_at_pause + 1);
    ASSERT_GE(cap.times.size(), 20u);
    ASSERT_LE(cap.times.size(), 27u);
    EXPECT_EQ(cap.bytes_per_call, 44100u * period_ms / 1000 * 2);
    double span_ms = std::chrono::duration<double, std::milli>(cap.times.back() - cap.times.front()).count();
    EXPECT_NEAR(span_ms / (cap.times.size() - 1), period_ms, 4.0);
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(cap.data[i], ramp[i]) << i;  // the file, at volume 1
}

// The recording thread is a real-time one: a push from its procedure while a
// host holds the core answers "busy" at once instead of waiting for the host
// (which here waits for the procedure: a wait would never end by itself).
struct BusyProbe {
    std::atomic<int> phase{0};  // 1: in the procedure, 2: the host holds the core, 3: pushed
    HSTREAM push = 0;
    DWORD result = 0;
    int code = 0;
};

BOOL WINAPI PushUnderAHostsLock(HRECORD, const void* buffer, DWORD length, void* user) {
    auto* p = static_cast<BusyProbe*>(user);
    int expected = 0;
    if (!p->phase.compare_exchange_strong(expected, 1)) return TRUE;
    while (p->phase.load() != 2) std::this_thread::yield();
    p->result = BASS_StreamPutData(p->push, buffer, length);
    p->code = BASS_ErrorGetCode();
    p->phase.store(3);
    return TRUE;
}

TEST(VirtualCapture, ItsProcedureGetsBusyRatherThanWaitingForAHost) {
    EnsureNoSound();
    unsetenv("KESTRUNE_CAPTURE_WAV");
    ASSERT_TRUE(BASS_RecordInit(-1));
    BusyProbe probe;
    probe.push = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(probe.push, 0u);
    ASSERT_NE(BASS_RecordStart(44100, 1, 10u << 16, PushUnderAHostsLock, &probe), 0u);
    while (probe.phase.load() != 1) std::this_thread::yield();
    halvor_lock(TRUE);
    probe.phase.store(2);
    // Bounded only so that a waiting procedure fails the test instead of
    // hanging it; a procedure that does not wait answers at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (probe.phase.load() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const bool answered = probe.phase.load() == 3;
    halvor_lock(FALSE);
    while (probe.phase.load() != 3) std::this_thread::yield();
    ASSERT_TRUE(BASS_RecordFree());
    EXPECT_TRUE(answered) << "the procedure waited for the host's lock";
    EXPECT_EQ(probe.result, static_cast<DWORD>(-1));
    EXPECT_EQ(probe.code, BASS_ERROR_BUSY);
    BASS_StreamFree(probe.push);
}

}  // namespace
