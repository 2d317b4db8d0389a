// Output devices: 0 = no sound (decoding only), 1 = the virtual null output,
// paced by a clock.  An initialised null output runs an update thread that
// mixes every playing channel of the device ahead of its virtual clock by the
// configured buffer, and, with KESTRUNE_NULL_OUTPUT_WAV set, appends what it
// plays to that WAV file (16-bit PCM at the device's rate and channels).  The
// file is written on the update thread: that is the device's whole purpose,
// so the update thread does file I/O there and nowhere else.
#include "core.h"
#include "stop_signal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace halvor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kDevices = 2;
constexpr DWORD kBlockFrames = 1024;
constexpr DWORD kNullLatencyMs = 10;  // the null device's own period
constexpr DWORD kNullMinBufMs = 20;

struct OutputDevice {
    bool ready = false;
    DWORD freq = 44100, chans = 2, flags = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    stop_signal::StopSignal wake;  // raised with `stop`: the thread's sleep ends at once
    Clock::time_point start;
    double speed = 1.0;
    QWORD written = 0;  // frames rendered since the clock started
    // Frames the device played as silence because the mix was not ready in
    // time; written by the update thread, read by any host thread.
    std::atomic<QWORD> underrun_frames{0};
    FILE* wav = nullptr;
    QWORD wav_bytes = 0;
    QWORD wav_patched_at = 0;
    std::vector<float> mix, input, resampled;
    std::vector<int16_t> pcm;
};
OutputDevice g_devices[kDevices];

// At unload (or process exit) a device still open has its thread stopped and
// its WAV closed: the thread must not outlive the code it runs, and a
// joinable std::thread must not be destroyed.
struct DeviceReaper {
    ~DeviceReaper() {
        // Handles' statics are built before these (link order), so the core
        // lock the threads use is still there while they are joined.
        for (OutputDevice& d : g_devices) {
            d.stop = true;
            stop_signal::Raise(d.wake);
            if (d.thread.joinable()) d.thread.join();
            if (d.wav) {
                fclose(d.wav);
                d.wav = nullptr;
            }
        }
    }
} g_device_reaper;

QWORD PlayedFrames(const OutputDevice& d) {
    double seconds = std::chrono::duration<double>(Clock::now() - d.start).count();
    return static_cast<QWORD>(seconds * d.speed * d.freq);
}

void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void WriteWavHeader(OutputDevice& d) {
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    PutLe32(h + 4, static_cast<uint32_t>(36 + d.wav_bytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    h[20] = 1;
    h[22] = static_cast<unsigned char>(d.chans);
    PutLe32(h + 24, d.freq);
    PutLe32(h + 28, d.freq * d.chans * 2);
    h[32] = static_cast<unsigned char>(d.chans * 2);
    h[34] = 16;
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, static_cast<uint32_t>(d.wav_bytes));
    fseek(d.wav, 0, SEEK_SET);
    fwrite(h, 1, 44, d.wav);
    fseek(d.wav, 0, SEEK_END);
    fflush(d.wav);
}

// Mixes `frames` of one channel (float, its own channel count) into the
// device mix with its volume and pan.
void MixInto(OutputDevice& d, const float* in, DWORD frames, DWORD chans, float vol, float pan) {
    float left = vol * std::min(1.0f, 1.0f - pan), right = vol * std::min(1.0f, 1.0f + pan);
    for (DWORD i = 0; i < frames; ++i) {
        const float* f = in + static_cast<size_t>(i) * chans;
        float* o = d.mix.data() + static_cast<size_t>(i) * d.chans;
        if (d.chans == 1) {
            float sum = 0;
            for (DWORD c = 0; c < chans; ++c) sum += f[c];
            o[0] += vol * sum / chans;
        } else if (chans == 1) {
            o[0] += f[0] * left;
            o[1] += f[0] * right;
        } else {
            o[0] += f[0] * left;
            o[1] += f[1] * right;
        }
    }
}

// Reads `frames` device frames of a channel, interpolating linearly when the
// channel's rate differs from the device's.  Returns device frames produced.
DWORD RenderChannel(OutputDevice& d, Channel* c, DWORD frames) {
    double rate = c->freq_attr != 0 ? c->freq_attr : c->freq;
    if (std::fabs(rate - d.freq) < 0.5) return ReadChannel(c, d.input.data(), frames);
    double step = rate / d.freq;
    DWORD need = static_cast<DWORD>(std::floor(c->play_phase + (frames - 1) * step)) + 1;
    need = std::min<DWORD>(need, static_cast<DWORD>(d.input.size() / c->chans));
    DWORD got = ReadChannel(c, d.resampled.data(), need);
    DWORD out = 0;
    for (; out < frames; ++out) {
        double p = c->play_phase + out * step;
        DWORD i = static_cast<DWORD>(p);
        if (i >= got) break;
        float f = static_cast<float>(p - i);
        for (DWORD ch = 0; ch < c->chans; ++ch) {
            float a = i == 0 ? c->play_prev[ch] : d.resampled[static_cast<size_t>(i - 1) * c->chans + ch];
            float b = d.resampled[static_cast<size_t>(i) * c->chans + ch];
            d.input[static_cast<size_t>(out) * c->chans + ch] = a + (b - a) * f;
        }
    }
    if (got > 0)
        for (DWORD ch = 0; ch < c->chans && ch < 8; ++ch)
            c->play_prev[ch] = d.resampled[static_cast<size_t>(got - 1) * c->chans + ch];
    c->play_phase = c->play_phase + out * step - got;
    if (c->play_phase < 0) c->play_phase = 0;
    return out;
}

void RenderBlock(DWORD device, OutputDevice& d, DWORD frames) {
    KESTRUNE_REALTIME_SCOPE;
    std::fill(d.mix.begin(), d.mix.begin() + static_cast<long>(frames) * d.chans, 0.0f);
    DWORD handles[256];
    int n = SnapshotChannels(handles, 256, device, true);
    for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Channel*>(Lookup(handles[i], Kind::Channel));
        if (!c || c->free_pending) continue;
        if (c->state_active != BASS_ACTIVE_PLAYING && c->state_active != BASS_ACTIVE_STALLED) continue;
        Pin(c);
        DWORD got = RenderChannel(d, c, frames);
        if (!c->free_pending) {
            MixInto(d, d.input.data(), got, c->chans, c->vol, c->pan);
            if (got < frames) {
                if (c->ended) {
                    c->state_active = BASS_ACTIVE_STOPPED;
                    if (c->flags & BASS_STREAM_AUTOFREE) DestroyChannel(c);
                } else {
                    c->state_active = BASS_ACTIVE_STALLED;
                }
            } else {
                c->state_active = BASS_ACTIVE_PLAYING;
            }
        }
        Unpin(c);
    }
    if (d.wav && n > 0) {
        size_t samples = static_cast<size_t>(frames) * d.chans;
        FloatToFormat(d.mix.data(), d.pcm.data(), samples, 0);
        fwrite(d.pcm.data(), 2, samples, d.wav);
        fflush(d.wav);  // readers of the growing file see each block as it is played
        d.wav_bytes += samples * 2;
        if (d.wav_bytes - d.wav_patched_at >= static_cast<QWORD>(d.freq) * d.chans * 2) {
            WriteWavHeader(d);
            d.wav_patched_at = d.wav_bytes;
        }
    }
    LoopbackPlayed(d.mix.data(), frames, d.chans, d.freq, d.written);
    d.written += frames;
}

void UpdateThread(DWORD device) {
    OutputDevice& d = g_devices[device];
    Lock();
    while (!d.stop) {
        Config cfg = CurrentConfig();
        DWORD period = cfg.update_period ? cfg.update_period : 10;
        int depth = UnlockAll();
        stop_signal::SleepUnlessRaised(d.wake, Clock::now() + std::chrono::microseconds(static_cast<long>(period * 1000 / d.speed)));
        Relock(depth);
        if (d.stop) break;
        QWORD played = PlayedFrames(d);
        if (cfg.update_threads == 0 || d.written < played) {
            // Nothing renders without an update thread; a late device plays
            // silence for what it missed, as real hardware would, and counts
            // it.  Before the first block the device has nothing to play yet:
            // its start-up is no dropout.
            if (d.written < played) {
                if (d.written > 0) d.underrun_frames.fetch_add(played - d.written, std::memory_order_relaxed);
                d.written = played;
            }
            if (cfg.update_threads == 0) continue;
        }
        QWORD target = played + static_cast<QWORD>(cfg.buffer) * d.freq / 1000;
        while (!d.stop && d.written < target) {
            DWORD frames = static_cast<DWORD>(std::min<QWORD>(kBlockFrames, target - d.written));
            RenderBlock(device, d, frames);
            RunQueuedSyncs();
            // A device thread that only tries the lock (an endpoint's input
            // beside this output) and found it taken gets its turn between
            // the blocks of a long top-up; hosts wait for the top-up's end.
            if (d.written < target && RealtimeWaiting()) Relock(UnlockAll());
        }
    }
    Unlock();
}

void StopDevice(DWORD device) {
    OutputDevice& d = g_devices[device];
    d.stop = true;
    stop_signal::Raise(d.wake);
    if (d.thread.joinable()) {
        if (d.thread.get_id() == std::this_thread::get_id()) {
            d.thread.detach();  // freed from its own sync callback: it ends after this block
        } else {
            int depth = UnlockAll();
            d.thread.join();
            Relock(depth);
        }
    }
    if (d.wav) {
        WriteWavHeader(d);
        fclose(d.wav);
        d.wav = nullptr;
    }
    d.ready = false;
}

}  // namespace

bool DeviceReady(DWORD device) { return device < kDevices && g_devices[device].ready; }

bool NullOutputFrameAt(DeviceClock::time_point at, double* frame, DWORD* freq) {
    if (!DeviceReady(1)) return false;
    const OutputDevice& d = g_devices[1];
    *frame = std::chrono::duration<double>(at - d.start).count() * d.speed * d.freq;
    *freq = d.freq;
    return true;
}

namespace {
std::atomic<QWORD> g_outside_underrun_frames{0};  // halvor_count_underrun
std::atomic<QWORD> g_capture_lost_frames{0};       // halvor_count_capture_loss
}

extern "C" KP_EXPORT void WINAPI halvor_count_capture_loss(DWORD frames) {
    g_capture_lost_frames.fetch_add(frames, std::memory_order_relaxed);
}

DWORD CaptureLostFrames() { return static_cast<DWORD>(g_capture_lost_frames.load(std::memory_order_relaxed)); }

extern "C" KP_EXPORT void WINAPI halvor_count_underrun(DWORD frames) {
    g_outside_underrun_frames.fetch_add(frames, std::memory_order_relaxed);
}

DWORD NullOutputUnderrunFrames() {
    return static_cast<DWORD>(g_devices[1].underrun_frames.load(std::memory_order_relaxed) +
                              g_outside_underrun_frames.load(std::memory_order_relaxed));
}

DWORD DeviceBufferedFrames(DWORD device) {
    if (device == 0 || !DeviceReady(device)) return 0;
    OutputDevice& d = g_devices[device];
    QWORD played = PlayedFrames(d);
    return d.written > played ? static_cast<DWORD>(d.written - played) : 0;
}

void OnChannelStateChange(Channel* c) {
    if (c->state_active == BASS_ACTIVE_STOPPED) {
        c->play_phase = 0;
        std::fill(std::begin(c->play_prev), std::end(c->play_prev), 0.0f);
    }
}

}  // namespace halvor

using namespace halvor;

extern "C" KP_EXPORT BOOL WINAPI BASS_Init(int device, DWORD freq, DWORD flags, HWND, const void*) {
    Guard guard;
    if (device < 0) device = 1;  // the default output: the null output
    if (device < 0 || static_cast<DWORD>(device) >= kDevices) return Fail(BASS_ERROR_DEVICE);
    if (freq == 0) freq = 44100;
    if (freq < 1000 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    OutputDevice& d = g_devices[device];
    if (d.ready) return Fail(BASS_ERROR_ALREADY);
    d.freq = freq;
    d.chans = (flags & BASS_DEVICE_MONO) ? 1 : 2;
    d.flags = flags;
    if (device > 0) {
        VirtualSettings vs = ReadVirtualSettings();
        d.speed = vs.speed;
        d.mix.assign(static_cast<size_t>(kBlockFrames) * d.chans, 0.0f);
        d.input.assign(static_cast<size_t>(kBlockFrames) * 8 * 8, 0.0f);
        d.resampled.assign(d.input.size(), 0.0f);
        d.pcm.assign(static_cast<size_t>(kBlockFrames) * d.chans, 0);
        d.wav_bytes = d.wav_patched_at = 0;
        if (!vs.null_output_wav.empty()) {
            d.wav = fopen(vs.null_output_wav.c_str(), "wb");
            if (!d.wav) return Fail(BASS_ERROR_FILEOPEN);
            WriteWavHeader(d);
        }
        LoopbackPrepare(d.freq);
        d.start = Clock::now();
        d.written = 0;
        d.stop = false;
        stop_signal::Reset(d.wake);
        d.thread = std::thread(UpdateThread, static_cast<DWORD>(device));
    }
    d.ready = true;
    SetThreadDevice(static_cast<DWORD>(device));
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Free(void) {
    Guard guard;
    DWORD device = ThreadDevice();
    if (!DeviceReady(device)) return Fail(BASS_ERROR_INIT);
    // Channels of the device go with it (recording channels belong to the
    // recording device and stay).
    DWORD handles[1024];
    int n;
    while ((n = SnapshotChannels(handles, 1024, device, false)) > 0) {
        int freed = 0;
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Channel*>(Lookup(handles[i], Kind::Channel));
            if (c && !c->is_record) {
                DestroyChannel(c);
                ++freed;
            }
        }
        if (freed == 0) break;
    }
    if (device > 0) StopDevice(device);
    g_devices[device].ready = false;
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_SetDevice(DWORD device) {
    Guard guard;
    if (device >= kDevices) return Fail(BASS_ERROR_DEVICE);
    if (!g_devices[device].ready) return Fail(BASS_ERROR_INIT);
    SetThreadDevice(device);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_GetDevice(void) {
    Guard guard;
    if (!DeviceReady(ThreadDevice())) {
        SetError(BASS_ERROR_INIT);
        return static_cast<DWORD>(-1);
    }
    SetError(BASS_OK);
    return ThreadDevice();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    Guard guard;
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    if (device >= kDevices) return Fail(BASS_ERROR_DEVICE);
    static const char* const kNames[kDevices] = {"No sound", "Null output"};
    static const char* const kDrivers[kDevices] = {"", "null"};
    info->name = kNames[device];
    info->driver = kDrivers[device];
    info->flags = BASS_DEVICE_ENABLED | (device == 1 ? BASS_DEVICE_DEFAULT : 0) |
                  (g_devices[device].ready ? BASS_DEVICE_INIT : 0);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_GetInfo(BASS_INFO* info) {
    Guard guard;
    DWORD device = ThreadDevice();
    if (!DeviceReady(device)) return Fail(BASS_ERROR_INIT);
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    const OutputDevice& d = g_devices[device];
    std::memset(info, 0, sizeof(*info));
    info->minrate = 1000;
    info->maxrate = 384000;
    info->minbuf = device == 0 ? 0 : kNullMinBufMs;
    info->latency = device == 0 ? 0 : kNullLatencyMs;
    info->initflags = d.flags;
    info->speakers = d.chans;
    info->freq = d.freq;
    SetError(BASS_OK);
    return TRUE;
}
